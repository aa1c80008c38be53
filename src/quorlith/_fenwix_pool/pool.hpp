// The module's functions (lifeline.cpp, processes.cpp), and what they share.
#pragma once

#include <Python.h>

#include <climits>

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
// end_worker(): in a watched worker, ends it as its watcher does.
PyObject* end_worker(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// retire(): in a watched worker told to end, the clean-up end_worker does,
// without ending it.
PyObject* retire(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// discard(path): removes the file, if it is there, without running Python code.
PyObject* discard(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// remove_noted(journal_file): removes the files a worker's journal notes.
PyObject* remove_noted(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// pipe() -> (read end, write end), both closed on exec.
PyObject* make_pipe(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// socket_pair() -> (fd, fd): the two ends of a duplex channel.
PyObject* make_socket_pair(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// send_message(fd, data): the data's length and the data, written whole.
PyObject* send_message(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// fork_worker() -> pid (0 in the child), the signals that end a worker
// blocked in the child.
PyObject* fork_worker(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// hold_handlers(signal, getsignal, own, numbers, handlers, noted): `own` set
// for every signal whose handler is a Python callable; put_back_handlers(the
// same): those handlers back, and the signals noted meanwhile tripped.
PyObject* hold_handlers(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* put_back_handlers(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace fenwix_pool
