// The module's functions, each in the file of its concern.
#pragma once

#include <Python.h>

namespace sylvane_store {

// pack(obj, classes) -> bytes, or None when obj is not made of plain values.
PyObject* pack(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// unpack(data, classes, rebuild, error[, unshared]) -> the packed object.
PyObject* unpack(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// merge_into(data, classes, rebuild, error, unshared, result) -> whether it merged.
PyObject* merge_into(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// check_pickle(data, error, unshared) -> None, or raises error for a pickle
// that claims more than it holds.
PyObject* check_pickle(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace sylvane_store
