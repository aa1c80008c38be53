// The module's functions (lifeline.cpp).
#pragma once

#include <Python.h>

namespace fenwix_pool {

// watch_parent(lifeline, parent, journal_file): in a pool worker, ends the
// worker when its parent has gone or SIGTERM or SIGHUP comes, even while a
// long native call keeps the interpreter.
PyObject* watch_parent(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// create_noted(path) -> descriptor: the file created exclusively, mode 0600,
// noted first in the worker's journal (when watched).
PyObject* create_noted(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// end_worker(): in a watched worker, ends it as its watcher does.
PyObject* end_worker(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// retire(): in a watched worker told to end, the clean-up end_worker does,
// without ending it.
PyObject* retire(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// discard(path): removes the file, if it is there, without running Python code.
PyObject* discard(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// remove_noted(journal_file): removes the files a worker's journal notes.
PyObject* remove_noted(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace fenwix_pool
