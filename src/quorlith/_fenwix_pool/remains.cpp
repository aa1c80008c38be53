// What a job pool has made in this process and not yet undone, recorded by
// the native calls that make it: its workers (from their fork until they are
// reaped), its descriptors (the lifeline's ends, the channels' ends) and its
// journal folder. The pool reaps, signals and closes through the record, so a
// number it holds is never used once the record has let it go (a process id or
// a descriptor's number may be taken again).
//
// finish() undoes whatever is left in one native call that allocates nothing
// and runs no Python code: the workers are asked to end (SIGTERM) and given a
// grace to remove their own files, then killed (SIGKILL) and reaped; the
// descriptors are closed; the journals of workers that were killed, the files
// they note and the folder are removed. The pool runs it at the end of every
// stop, so that memory running out in the stop's own steps (or a parent that
// ends straight after) leaves nothing, and the record runs it as it is let go,
// so that a pool dropped unfinished leaves nothing either. Neither waits for a
// collector callback or a finaliser in Python, where a signal's exception would
// be lost. Only the process that made the record finishes it: a forked child
// holds a copy that is not its own.
#include <Python.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "pool.hpp"
#include "ref.hpp"

namespace fenwix_pool {

using pyext::Ref;

struct Record {
  pid_t owner = getpid();
  std::vector<pid_t> children;
  std::vector<int> descriptors;
  std::string folder;  // the journal folder, once named; empty once removed

