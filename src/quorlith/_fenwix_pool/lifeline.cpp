// A pool worker's watch on its parent and its journal of temporary names,
// and the store's files: made without a name and linked in once whole.
//
// The worker notes every temporary name in its journal before making it (a
// file created under it, or a whole file linked under it to be renamed over
// another), under one lock held until the name is gone again or the file is
// the worker's to remove, so that whoever ends the worker finds every name it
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
#include <sys/mman.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>

#include "gil.hpp"
#include "pool.hpp"
#include "posix.hpp"
#include "ref.hpp"

namespace fenwix_pool {

using pyext::Ref;

namespace {

// How often the parent's process id is looked at besides the lifeline.
constexpr long kCheckNanoseconds = 500'000'000;
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP};
// A temporary file: created exclusively, never through a link.
constexpr int kCreateFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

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

// The worker's state, set by watch_parent and the watched process's alone
// (g_worker): a process forked from a worker, a nested pool's worker among
// them, inherits it but never trusts it. The lock is taken only in the
// watched worker (a process a job forks notes nothing), with the interpreter
// held (create_noted) or by the thread that ends the process.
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

// Appends `parts` to the journal as one entry (O_APPEND), going on after a
// short write. It allocates nothing, so that nothing but the write itself can
// fail while the journal's lock is held.
bool append_whole(int fd, iovec* parts, int count) noexcept {
  while (count > 0) {
    const ssize_t wrote = writev(fd, parts, count);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto done = static_cast<std::size_t>(wrote);
    for (; count > 0 && done >= parts->iov_len; ++parts, --count) done -= parts->iov_len;
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + done;
      parts->iov_len -= done;
    }
  }
  return true;
}

// The journal's whole entries, one after another: each path is written with
// its terminating NUL in one append; a path noted with a leading '-' is
// another process's. Read from the journal's descriptor at an offset of its
// own (several readers may share the descriptor), with fixed buffers: reading
// allocates nothing and throws nothing, since the watcher thread (which has
// no handler) and the pool (without the interpreter) read it. An entry longer
// than any path the system could have created is passed over, and so is an
// unfinished last one.
class JournalEntries {
 public:
  explicit JournalEntries(int fd, off_t from = 0) noexcept : fd_(fd), offset_(from) {}
  JournalEntries(const JournalEntries&) = delete;
  JournalEntries& operator=(const JournalEntries&) = delete;

  // The next entry, NUL-terminated, and its length; null at the end (or
  // where the journal can no longer be read).
  const char* next(std::size_t& size) noexcept {
    std::size_t length = 0;
    bool too_long = false;
    off_t begins = position();
    for (;;) {
      if (start_ == end_ && !fill()) return nullptr;
      const char* from = buffer_ + start_;
      const auto* nul = static_cast<const char*>(std::memchr(from, '\0', end_ - start_));
      const std::size_t piece =
          nul != nullptr ? static_cast<std::size_t>(nul - from) : end_ - start_;
      if (!too_long && length + piece < sizeof entry_) {
        std::memcpy(entry_ + length, from, piece);
        length += piece;
      } else {
        too_long = true;
      }
      start_ += piece;
      if (nul == nullptr) continue;
      ++start_;
      if (!too_long && length > 0) {
        entry_[length] = '\0';
        size = length;
        begins_ = begins;
        return entry_;
      }
      length = 0;
      too_long = false;
      begins = position();
    }
  }
  // Where in the journal the entry `next` gave last begins.
  off_t begins() const noexcept { return begins_; }
  // Where in the journal the entries not yet given begin.
  off_t position() const noexcept { return offset_ - static_cast<off_t>(end_ - start_); }

 private:
  bool fill() noexcept {
    for (;;) {
      const ssize_t got = pread(fd_, buffer_, sizeof buffer_, offset_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      offset_ += got;
      start_ = 0;
      end_ = static_cast<std::size_t>(got);
      return true;
    }
  }

  int fd_;
  off_t offset_;
  off_t begins_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  char buffer_[4096];
  char entry_[PATH_MAX + 1];  // a '-' and a path of at most PATH_MAX - 1 bytes, and the NUL
};

std::uint64_t path_hash(const char* path, std::size_t size) noexcept {
  std::uint64_t hash = 14695981039346656037u;  // FNV-1a
  for (std::size_t k = 0; k < size; ++k) {
    hash = (hash ^ static_cast<unsigned char>(path[k])) * 1099511628211u;
  }
  return hash;
}

// Paths noted in a journal, each by its hash and its place in the journal: a
// path is told from another with the same hash by reading the journal at that
// place. The first kFixed live in the table itself (on the stack of whoever
// removes the files); beyond them, with `grows`, the table moves to storage
// of its own, doubled as it fills (nothrow: nothing here throws, and the
// watcher thread has no handler). Without `grows`, or when that storage
// cannot be had, the table is full at what it holds.
class NotedPaths {
 public:
  static constexpr std::size_t kFixed = 256;

