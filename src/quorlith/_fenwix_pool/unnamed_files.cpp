// The store's files: each made without a name in its folder and linked in
// once whole, so that a process ended at any moment leaves no file of it
// behind. Where a file is in place already, the new one is linked under a
// temporary name and renamed over it, the name noted first in a watched
// worker's journal (journal.hpp).
#include <Python.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "gil.hpp"
#include "journal.hpp"
#include "pool.hpp"
#include "posix.hpp"
#include "ref.hpp"

namespace fenwix_pool {

using pyext::Ref;

namespace {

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

}  // namespace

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

}  // namespace fenwix_pool
