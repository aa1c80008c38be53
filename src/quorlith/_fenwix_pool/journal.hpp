// The watched worker's journal as the watcher (watcher.cpp), the journal's
// own code (journal.cpp) and the store's files (unnamed_files.cpp) share it:
// the worker's state and the journal's lock, the note written before a name
// is made, and the journal's making and removal.
#pragma once

#include <Python.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>

#include "gil.hpp"
#include "posix.hpp"

namespace fenwix_pool {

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
inline pthread_mutex_t g_journal_lock = PTHREAD_MUTEX_INITIALIZER;
inline std::string* g_journal_path = nullptr;
inline Identity g_journal;
inline pid_t g_worker = 0;  // the watched process; a process a job forks is another

// Whether this process is the watched worker (a process a job forks is not).
inline bool watched() { return g_journal_path != nullptr && getpid() == g_worker; }

struct Locked {
  Locked() { pthread_mutex_lock(&g_journal_lock); }
  ~Locked() { pthread_mutex_unlock(&g_journal_lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// Appends `parts` to the journal as one entry (O_APPEND), going on after a
// short write. It allocates nothing, so that nothing but the write itself can
// fail while the journal's lock is held.
inline bool append_whole(int fd, iovec* parts, int count) noexcept {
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

// The worker's whole clean-up, whichever way it ends: its noted files, its
// journal, and the pool's journal folder when this was the last journal in it.
void remove_journal() noexcept;

// The pool's journal folder and a worker's journal in it, as made by make():
// removed again on every way out unless kept (the folder only when empty, so
// that another worker's journal keeps it).
class MadeJournal {
 public:
  MadeJournal() noexcept = default;
  ~MadeJournal();
  MadeJournal(const MadeJournal&) = delete;
  MadeJournal& operator=(const MadeJournal&) = delete;

  // Makes the folder of `journal` (mode 0700) unless another worker has, and
  // creates the journal in it: its descriptor, or -1 with the error set. A
  // folder found there must be this user's own and closed to others.
  int make(const char* journal, std::size_t size, PyObject* journal_name);
  void keep() noexcept { kept_ = true; }

 private:
  // The error of `name` (the folder's when null); `foreign`: a folder that is
  // not the pool's own.
  int failed(PyObject* name, bool foreign);

  char folder_[PATH_MAX] = {};
  const char* journal_ = nullptr;
  bool kept_ = false;
};

}  // namespace fenwix_pool