  NotedPaths(int fd, bool grows) noexcept : fd_(fd), grows_(grows) {}
  ~NotedPaths() {
    if (notes_ != fixed_) delete[] notes_;
  }
  NotedPaths(const NotedPaths&) = delete;
  NotedPaths& operator=(const NotedPaths&) = delete;

  // Adds the path at `offset`; false when the table is full.
  bool add(const char* path, std::size_t size, off_t offset) noexcept {
    if (count_ == capacity_ && !grow()) return false;
    notes_[count_++] = Note{path_hash(path, size), offset, static_cast<std::uint32_t>(size), false};
    return true;
  }
  bool full() const noexcept { return count_ == capacity_; }
  // Orders the table by hash, for `mark`.
  void sort() noexcept {
    std::sort(notes_, notes_ + count_,
              [](const Note& a, const Note& b) { return a.hash < b.hash; });
  }
  // Marks every path in the table equal to `path`; whether there was one.
  bool mark(const char* path, std::size_t size) noexcept {
    const std::uint64_t hash = path_hash(path, size);
    Note* const end = notes_ + count_;
    Note* note = std::lower_bound(notes_, end, hash,
                                  [](const Note& n, std::uint64_t h) { return n.hash < h; });
    bool found = false;
    for (; note != end && note->hash == hash; ++note) {
      if (note->size == size && read_at(note->offset, size) &&
          std::memcmp(read_, path, size) == 0) {
        note->marked = found = true;
      }
    }
    return found;
  }
  // Removes the files of the paths that are not marked.
  void unlink_unmarked() noexcept {
    for (std::size_t k = 0; k < count_; ++k) {
      const Note& note = notes_[k];
      if (note.marked || !read_at(note.offset, note.size)) continue;
      read_[note.size] = '\0';
      unlink(read_);
    }
  }
  void clear() noexcept { count_ = 0; }

 private:
  struct Note {
    std::uint64_t hash;
    off_t offset;
    std::uint32_t size;
    bool marked;
  };

  bool grow() noexcept {
    if (!grows_ || capacity_ > SIZE_MAX / sizeof(Note) / 2) return false;
    Note* const larger = new (std::nothrow) Note[capacity_ * 2];
    if (larger == nullptr) return false;
    std::copy(notes_, notes_ + count_, larger);
    if (notes_ != fixed_) delete[] notes_;
    notes_ = larger;
    capacity_ *= 2;
    return true;
  }

