// The module's functions, each in the file of its concern.
#pragma once

#include <Python.h>

#include <cstdint>

namespace sylvane_store {

// pack(obj, classes) -> bytes, or None when obj is not made of plain values.
PyObject* pack(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// unpack(data, classes, rebuild, error[, unshared]) -> the packed object.
PyObject* unpack(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// merge_into(data, classes, rebuild, error, unshared, result, names=None)
// -> whether it merged.
PyObject* merge_into(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// merged_names() -> a record of the names a collection merges, for
// merge_into and admit_names.
PyObject* merged_names(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// admit_names(names, mapping, into, error): records the names of `mapping`
// that `into` lacks before they are merged into it.
PyObject* admit_names(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// load_pickle(source, error, unshared, find_class, extension) -> what the
// pickle in `source` (bytes, or a file descriptor read from its start) holds.
PyObject* load_pickle(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// Whether texts' hashes have a random seed (sys.flags.hash_randomization).
extern bool g_seeded_text_hashes;

// The work units that the last read in this thread charged (_last_work()):
// what the fuzz run measures a load's time against.
extern thread_local std::uint64_t g_last_work;

}  // namespace sylvane_store
