// A pool worker's watch on its parent and on the signals that end it. A
// thread of its own, which never needs the interpreter (a job inside one long
// native call keeps that), ends the worker once its parent has gone or
// SIGTERM or SIGHUP has come: it removes the noted files, the journal
// (journal.cpp) and (for the last worker to go) the journal folder, then ends
// the process as the signal would have, or with status 1. watch_parent makes
// the journal and starts that thread; end_worker and retire are the same
// clean-up at the worker's own request.
#include <Python.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <memory>
#include <string>

#include "journal.hpp"
#include "pool.hpp"
#include "posix.hpp"
#include "ref.hpp"

namespace fenwix_pool {

using pyext::Ref;

namespace {

// How often the parent's process id is looked at besides the lifeline.
constexpr long kCheckNanoseconds = 500'000'000;
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP};

// The watched worker's lifeline and parent, set by watch_parent with the
// worker's state (journal.hpp).
Identity g_lifeline;
pid_t g_parent = 0;
// The signal that ends the worker, and the watcher's thread id once it runs:
// a handler on another thread stores the one and reads the other, the
// watcher the other way round, so one of the two always sees the other.
std::atomic<int> g_ended_by{0};
std::atomic<pid_t> g_watcher_thread{0};

pid_t this_thread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// What a process forked from a watched worker holds of that worker's state
// (this one is not watched yet, so nothing here reads it): the lock perhaps
// held by a thread that does not exist here, the worker's journal path, a
// signal noted for it and its watcher's thread id.
void forget_inherited() noexcept {
  pthread_mutex_init(&g_journal_lock, nullptr);
  delete g_journal_path;
  g_journal_path = nullptr;
  g_ended_by.store(0);
  g_watcher_thread.store(0);
}

void restore_default(int number) {
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(number, &default_action, nullptr);
}

[[noreturn]] void end_worker_now(int signal_number, int status = 1) {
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
  _exit(status);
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

// The watcher's stack, mapped by the worker itself: the default one is as
// large as the stack limit (megabytes), which a worker near its address-space
// limit cannot map, and pthread_create then tells only EAGAIN, where the
// mapping's own ENOMEM tells that memory ran out. The watcher needs a few
// pages; the lowest page is a guard. Unmapped on every way out unless the
// watcher has it.
class WatcherStack {
 public:
  static constexpr std::size_t kSize = 256 * 1024;

  WatcherStack() noexcept
      : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))),
        base_(mmap(nullptr, kSize + page_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {
    if (base_ != MAP_FAILED) mprotect(base_, page_, PROT_NONE);
  }
  ~WatcherStack() {
    if (base_ == MAP_FAILED) return;
    const int saved = errno;
    munmap(base_, kSize + page_);
    errno = saved;
  }
  WatcherStack(const WatcherStack&) = delete;
  WatcherStack& operator=(const WatcherStack&) = delete;

  bool mapped() const noexcept { return base_ != MAP_FAILED; }
  void give_to(pthread_attr_t& attributes) noexcept {
    pthread_attr_setstack(&attributes, static_cast<char*>(base_) + page_, kSize);
  }
  // The watcher runs on it: it stays mapped as long as the process.
  void release() noexcept { base_ = MAP_FAILED; }

 private:
  std::size_t page_;
  void* base_;
};

// From the fork (fork_worker) until its watcher runs, the kernel ends a
// worker whose parent ends with SIGKILL: the worker may loop for ever in the
// runtime when its memory runs out, and has made nothing yet. While its
// journal is made and its watcher started, natively, the signal is SIGTERM,
// which the worker holds blocked until the watcher takes it and ends the
// worker in order, its journal removed. Once the watcher runs, it watches
// alone; on every other way out the signal is SIGKILL again. A parent gone
// before a change took is seen by its process id, and ends the worker.
class ParentDeathSignal {
 public:
  explicit ParentDeathSignal(pid_t parent) noexcept : parent_(parent) { set(SIGTERM); }
  ~ParentDeathSignal() {
    if (!watched_) set(SIGKILL);
  }
  ParentDeathSignal(const ParentDeathSignal&) = delete;
  ParentDeathSignal& operator=(const ParentDeathSignal&) = delete;

  void watched() noexcept {
    watched_ = true;
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, 0);
#endif
  }

 private:
  void set([[maybe_unused]] int number) const noexcept {
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, number);
#endif
    if (getppid() != parent_) _exit(1);
  }

  pid_t parent_;
  bool watched_ = false;
};

}  // namespace

