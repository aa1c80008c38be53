// A pool worker's watch on its parent and its journal of temporary files.
//
// The worker notes every temporary file in its journal before creating it,
// both under one lock, so that whoever ends the worker finds every file it
// made noted. A thread of its own, which never needs the interpreter (a job
// inside one long native call keeps that), ends the worker once its parent
// has gone or SIGTERM or SIGHUP has come: it removes the noted files, the
// journal and (for the last worker to go) the journal folder, then ends the
// process as the signal would have, or with status 1. The journal is the
// watched process's alone: a process that a job forks notes nothing in it,
// so that the worker's end never removes a file such a process still writes.
#include <Python.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "pool.hpp"
#include "ref.hpp"

namespace fenwix_pool {

using pyext::Ref;

namespace {

// How often the parent's process id is looked at besides the lifeline.
constexpr long kCheckNanoseconds = 500'000'000;
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP};

// A descriptor as it was when it was taken: a job may close the number and
// open another file that gets it.
struct Identity {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;

  static Identity of(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return Identity{};
    return Identity{fd, st.st_dev, st.st_ino};
  }
  bool holds() const {
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
  }
};

// The worker's state, set once by watch_parent. The lock is taken only in
// the watched worker (a process a job forks notes nothing), with the
// interpreter held (create_noted) or by the thread that ends the process.
pthread_mutex_t g_journal_lock = PTHREAD_MUTEX_INITIALIZER;
std::string* g_journal_path = nullptr;
Identity g_journal;
Identity g_lifeline;
pid_t g_parent = 0;
pid_t g_worker = 0;  // the watched process; a process a job forks is another
// The signal that ends the worker, and the watcher's thread id once it runs:
// a handler on another thread stores the one and reads the other, the
// watcher the other way round, so one of the two always sees the other.
std::atomic<int> g_ended_by{0};
std::atomic<pid_t> g_watcher_thread{0};

pid_t this_thread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether this process is the watched worker (a process a job forks is not).
bool watched() { return g_journal_path != nullptr && getpid() == g_worker; }

struct Locked {
  Locked() { pthread_mutex_lock(&g_journal_lock); }
  ~Locked() { pthread_mutex_unlock(&g_journal_lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

bool write_whole(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// The journal's whole entries: each path is written with its terminating
// NUL in one append; a path noted with a leading '-' is another process's.
void remove_noted_in(const char* journal) {
  const int fd = open(journal, O_RDONLY | O_CLOEXEC);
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

void restore_default(int number) {
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(number, &default_action, nullptr);
}

// The worker's whole clean-up, whichever way it ends: its noted files, its
// journal, and the pool's journal folder when this was the last journal in it.
void remove_journal() {
  const std::string& journal = *g_journal_path;
  remove_noted_in(journal.c_str());
  unlink(journal.c_str());
  const std::size_t slash = journal.rfind('/');
  if (slash != std::string::npos && slash > 0) rmdir(journal.substr(0, slash).c_str());
}

[[noreturn]] void end_worker_now(int signal_number) {
  pthread_mutex_lock(&g_journal_lock);  // held to the end: no note without its file
  remove_journal();
  if (signal_number != 0) {
    restore_default(signal_number);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
  }
  _exit(1);
}

extern "C" void on_ending_signal(int number) {
  const int saved = errno;
  if (getpid() != g_worker) {
    // A process a job forked has no watcher: the signal's own action.
    restore_default(number);
    raise(number);  // taken as the handler returns
  } else {
    g_ended_by.store(number);
    // Cuts the watcher's wait short; a watcher not yet running finds the
    // signal noted before it first waits.
    const pid_t watcher = g_watcher_thread.load();
    if (watcher != 0 && watcher != this_thread()) syscall(SYS_tgkill, g_worker, watcher, number);
  }
  errno = saved;
}

void* watch(void*) {
  g_watcher_thread.store(this_thread());
  // The ending signals reach this thread only inside its wait, where they
  // cut it short; they stay blocked while it looks at what woke it.
  sigset_t waiting;
  pthread_sigmask(SIG_SETMASK, nullptr, &waiting);
  for (const int number : kEndingSignals) sigdelset(&waiting, number);
  pollfd lifeline{g_lifeline.fd, POLLIN, 0};
  const timespec check{0, kCheckNanoseconds};
  while (g_ended_by.load() == 0 && getppid() == g_parent) {
    // A number the job closed, or took again for a file of its own, tells
    // nothing: the process id still does.
    if (lifeline.fd >= 0 && !g_lifeline.holds()) lifeline.fd = -1;
    const int ready = ppoll(&lifeline, 1, &check, &waiting);
    if (ready < 0 && errno != EINTR)
      poll(nullptr, 0, static_cast<int>(kCheckNanoseconds / 1000000));
    if (ready <= 0) continue;
    if (g_lifeline.holds()) break;  // the parent's end is closed: it has gone
    lifeline.fd = -1;
  }
  end_worker_now(g_ended_by.load());
}

Ref encoded_path(PyObject* path) {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(path, &encoded)) return Ref();
  return Ref::steal(encoded);
}

// The one argument of a function called as `usage`, a path, encoded as the
// file system takes it; empty with an error set.
Ref path_argument(const char* usage, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, usage);
    return Ref();
  }
  return encoded_path(args[0]);
}

}  // namespace

PyObject* watch_parent(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "watch_parent(lifeline, parent, journal_file)");
    return nullptr;
  }
  if (g_journal_path != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "watch_parent: the worker is watched already");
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
  const Ref journal = encoded_path(args[2]);
  if (!journal) return nullptr;
  const char* journal_path = PyBytes_AS_STRING(journal.get());
  const int journal_fd =
      open(journal_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (journal_fd < 0) return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, args[2]);
  g_journal = Identity::of(journal_fd);
  g_lifeline = Identity::of(static_cast<int>(lifeline));
  g_journal_path =
      new std::string(journal_path, static_cast<std::size_t>(PyBytes_GET_SIZE(journal.get())));
  g_parent = static_cast<pid_t>(parent);
  g_worker = getpid();
  // Every signal stays blocked in this thread while the handlers go in and
  // the watcher starts, and the watcher inherits that mask: its wait lets
  // the ending signals through (one pending since the fork among them), so
  // their handler must be in place before it exists. One ignored by the
  // parent (nohup) stays ignored.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  struct sigaction previous[std::size(kEndingSignals)];
  for (std::size_t k = 0; k < std::size(kEndingSignals); ++k) {
    const int number = kEndingSignals[k];
    sigaction(number, nullptr, &previous[k]);
    if (number != SIGTERM && previous[k].sa_handler == SIG_IGN) continue;
    struct sigaction handler{};
    handler.sa_handler = on_ending_signal;
    handler.sa_flags = SA_RESTART;
    sigemptyset(&handler.sa_mask);
    sigaction(number, &handler, nullptr);
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t watcher;
  const int failed = pthread_create(&watcher, &attributes, watch, nullptr);
  pthread_attr_destroy(&attributes);
  if (failed == 0) {
    // Now let through in this thread too: the watcher ends the worker in order.
    for (const int number : kEndingSignals) sigdelset(&before, number);
  } else {
    // No watcher: the actions as they were, the signals still blocked.
    for (std::size_t k = 0; k < std::size(kEndingSignals); ++k)
      sigaction(kEndingSignals[k], &previous[k], nullptr);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (failed != 0) {
    errno = failed;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  Py_RETURN_NONE;
}

PyObject* create_noted(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  const Ref path = path_argument("create_noted(path)", args, nargs);
  if (!path) return nullptr;
  const char* name = PyBytes_AS_STRING(path.get());
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd;
  if (!watched()) {
    Py_BEGIN_ALLOW_THREADS
      fd = open(name, kFlags, 0600);
    Py_END_ALLOW_THREADS
  } else {
    // The interpreter stays held, so that no fork comes between the note
    // and the file while the lock is held.
    const Locked locked;
    if (!g_journal.holds()) {  // closed or replaced by the job: opened anew
      const int reopened = open(g_journal_path->c_str(),
                                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (reopened < 0) return PyErr_SetFromErrno(PyExc_OSError);
      g_journal = Identity::of(reopened);
    }
    const std::string entry(name, static_cast<std::size_t>(PyBytes_GET_SIZE(path.get())) + 1);
    if (!write_whole(g_journal.fd, entry)) return PyErr_SetFromErrno(PyExc_OSError);
    fd = open(name, kFlags, 0600);
    if (fd < 0 && errno == EEXIST) {  // not ours: never to be removed
      write_whole(g_journal.fd, "-" + entry);
      errno = EEXIST;
    }
  }
  if (fd < 0) return PyErr_SetFromErrno(PyExc_OSError);
  return PyLong_FromLong(fd);
}

PyObject* end_worker(PyObject*, PyObject* const*, Py_ssize_t) {
  if (!watched()) {
    PyErr_SetString(PyExc_RuntimeError, "end_worker: not a watched worker");
    return nullptr;
  }
  end_worker_now(0);
}

PyObject* retire(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  if (nargs != 0) {
    PyErr_SetString(PyExc_TypeError, "retire()");
    return nullptr;
  }
  if (!watched()) {
    PyErr_SetString(PyExc_RuntimeError, "retire: not a watched worker");
    return nullptr;
  }
  const Locked locked;
  remove_journal();
  Py_RETURN_NONE;
}

PyObject* discard(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  const Ref path = path_argument("discard(path)", args, nargs);
  if (!path) return nullptr;
  unlink(PyBytes_AS_STRING(path.get()));
  Py_RETURN_NONE;
}

PyObject* remove_noted(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  const Ref path = path_argument("remove_noted(journal_file)", args, nargs);
  if (!path) return nullptr;
  const std::string journal = PyBytes_AS_STRING(path.get());
  Py_BEGIN_ALLOW_THREADS
    remove_noted_in(journal.c_str());
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

}  // namespace fenwix_pool
