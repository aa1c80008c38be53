// The module's functions (watcher.cpp, journal.cpp, unnamed_files.cpp,
// processes.cpp, remains.cpp, signals.cpp), and the argument helpers they
// share.
#pragma once

#include <Python.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstddef>

#include "posix.hpp"
#include "ref.hpp"

namespace fenwix_pool {

// The argument `arg` of `function` as a descriptor's number in `fd`; false
// with the error set when it is not one.
inline bool descriptor_argument(PyObject* arg, const char* function, int& fd) {
  const long number = PyLong_AsLong(arg);
  if (number == -1 && PyErr_Occurred()) return false;
  if (number < 0 || number > INT_MAX) {
    PyErr_Format(PyExc_ValueError, "%s: not a descriptor", function);
    return false;
  }
  fd = static_cast<int>(number);
  return true;
}

inline pyext::Ref encoded_path(PyObject* path) {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(path, &encoded)) return pyext::Ref();
  return pyext::Ref::steal(encoded);
}

// The one argument of a function called as `usage`, a path, encoded as the
// file system takes it; empty with an error set.
inline pyext::Ref path_argument(const char* usage, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, usage);
    return pyext::Ref();
  }
  return encoded_path(args[0]);
}

// The number of the new descriptor `fd`; should it not be made, the
// descriptor is closed and the file `name` (when one is given) removed.
inline PyObject* new_descriptor(int fd, const char* name) {
  pyext::Descriptor created(fd);
  pyext::Ref number = pyext::Ref::steal(PyLong_FromLong(fd));
  if (!number) {
    if (name != nullptr) unlink(name);
    return nullptr;
  }
  created.release();
  return number.release();
}

// watch_parent(lifeline, parent, journal_file): in a pool worker, makes its
// journal, then ends the worker when its parent has gone or SIGTERM or SIGHUP
// comes, even while a long native call keeps the interpreter.
PyObject* watch_parent(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// create_noted(path) -> descriptor: the file created exclusively, mode 0600,
// noted first in the worker's journal (when watched).
PyObject* create_noted(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// create_unnamed(directory) -> descriptor or None: a file without a name in
// the folder, mode 0600; None where the system cannot make one there.
PyObject* create_unnamed(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// link_into_place(fd, path, directory): the unnamed file linked in as `path`,
// its descriptor closed whatever happens.
PyObject* link_into_place(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// end_worker([status]): in a watched worker, ends it as its watcher does, with
// that exit status (1 by default).
PyObject* end_worker(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// retire(): in a watched worker told to end, the clean-up end_worker does,
// without ending it.
PyObject* retire(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// discard(path): removes the file, if it is there, without running Python code.
PyObject* discard(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// remove_noted(journal_file): removes the files a worker's journal notes.
PyObject* remove_noted(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// remove_noted_files(journal_file): the files a worker's journal notes as its
// own, removed without allocating.
void remove_noted_files(const char* journal) noexcept;

// A pool's record of what it has made (remains.cpp): the capsule's record, or
// null with the error set; room for that many more children and descriptors
// (MemoryError before anything is made); a forked child and a new pair of
// descriptors noted in the room made.
struct Record;
Record* record_of(PyObject* capsule);
void make_room(Record& record, std::size_t children, std::size_t descriptors);
void note_child(Record& record, pid_t pid) noexcept;
void note_descriptors(Record& record, const int (&fds)[2]) noexcept;

// record() -> a new record, finished as it is let go.
PyObject* new_record(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// name_journal(record, folder): the pool's journal folder, removed by finish.
PyObject* name_journal(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// reap(record, pid, block) -> exit code, False while it runs, None when not held.
PyObject* reap(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// signal_child(record, pid, signal): only a child the record holds.
PyObject* signal_child(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// close(record, fd): only a descriptor the record holds.
PyObject* close_held(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// finish(record, at_once): everything the record holds, undone.
PyObject* finish(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// pipe([record]) -> (read end, write end), both closed on exec.
PyObject* make_pipe(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// socket_pair([record]) -> (fd, fd): the two ends of a duplex channel.
PyObject* make_socket_pair(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// send_message(fd, data): the data's length and the data, written whole.
PyObject* send_message(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// fork_worker([record]) -> pid (0 in the child), the signals that end a worker
// blocked in the child.
PyObject* fork_worker(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// hold_handlers(signal, getsignal, own, numbers, handlers, noted): `own` set
// for every signal whose handler is a Python callable; put_back_handlers(the
// same): those handlers back, and the signals noted meanwhile tripped.
PyObject* hold_handlers(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* put_back_handlers(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace fenwix_pool