PyObject* watch_parent(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "watch_parent(lifeline, parent, journal_file)");
    return nullptr;
  }
  if (watched()) {
    PyErr_SetString(PyExc_RuntimeError, "watch_parent: the worker is watched already");
    return nullptr;
  }
  int lifeline = -1;
  if (!descriptor_argument(args[0], "watch_parent", lifeline)) return nullptr;
  const long parent = PyLong_AsLong(args[1]);
  if (parent == -1 && PyErr_Occurred()) return nullptr;
  const Ref journal = encoded_path(args[2]);
  if (!journal) return nullptr;
  const char* journal_path = PyBytes_AS_STRING(journal.get());
  // Made before the journal is opened, so that failing to make them leaves
  // nothing open.
  auto kept_path = std::make_unique<std::string>(
      journal_path, static_cast<std::size_t>(PyBytes_GET_SIZE(journal.get())));
  WatcherStack stack;
  if (!stack.mapped()) {
    if (errno == ENOMEM) return PyErr_NoMemory();
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  ParentDeathSignal parent_death(static_cast<pid_t>(parent));
  MadeJournal made;
  pyext::Descriptor journal_fd(made.make(journal_path, kept_path->size(), args[2]));
  if (journal_fd.get() < 0) return nullptr;
  forget_inherited();
  g_journal = Identity::of(journal_fd.get());
  g_lifeline = Identity::of(lifeline);
  g_journal_path = kept_path.get();
  g_parent = static_cast<pid_t>(parent);
  g_worker = getpid();
  int failed = 0;
  {
    // Every signal stays blocked in this thread while the handlers go in and
    // the watcher starts, and the watcher inherits that mask: its wait lets
    // the ending signals through (one pending since the fork among them), so
    // their handler must be in place before it exists. One ignored by the
    // parent (nohup) stays ignored.
    sigset_t all;
    sigfillset(&all);
    pyext::SignalMask blocked(all);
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
    stack.give_to(attributes);
    pthread_t watcher;
    failed = pthread_create(&watcher, &attributes, watch, nullptr);
    pthread_attr_destroy(&attributes);
    if (failed == 0) {
      // Now let through in this thread too: the watcher ends the worker in order.
      for (const int number : kEndingSignals) sigdelset(&blocked.restored(), number);
    } else {
      // No watcher: the actions as they were, the signals as they were.
      for (std::size_t k = 0; k < std::size(kEndingSignals); ++k)
        sigaction(kEndingSignals[k], &previous[k], nullptr);
    }
  }
  if (failed != 0) {
    // Not watched: the journal is closed and removed, and nothing refers to it.
    g_journal_path = nullptr;
    g_journal = Identity{};
    errno = failed;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  // The watcher now ends the worker in order once the parent has gone: the
  // kernel's signal at the parent's end would also kill a worker whose
  // pool's forking thread ended while the pool lives on.
  parent_death.watched();
  made.keep();
  journal_fd.release();
  kept_path.release();
  stack.release();
  Py_RETURN_NONE;
}

PyObject* end_worker(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  long status = 1;
  if (nargs > 1) {
    PyErr_SetString(PyExc_TypeError, "end_worker([status])");
    return nullptr;
  }
  if (nargs == 1 && (status = PyLong_AsLong(args[0])) == -1 && PyErr_Occurred()) return nullptr;
  if (!watched()) {
    PyErr_SetString(PyExc_RuntimeError, "end_worker: not a watched worker");
    return nullptr;
  }
  end_worker_now(0, static_cast<int>(status));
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

}  // namespace fenwix_pool
