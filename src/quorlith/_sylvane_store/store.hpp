// The module's functions, each in the file of its concern.
#pragma once

#include <Python.h>

namespace sylvane_store {

// pack(obj, classes) -> bytes, or None when obj is not made of plain values.
PyObject* pack(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// unpack(data, classes, rebuild, error) -> the packed object.
PyObject* unpack(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// merge_into(data, classes, rebuild, error, result) -> whether it merged.
PyObject* merge_into(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// watch_parent(lifeline, parent, journal_file): in a pool worker, ends the
// worker when its parent has gone or SIGTERM or SIGHUP comes, even while a
// long native call keeps the interpreter.
PyObject* watch_parent(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// create_noted(path) -> descriptor: the file created exclusively, mode 0600,
// noted first in the worker's journal (when watched).
PyObject* create_noted(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// end_worker(): in a watched worker, ends it as its watcher does.
PyObject* end_worker(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// discard(path): removes the file, if it is there, without running Python code.
PyObject* discard(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// remove_noted(journal_file): removes the files a worker's journal notes.
PyObject* remove_noted(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace sylvane_store
