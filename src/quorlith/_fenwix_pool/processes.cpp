// What the job pool changes in the calling process, each in one native call
// that makes its change only once everything that could fail for memory has
// been made, or undoes it: the lifeline pipe, a worker's channel (a socket
// pair), the worker's fork, and a message sent whole on a channel. A Python
// step between such a change and the object that records it could fail with
// MemoryError and leave the change behind: descriptors nobody closes, a
// child nobody reaps, signals left blocked.
#include <Python.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "gil.hpp"
#include "pool.hpp"
#include "posix.hpp"
#include "ref.hpp"

namespace fenwix_pool {

using pyext::Ref;

namespace {

// Two new descriptors as a tuple, noted in `record` (when given, with room
// made for them); both closed again should the tuple not be made.
PyObject* descriptor_pair(const int (&fds)[2], Record* record) {
  pyext::Descriptor first(fds[0]);
  pyext::Descriptor second(fds[1]);
  Ref pair = Ref::steal(Py_BuildValue("(ii)", fds[0], fds[1]));
  if (!pair) return nullptr;
  first.release();
  second.release();
  if (record != nullptr) note_descriptors(*record, fds);
  return pair.release();
}

// The record that is the call's one optional argument, with room made for
// `children` and `descriptors` more; null without one. False with the error set
// for other arguments, or no room.
bool optional_record(const char* usage, PyObject* const* args, Py_ssize_t nargs,
                     std::size_t children, std::size_t descriptors, Record*& record) {
  record = nullptr;
  if (nargs == 0) return true;
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, usage);
    return false;
  }
  record = record_of(args[0]);
  if (record == nullptr) return false;
  make_room(*record, children, descriptors);
  return true;
}

// A child the caller has not been told of: killed and reaped on every way
// out of the scope unless released, so that no process is left that nobody
// lists.
class UntoldChild {
 public:
  explicit UntoldChild(pid_t pid) noexcept : pid_(pid) {}
  ~UntoldChild() {
    if (pid_ <= 0) return;
    const int saved = errno;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = saved;
  }
  UntoldChild(const UntoldChild&) = delete;
  UntoldChild& operator=(const UntoldChild&) = delete;

  void release() noexcept { pid_ = -1; }

 private:
  pid_t pid_;
};

// A buffer the caller lent, given back on every way out.
class LentBuffer {
 public:
  LentBuffer() noexcept = default;
  ~LentBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  LentBuffer(const LentBuffer&) = delete;
  LentBuffer& operator=(const LentBuffer&) = delete;

  bool take(PyObject* object) {
    held_ = PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) == 0;
    return held_;
  }
  const Py_buffer& view() const noexcept { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace

PyObject* make_pipe(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  Record* record = nullptr;
  if (!optional_record("pipe([record])", args, nargs, 0, 2, record)) return nullptr;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return PyErr_SetFromErrno(PyExc_OSError);
  return descriptor_pair(fds, record);
}

PyObject* make_socket_pair(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  Record* record = nullptr;
  if (!optional_record("socket_pair([record])", args, nargs, 0, 2, record)) return nullptr;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  return descriptor_pair(fds, record);
}

PyObject* send_message(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "send_message(fd, data)");
    return nullptr;
  }
  int fd = -1;
  if (!descriptor_argument(args[0], "send_message", fd)) return nullptr;
  LentBuffer data;
  if (!data.take(args[1])) return nullptr;
  std::uint64_t length = static_cast<std::uint64_t>(data.view().len);
  iovec parts[] = {{&length, sizeof length}, {data.view().buf, length}};
  iovec* part = parts;
  std::size_t left = 2;
  bool started = false;
  while (left > 0) {
    msghdr message{};
    message.msg_iov = part;
    message.msg_iovlen = left;
    ssize_t sent = 0;
    int error = 0;
    // MSG_NOSIGNAL: a peer that has gone is EPIPE, never SIGPIPE, whatever
    // the signal's action; the signal mask stays as it is.
    pyext::without_gil([&] {
      sent = sendmsg(fd, &message, MSG_NOSIGNAL);
      error = errno;
    });
    if (sent < 0 && error == EINTR && PyErr_CheckSignals() == 0) continue;
    if (sent < 0) {
      // A signal handler's error, or the write's. Once some of the message
      // has gone out, the channel is closed for writing, so that the reader
      // finds it cut short and never takes the rest of a message for a whole
      // one.
      if (error != EINTR) {
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
      }
      if (started) shutdown(fd, SHUT_WR);
      return nullptr;
    }
    started = true;
    auto done = static_cast<std::size_t>(sent);
    for (; left > 0 && done >= part->iov_len; ++part, --left) done -= part->iov_len;
    if (left == 0) break;
    part->iov_base = static_cast<char*>(part->iov_base) + done;
    part->iov_len -= done;
    // A signal that came while part of the message went out cut the write
    // short without an error: its handler runs now, before the next write
    // waits (for a reader that may never come).
    if (PyErr_CheckSignals() < 0) {
      shutdown(fd, SHUT_WR);
      return nullptr;
    }
  }
  Py_RETURN_NONE;
}

PyObject* fork_worker(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  Record* record = nullptr;
  if (!optional_record("fork_worker([record])", args, nargs, 1, 0, record)) return nullptr;
  if (PySys_Audit("os.fork", nullptr) < 0) return nullptr;
  // Blocked across the fork, so that the worker inherits them blocked until
  // it ignores SIGINT (a Ctrl-C reaches the whole process group) and its
  // watcher takes the signals that end it. The parent's mask goes back as
  // this returns.
  sigset_t held;
  pthread_sigmask(SIG_BLOCK, nullptr, &held);
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, number);
  pyext::SignalMask blocked(held);
  const pid_t parent = getpid();
  PyOS_BeforeFork();
  const pid_t pid = fork();
  const int error = errno;
  if (pid == 0) {
    // Before any Python code runs here (the runtime's own re-initialisation
    // may fail, and a worker whose memory runs out may loop for ever in it),
    // the kernel is asked to end the child when the thread that forked it
    // ends; a parent gone before the request took is seen by its pid. The
    // worker's watcher takes over once it runs (watch_parent).
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    if (getppid() != parent) _exit(1);
    PyOS_AfterFork_Child();
    blocked.restored() = held;
    return PyLong_FromLong(0);
  }
  UntoldChild child(pid);
  PyOS_AfterFork_Parent();
  if (pid < 0) {
    errno = error;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  Ref number = Ref::steal(PyLong_FromLong(pid));
  if (!number) return nullptr;
  if (record != nullptr) note_child(*record, pid);
  child.release();
  return number.release();
}

}  // namespace fenwix_pool