  bool read_at(off_t offset, std::size_t size) noexcept {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t got = pread(fd_, read_ + done, size - done, offset + static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  int fd_;
  bool grows_;
  std::size_t count_ = 0;
  std::size_t capacity_ = kFixed;
  Note fixed_[kFixed];
  Note* notes_ = fixed_;
  char read_[PATH_MAX + 1];
};

// Removes the files the journal notes as the worker's own: every entry but
// those noted, anywhere in the journal, as another process's. A first read
// gathers those notes (rare: one is written only when a random name was
// taken already) into a table that grows with them; one more read removes
// each file unless its path is among them. So the journal is read twice,
// whatever it holds. Only where memory for the table cannot be had are the
// worker's own entries taken a fixed tableful at a time instead, with a read
// of the journal for each: slower, but the files still go.
void remove_noted_in(const char* journal) noexcept {
  const pyext::Descriptor fd(open(journal, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return;
  bool any_foreign = false;
  bool overflowed = false;
  {
    NotedPaths foreign(fd.get(), true);
    {
      JournalEntries entries(fd.get());
      std::size_t size = 0;
      while (const char* entry = entries.next(size)) {
        if (entry[0] != '-') continue;
        any_foreign = true;
        if (!foreign.add(entry + 1, size - 1, entries.begins() + 1)) {
          overflowed = true;
          break;
        }
      }
    }
    if (!overflowed) {
      foreign.sort();
      JournalEntries entries(fd.get());
      std::size_t size = 0;
      while (const char* entry = entries.next(size)) {
        if (entry[0] == '-' || (any_foreign && foreign.mark(entry, size))) continue;
        unlink(entry);
      }
      return;
    }
  }
  // The worker's own entries a tableful at a time, each checked against
  // every note of another process's.
  NotedPaths noted(fd.get(), false);
  for (off_t from = 0;;) {
    noted.clear();
    {
      JournalEntries entries(fd.get(), from);
      std::size_t size = 0;
      while (!noted.full()) {
        const char* entry = entries.next(size);
        if (entry == nullptr) break;
        if (entry[0] != '-') noted.add(entry, size, entries.begins());
      }
      from = entries.position();
    }
    noted.sort();
    {
      JournalEntries entries(fd.get());
      std::size_t size = 0;
      while (const char* entry = entries.next(size)) {
        if (entry[0] == '-') noted.mark(entry + 1, size - 1);
      }
    }
    noted.unlink_unmarked();
    if (!noted.full()) return;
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
// The folder of the journal `journal` (`size` bytes) in `folder`; false when
// it has none, or one longer than any the system could have made.
bool journal_folder(const char* journal, std::size_t size, char (&folder)[PATH_MAX]) noexcept {
  const auto* slash = static_cast<const char*>(memrchr(journal, '/', size));
  if (slash == nullptr || slash == journal ||
      static_cast<std::size_t>(slash - journal) >= sizeof folder) {
    return false;
  }
  std::memcpy(folder, journal, static_cast<std::size_t>(slash - journal));
  folder[slash - journal] = '\0';
  return true;
}

void remove_journal() noexcept {
  const char* journal = g_journal_path->c_str();
  // The worker notes nothing more (its end holds the journal's lock): the
  // journal's own descriptor goes first, so that a worker at its descriptor
  // limit can still open the journal to read it.
  if (g_journal.holds()) close(g_journal.fd);
  g_journal = Identity{};
  remove_noted_in(journal);
  unlink(journal);
  char folder[PATH_MAX];
  if (journal_folder(journal, g_journal_path->size(), folder)) rmdir(folder);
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

// The pool's journal folder and a worker's journal in it, as made by
// make_journal: removed again on every way out unless kept (the folder only
// when empty, so that another worker's journal keeps it).
class MadeJournal {
 public:
  MadeJournal() noexcept = default;
  ~MadeJournal() {
    if (kept_) return;
    const int saved = errno;
    if (journal_ != nullptr) unlink(journal_);
    if (folder_[0] != '\0') rmdir(folder_);
    errno = saved;
  }
  MadeJournal(const MadeJournal&) = delete;
  MadeJournal& operator=(const MadeJournal&) = delete;

  // Makes the folder of `journal` (mode 0700) unless another worker has, and
  // creates the journal in it: its descriptor, or -1 with the error set. A
  // folder found there must be this user's own and closed to others.
  int make(const char* journal, std::size_t size, PyObject* journal_name) {
    if (!journal_folder(journal, size, folder_)) {
      errno = ENAMETOOLONG;
      return failed(journal_name, false);
    }
    for (;;) {
      if (mkdir(folder_, 0700) != 0) {
        if (errno != EEXIST) return failed(nullptr, false);
        struct stat found;
        if (lstat(folder_, &found) != 0) {
          if (errno == ENOENT) continue;  // removed meanwhile by a worker told to end
          return failed(nullptr, false);
        }
        if (!S_ISDIR(found.st_mode) || found.st_uid != geteuid() || (found.st_mode & 077) != 0) {
          return failed(nullptr, true);
        }
      }
      const int fd = open(journal, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        journal_ = journal;
        return fd;
      }
      if (errno != ENOENT) return failed(journal_name, false);
      // The folder was removed meanwhile by a worker told to end.
    }
  }
  void keep() noexcept { kept_ = true; }

 private:
  // The error of `name` (the folder's when null); `foreign`: a folder that is
  // not the pool's own.
  int failed(PyObject* name, bool foreign) {
    const int error = errno;
    Ref folder;
    if (name == nullptr) {
      folder = Ref::steal(PyUnicode_DecodeFSDefault(folder_));
      if (!folder) return -1;
      name = folder.get();
    }
    if (foreign) {
      Ref raised = Ref::steal(PyObject_CallFunction(PyExc_PermissionError, "isO", EACCES,
                                                    "not the job pool's own folder", name));
      if (raised) PyErr_SetObject(PyExc_PermissionError, raised.get());
    } else {
      errno = error;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    }
    return -1;
  }

  char folder_[PATH_MAX] = {};
  const char* journal_ = nullptr;
  bool kept_ = false;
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

namespace {

// In the watched worker, with the journal's lock held: notes `name` (`size`
// bytes, its NUL included) in the journal, then makes it with `make` (a
// descriptor or 0, or -1 with errno set). A name found taken is noted as
// another process's, never to be removed. The result of `make`, or -1 with
// the error number in `error`. Nothing here calls the runtime or allocates:
// the error is made once the lock is let go.
template <typename Make>
int note_and_make(const char* name, std::size_t size, int& error, Make make) noexcept {
  if (!g_journal.holds()) {  // closed or replaced by the job: opened anew
    pyext::Descriptor reopened(open(g_journal_path->c_str(),
                                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (reopened.get() < 0 || (g_journal = Identity::of(reopened.get())).fd < 0) {
      error = errno;
      return -1;
    }
    reopened.release();
  }
  iovec note[] = {{const_cast<char*>(name), size}};
  if (!append_whole(g_journal.fd, note, 1)) {
    error = errno;
    return -1;
  }
  const int made = make();
  error = errno;
  if (made < 0 && error == EEXIST) {  // not ours: never to be removed
    char dash[] = "-";
    iovec foreign[] = {{dash, 1}, {const_cast<char*>(name), size}};
    append_whole(g_journal.fd, foreign, 2);
  }
  return made;
}

// Runs `work` as the journal needs it: in the watched worker with the
// interpreter held (so that no fork comes between a note and its file while
// the lock is held), elsewhere without it.
template <typename Work>
void as_the_journal_needs(Work&& work) {
  if (watched()) {
    work();
  } else {
    pyext::without_gil(work);
  }
}

// The descriptor's file through /proc, which links it under a name of its own.
struct ProcPath {
  char text[32];
  explicit ProcPath(int fd) noexcept { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
};

// The unnamed file of `fd` linked as `name`; -1 with errno set.
int link_unnamed(const ProcPath& file, const char* name) noexcept {
  return linkat(AT_FDCWD, file.text, AT_FDCWD, name, AT_SYMLINK_FOLLOW);
}

// A temporary name in a folder: the folder, "/.fenwix-" and 16 random hex
// digits, drawn anew by `draw`. A folder too long for it gives ENAMETOOLONG.
class TemporaryName {
 public:
  TemporaryName(const char* directory, std::size_t size) noexcept
      : prefix_(size + sizeof "/.fenwix-" - 1) {
    if (prefix_ + kDigits >= sizeof text_) return;
    std::memcpy(text_, directory, size);
    std::memcpy(text_ + size, "/.fenwix-", sizeof "/.fenwix-" - 1);
    text_[prefix_ + kDigits] = '\0';
  }
  // A new random name; false with errno set when none can be made.
  bool draw() noexcept {
    if (prefix_ + kDigits >= sizeof text_) {
      errno = ENAMETOOLONG;
      return false;
    }
    unsigned char random[kDigits / 2];
    std::size_t got = 0;
    while (got < sizeof random) {
      const ssize_t now = getrandom(random + got, sizeof random - got, 0);
      if (now < 0 && errno == EINTR) continue;
      if (now < 0) return false;
      got += static_cast<std::size_t>(now);
    }
    for (std::size_t k = 0; k < sizeof random; ++k) {
      text_[prefix_ + 2 * k] = "0123456789abcdef"[random[k] >> 4];
      text_[prefix_ + 2 * k + 1] = "0123456789abcdef"[random[k] & 15];
    }
    return true;
  }
  const char* text() const noexcept { return text_; }
  // Its length with the NUL, as the journal notes it.
  std::size_t size() const noexcept { return prefix_ + kDigits + 1; }

 private:
  static constexpr std::size_t kDigits = 16;
  std::size_t prefix_;
  char text_[PATH_MAX];
};

// An unnamed file in `directory`, mode 0600, that /proc leads back to (so
// that it can be linked in): its descriptor, -2 where the file system or the
// system cannot make one, or -1 with errno set.
int open_unnamed(const char* directory) noexcept {
  pyext::Descriptor fd(open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? -2 : -1;
  struct stat opened, through_proc;
  if (fstat(fd.get(), &opened) != 0) return -1;
  if (stat(ProcPath(fd.get()).text, &through_proc) != 0 || through_proc.st_dev != opened.st_dev ||
      through_proc.st_ino != opened.st_ino) {
    return -2;  // no /proc: nothing would link it in
  }
  return fd.release();
}

// The number of the new descriptor `fd`; should it not be made, the
// descriptor is closed and the file `name` (when one is given) removed.
PyObject* new_descriptor(int fd, const char* name) {
  pyext::Descriptor created(fd);
  Ref number = Ref::steal(PyLong_FromLong(fd));
  if (!number) {
    if (name != nullptr) unlink(name);
    return nullptr;
  }
  created.release();
  return number.release();
}

}  // namespace

PyObject* create_noted(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  const Ref path = path_argument("create_noted(path)", args, nargs);
  if (!path) return nullptr;
  const char* name = PyBytes_AS_STRING(path.get());
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(path.get())) + 1;
  int fd = -1;
  int error = 0;
  as_the_journal_needs([&] {
    const auto create = [name] { return open(name, kCreateFlags, 0600); };
    if (!watched()) {
      fd = create();
      error = errno;
    } else {
      const Locked locked;
      fd = note_and_make(name, size, error, create);
    }
  });
  if (fd < 0) {
    errno = error;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  return new_descriptor(fd, name);
}

PyObject* create_unnamed(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  const Ref directory = path_argument("create_unnamed(directory)", args, nargs);
  if (!directory) return nullptr;
  int fd = -1;
  int error = 0;
  pyext::without_gil([&] {
    fd = open_unnamed(PyBytes_AS_STRING(directory.get()));
    error = errno;
  });
  if (fd == -2) Py_RETURN_NONE;
  if (fd < 0) {
    errno = error;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  return new_descriptor(fd, nullptr);  // closing it takes the file
}

PyObject* link_into_place(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "link_into_place(fd, path, directory)");
    return nullptr;
  }
  int fd = -1;
  if (!descriptor_argument(args[0], "link_into_place", fd)) return nullptr;
  // Closed on every way out: the caller has let go of it.
  pyext::Descriptor unnamed(fd);
  const Ref path = encoded_path(args[1]);
  if (!path) return nullptr;
  const Ref directory = encoded_path(args[2]);
  if (!directory) return nullptr;
  const char* final_name = PyBytes_AS_STRING(path.get());
  TemporaryName temporary(PyBytes_AS_STRING(directory.get()),
                          static_cast<std::size_t>(PyBytes_GET_SIZE(directory.get())));
  const ProcPath file(fd);
  bool placed = false;
  int error = 0;
  as_the_journal_needs([&] {
    if (link_unnamed(file, final_name) == 0) {
      placed = true;  // nothing was there: the new file, whole, in one step
      return;
    }
    error = errno;
    // A file is there: linked under a temporary name, then renamed over it.
    // No signal ends this thread between the two, and in the watched worker
    // the name is noted first and the journal's lock held to the rename, so
    // that its watcher, which ends it under that lock, waits for the rename.
    sigset_t all;
    sigfillset(&all);
    const pyext::SignalMask blocked(all);
    for (int tries = 0; error == EEXIST && tries < 100; ++tries) {
      if (!temporary.draw()) {
        error = errno;
        break;
      }
      const char* name = temporary.text();
      const auto link = [&] { return link_unnamed(file, name); };
      const auto place = [&]() noexcept {
        const int made = watched() ? note_and_make(name, temporary.size(), error, link) : link();
        if (made < 0) {
          if (!watched()) error = errno;
          return;
        }
        if (rename(name, final_name) == 0) {
          placed = true;
          return;
        }
        error = errno;
        unlink(name);
      };
      if (watched()) {
        const Locked locked;
        place();
      } else {
        place();
      }
      if (placed) return;
    }
  });
  if (!placed) {
    errno = error;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  // The file is in place, written whole by unbuffered writes: the close
  // has nothing left to report.
  close(unnamed.release());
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

PyObject* discard(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  const Ref path = path_argument("discard(path)", args, nargs);
  if (!path) return nullptr;
  unlink(PyBytes_AS_STRING(path.get()));
  Py_RETURN_NONE;
}

void remove_noted_files(const char* journal) noexcept { remove_noted_in(journal); }

PyObject* remove_noted(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  const Ref path = path_argument("remove_noted(journal_file)", args, nargs);
  if (!path) return nullptr;
  const char* journal = PyBytes_AS_STRING(path.get());
  pyext::without_gil([journal] { remove_noted_in(journal); });
  Py_RETURN_NONE;
}

}  // namespace fenwix_pool