  bool mine() const noexcept { return owner == getpid(); }
};

namespace {

constexpr const char* kCapsuleName = "quorlith._fenwix_pool.record";
// How long finish() lets the workers it asks to end remove their own files:
// a worker's watcher ends it within milliseconds of SIGTERM. One that has not
// started its watcher never ends on SIGTERM (its memory may have run out), and
// the stop's own steps may have waited for the workers already.
constexpr long kGraceMilliseconds = 1000;

template <typename T>
bool forget(std::vector<T>& held, T value) noexcept {
  const auto found = std::find(held.begin(), held.end(), value);
  if (found == held.end()) return false;
  *found = held.back();
  held.pop_back();
  return true;
}

long milliseconds_now() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Reaps the children that have ended (every one, waiting for each, with
// `block`); whether none is left.
bool reap_ended(Record& record, bool block) noexcept {
  auto& children = record.children;
  for (std::size_t k = 0; k < children.size();) {
    pid_t got = 0;
    do {
      got = waitpid(children[k], nullptr, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR && block);
    if (got == 0 || (got < 0 && errno == EINTR)) {
      ++k;  // still running
      continue;
    }
    children[k] = children.back();  // reaped, or not a child (SIGCHLD ignored)
    children.pop_back();
  }
  return children.empty();
}

// The journal folder's entries (every worker's journal, named after its
// process id), each journal's noted files and the folder itself, removed;
// the error number when the folder could not be read, else 0. Read with a
// buffer of its own (getdents64), so that nothing is allocated.
int remove_folder(const char* folder) noexcept {
  for (int pass = 0; pass < 4; ++pass) {
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    alignas(8) char entries[4096];
    char path[PATH_MAX];
    const std::size_t prefix = std::strlen(folder);
    for (;;) {
      const long got = syscall(SYS_getdents64, fd, entries, sizeof entries);
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        const std::size_t length = std::strlen(name);
        if (prefix + 1 + length >= sizeof path) continue;
        std::memcpy(path, folder, prefix);
        path[prefix] = '/';
        std::memcpy(path + prefix + 1, name, length + 1);
        remove_noted_files(path);
        unlink(path);
      }
    }
    close(fd);
    if (rmdir(folder) == 0 || errno == ENOENT) return 0;
    if (errno != ENOTEMPTY && errno != EEXIST) return errno;
  }
  return ENOTEMPTY;
}

// Everything the record holds, undone: see the file's comment. With
// `at_once`, the workers are killed without a grace. The error number of a
// folder that could not be read (kept for the next try), else 0.
int finish_record(Record& record, bool at_once) noexcept {
  if (!record.mine()) return 0;
  for (const pid_t child : record.children) kill(child, at_once ? SIGKILL : SIGTERM);
  // Closing the lifeline's end tells every worker that its parent has gone.
  for (const int fd : record.descriptors) close(fd);
  record.descriptors.clear();
  if (!at_once) {
    const long deadline = milliseconds_now() + kGraceMilliseconds;
    long pause = 1;
    while (!reap_ended(record, false) && milliseconds_now() < deadline) {
      const timespec step{0, pause * 100000};  // 0.1 ms, doubled up to 25.6 ms
      nanosleep(&step, nullptr);
      pause = std::min(pause * 2, 256L);
    }
    for (const pid_t child : record.children) kill(child, SIGKILL);
  }
  reap_ended(record, true);
  if (record.folder.empty()) return 0;
  const int error = remove_folder(record.folder.c_str());
  if (error == 0) record.folder.clear();  // keeps its storage: nothing is freed
  return error;
}

}  // namespace

Record* record_of(PyObject* capsule) {
  return static_cast<Record*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

namespace {

void let_go(PyObject* capsule) {
  // Runs no Python code and sets no error: it may run while one is raised.
  Record* record = record_of(capsule);
  finish_record(*record, false);
  delete record;
}

// The record passed as the first of `nargs` arguments, which must be
// `expected` in all; null with the error set otherwise.
Record* record_argument(const char* usage, PyObject* const* args, Py_ssize_t nargs,
                        Py_ssize_t expected) {
  if (nargs != expected) {
    PyErr_SetString(PyExc_TypeError, usage);
    return nullptr;
  }
  return record_of(args[0]);
}

// The record and the child's process id of a call `usage`(record, pid, x);
// null with the error set otherwise.
Record* record_and_child(const char* usage, PyObject* const* args, Py_ssize_t nargs, pid_t& pid) {
  Record* record = record_argument(usage, args, nargs, 3);
  if (record == nullptr) return nullptr;
  const long number = PyLong_AsLong(args[1]);
  if (number == -1 && PyErr_Occurred()) return nullptr;
  pid = static_cast<pid_t>(number);
  return record;
}

// Whether the child is this process's, and not yet reaped and let go.
bool holds(const Record& record, pid_t pid) noexcept {
  return record.mine() &&
         std::find(record.children.begin(), record.children.end(), pid) != record.children.end();
}

}  // namespace

void make_room(Record& record, std::size_t children, std::size_t descriptors) {
  // std::bad_alloc leaves the call as MemoryError before anything is made.
  record.children.reserve(record.children.size() + children);
  record.descriptors.reserve(record.descriptors.size() + descriptors);
}

void note_child(Record& record, pid_t pid) noexcept { record.children.push_back(pid); }

void note_descriptors(Record& record, const int (&fds)[2]) noexcept {
  record.descriptors.push_back(fds[0]);
  record.descriptors.push_back(fds[1]);
}

PyObject* new_record(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  if (nargs != 0) {
    PyErr_SetString(PyExc_TypeError, "record()");
    return nullptr;
  }
  auto* record = new Record;
  PyObject* capsule = PyCapsule_New(record, kCapsuleName, let_go);
  if (capsule == nullptr) delete record;
  return capsule;
}

PyObject* name_journal(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  Record* record = record_argument("name_journal(record, folder)", args, nargs, 2);
  if (record == nullptr) return nullptr;
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(args[1], &encoded)) return nullptr;
  const Ref folder = Ref::steal(encoded);
  if (record->folder.empty()) record->folder = PyBytes_AS_STRING(folder.get());
  Py_RETURN_NONE;
}

PyObject* reap(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  pid_t pid = 0;
  Record* record = record_and_child("reap(record, pid, block)", args, nargs, pid);
  if (record == nullptr) return nullptr;
  const int block = PyObject_IsTrue(args[2]);
  if (block < 0) return nullptr;
  if (!holds(*record, pid)) Py_RETURN_NONE;  // gone already
  int status = 0;
  pid_t got = 0;
  while ((got = waitpid(pid, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    if (PyErr_CheckSignals() < 0) return nullptr;  // still held: a later reap waits for it
  }
  if (got == 0) Py_RETURN_FALSE;
  forget(record->children, pid);
  if (got < 0) Py_RETURN_NONE;  // reaped by another (SIGCHLD ignored)
  if (WIFEXITED(status)) return PyLong_FromLong(WEXITSTATUS(status));
  return PyLong_FromLong(-WTERMSIG(status));
}

PyObject* signal_child(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  pid_t pid = 0;
  Record* record = record_and_child("signal_child(record, pid, signal)", args, nargs, pid);
  if (record == nullptr) return nullptr;
  const long number = PyLong_AsLong(args[2]);
  if (number == -1 && PyErr_Occurred()) return nullptr;
  // One that has ended is held until it is reaped: no error.
  if (holds(*record, pid)) kill(pid, static_cast<int>(number));
  Py_RETURN_NONE;
}

PyObject* close_held(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  Record* record = record_argument("close(record, fd)", args, nargs, 2);
  if (record == nullptr) return nullptr;
  int fd = -1;
  if (!descriptor_argument(args[1], "close", fd)) return nullptr;
  if (forget(record->descriptors, fd)) close(fd);
  Py_RETURN_NONE;
}

PyObject* finish(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  Record* record = record_argument("finish(record, at_once)", args, nargs, 2);
  if (record == nullptr) return nullptr;
  const int at_once = PyObject_IsTrue(args[1]);
  if (at_once < 0) return nullptr;
  const int error = finish_record(*record, at_once != 0);
  if (error == 0) Py_RETURN_NONE;
  errno = error;
  Ref text = Ref::steal(PyUnicode_FromFormat(
      "the job pool cannot list its workers' temporary files: %s", std::strerror(error)));
  if (!text) return nullptr;
  Ref raised = Ref::steal(PyObject_CallFunction(PyExc_OSError, "iO", error, text.get()));
  if (raised) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.get())), raised.get());
  return nullptr;
}

}  // namespace fenwix_pool
