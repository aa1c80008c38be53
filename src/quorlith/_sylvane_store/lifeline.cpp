// watch_parent: a pool worker's second watch on its parent, on a thread of
// its own that never needs the interpreter. The worker's Python watcher ends
// the worker in order when the parent goes, but it needs the interpreter,
// which a job inside one long native call keeps to itself. This thread gives
// it a moment, then removes the worker's noted temporary files, its journal
// and (for the last worker to go) the journal folder itself, and ends the
// process.
#include <Python.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ref.hpp"
#include "store.hpp"

namespace sylvane_store {

using pyext::Ref;

namespace {

// How long the Python watcher is given to end the worker itself.
constexpr int kGraceMilliseconds = 500;
// How often the parent's process id is looked at besides the lifeline.
constexpr int kCheckMilliseconds = 500;

struct Watch {
  int lifeline;
  pid_t parent;
  std::string journal;
};

// The journal's whole entries: each path is written with its terminating
// NUL in one append; a path noted with a leading '-' is another process's.
void remove_noted(const std::string& journal) {
  const int fd = open(journal.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  std::vector<std::string> ours;
  std::set<std::string> foreign;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    std::string entry = text.substr(start, end - start);
    if (entry.empty()) continue;
    if (entry[0] == '-') {
      foreign.insert(entry.substr(1));
    } else {
      ours.push_back(std::move(entry));
    }
  }
  for (const std::string& path : ours) {
    if (foreign.count(path) == 0) unlink(path.c_str());
  }
}

void* watch(void* arg) {
  const std::unique_ptr<Watch> w(static_cast<Watch*>(arg));
  pollfd lifeline{w->lifeline, POLLIN, 0};
  while (getppid() == w->parent) {
    const int ready = poll(&lifeline, 1, kCheckMilliseconds);
    if (ready < 0 && errno != EINTR) return nullptr;  // nothing left to watch
    if (ready <= 0) continue;
    // A descriptor the job closed tells nothing: the process id still does.
    if (lifeline.revents & POLLNVAL) {
      lifeline.fd = -1;
      continue;
    }
    break;  // the parent's end is closed: it has gone
  }
  poll(nullptr, 0, kGraceMilliseconds);
  remove_noted(w->journal);
  unlink(w->journal.c_str());
  const std::size_t slash = w->journal.rfind('/');
  if (slash != std::string::npos && slash > 0) rmdir(w->journal.substr(0, slash).c_str());
  _exit(1);
}

}  // namespace

PyObject* watch_parent(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "watch_parent(lifeline, parent, journal_file)");
    return nullptr;
  }
  const long lifeline = PyLong_AsLong(args[0]);
  if (lifeline == -1 && PyErr_Occurred()) return nullptr;
  if (lifeline < 0 || lifeline > INT_MAX) {
    PyErr_SetString(PyExc_ValueError, "watch_parent: not a descriptor");
    return nullptr;
  }
  const long parent = PyLong_AsLong(args[1]);
  if (parent == -1 && PyErr_Occurred()) return nullptr;
  // The journal's path as the file system takes it.
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(args[2], &encoded)) return nullptr;
  const Ref held = Ref::steal(encoded);
  char* journal = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(held.get(), &journal, &size) < 0) return nullptr;
  auto w = std::make_unique<Watch>(Watch{static_cast<int>(lifeline), static_cast<pid_t>(parent),
                                         std::string(journal, static_cast<std::size_t>(size))});
  // The thread takes no signal: the interpreter's handlers belong to the
  // main thread.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int failed = pthread_create(&thread, &attributes, watch, w.get());
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (failed != 0) {
    errno = failed;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  w.release();  // the thread's now
  Py_RETURN_NONE;
}

}  // namespace sylvane_store
