// A pool worker's journal of temporary names, and the removal of what it
// notes. The worker notes every temporary name in its journal before making
// it (a file created under it, or a whole file linked under it to be renamed
// over another), under one lock held until the name is gone again or the file
// is the worker's to remove, so that whoever ends the worker finds every name
// it made noted. The journal is the watched process's alone: a process that a
// job forks notes nothing in it, so that the worker's end never removes a
// file such a process still writes.
#include "journal.hpp"

#include <Python.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "gil.hpp"
#include "pool.hpp"
#include "posix.hpp"
#include "ref.hpp"

namespace fenwix_pool {

using pyext::Ref;

namespace {

// A temporary file: created exclusively, never through a link.
constexpr int kCreateFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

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

}  // namespace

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

MadeJournal::~MadeJournal() {
  if (kept_) return;
  const int saved = errno;
  if (journal_ != nullptr) unlink(journal_);
  if (folder_[0] != '\0') rmdir(folder_);
  errno = saved;
}

int MadeJournal::make(const char* journal, std::size_t size, PyObject* journal_name) {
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

int MadeJournal::failed(PyObject* name, bool foreign) {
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
