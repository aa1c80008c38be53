// The store's native side, private to quorlith.fenwix: the compact stored
// form for the tree-model module's own objects (batches of trees and
// interaction results), whose packing, unpacking and one-step merge each
// live in their own file, and the checked loader of the pickled form behind
// every load_obj (load.cpp).
#include <Python.h>

#include "claims.hpp"
#include "entry.hpp"
#include "format.hpp"
#include "objects.hpp"
#include "store.hpp"

namespace sylvane_store {

// Interned name objects that start() fills from its table before the module object is made, so
// later code can use them once the module exists.
Names g_names;
// thread_local, so each thread keeps its own count; a thread that has read nothing reports 0.
thread_local std::uint64_t g_last_work = 0;

namespace {

// Returns this thread's g_last_work as a Python int; with METH_NOARGS the second argument is
// always null.
PyObject* last_work(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(g_last_work); }

using pyext::as_method;

// Each entry wraps a fast-call function through as_method; the runtime finds the table's end by
// the all-null entry, so that entry must stay last.
PyMethodDef g_methods[] = {
    {"pack", as_method<pack>(), METH_FASTCALL,
     "pack(obj, classes) -> bytes, or None when obj is not made of plain values"},
    {"unpack", as_method<unpack>(), METH_FASTCALL,
     "unpack(data, classes, rebuild, error, unshared=False) -> the packed object; an instance\n"
     "of a class that is not plain, or that changed while its state was read, is restored by\n"
     "rebuild(cls, state, slotstate[, instance made already]); with unshared, a changeable\n"
     "object stored more than once is refused"},
    {"merge_into", as_method<merge_into>(), METH_FASTCALL,
     "merge_into(data, classes, rebuild, error, unshared, result, names=None) -> True when data\n"
     "held a one-element list of a collection of interactions (classes[2]) and it was merged\n"
     "into result as result.merge(element) would; False, with nothing changed, otherwise.\n"
     "names: the record of merged_names() that every merge of one collection shares"},
    {"merged_names", as_method<merged_names>(), METH_FASTCALL,
     "merged_names() -> a record of the names a collection merges across its result files,\n"
     "which bounds how many of them may share one hash"},
    {"admit_names", as_method<admit_names>(), METH_FASTCALL,
     "admit_names(names, mapping, into, error): records the names of mapping that into\n"
     "lacks, before mapping is merged into into; raises error when more of one hash than a\n"
     "collection allows would be merged"},
    {"load_pickle", as_method<load_pickle>(), METH_FASTCALL,
     "load_pickle(source, error, unshared, find_class, extension) -> what the pickle in\n"
     "source (bytes, or a file descriptor read from its start) holds, read only as the\n"
     "runtime's pickler writes it, with no more work than its size allows; classes come from\n"
     "find_class(module, name), extension codes from extension(code) -> (module, name).\n"
     "A damaged file raises error; with unshared, so does one changeable object stored twice"},
    {"_last_work", last_work, METH_NOARGS,
     "_last_work() -> the work units (about a nanosecond each) that the last read of a pickle\n"
     "or of packed data in this thread charged, refused or not"},
    {nullptr, nullptr, 0, nullptr},
};

// Static storage: the module object keeps pointing at this definition and at g_methods for as long
// as it lives.
PyModuleDef g_def = pyext::module_def(
    "quorlith._sylvane_store",
    "The store's native side (private to quorlith.fenwix): the compact stored form of the\n"
    "tree-model module's objects, and the checked loader of every pickled file.",
    g_methods);

// The steps run in a fixed order: interning names, seeding tables and reading sys.flags all come
// before the module is created, so an early failure leaves no module behind. Every handle is a
// Ref, which drops its reference on any early return.
PyObject* start() {
  const pyext::NameSlot names[] = {
      {&g_names.gain, "Gain"},
      {&g_names.cover, "Cover"},
      {&g_names.interactions, "interactions"},
      {&g_names.dict, "__dict__"},
      {&g_names.slots, "__slots__"},
      {&g_names.hooks[0], "__reduce_ex__"},
      {&g_names.hooks[1], "__reduce__"},
      {&g_names.hooks[2], "__getstate__"},
      {&g_names.hooks[3], "__setstate__"},
      {&g_names.hooks[4], "__getnewargs_ex__"},
      {&g_names.hooks[5], "__getnewargs__"},
      {&g_names.hooks[6], "__new__"},
      {&g_names.object_hooks[0], "__del__"},
      {&g_names.object_hooks[1], "__eq__"},
      {&g_names.object_hooks[2], "__ne__"},
      {&g_names.object_hooks[3], "__hash__"},
  };
  if (!pyext::intern_names(names)) return nullptr;
  if (!seed_tables()) return nullptr;
  // Texts whose hashes have no random seed can be made to collide too.
  Ref flags = Ref::borrow(PySys_GetObject("flags"));
  // PySys_GetObject returns a borrowed reference and sets no error when the attribute is missing,
  // so the error is set here.
  if (!flags) {
    PyErr_SetString(PyExc_RuntimeError, "lost sys.flags");
    return nullptr;
  }
  Ref randomized = Ref::steal(PyObject_GetAttrString(flags.get(), "hash_randomization"));
  if (!randomized) return nullptr;
  // True only when sys.flags.hash_randomization is truthy; every other result leaves
  // g_seeded_text_hashes false.
  g_seeded_text_hashes = PyObject_IsTrue(randomized.get()) > 0;
  // The module and magic results are not checked here; the condition at the end catches a null
  // from either one.
  Ref module = Ref::steal(PyModule_Create(&g_def));
  Ref magic = Ref::steal(PyBytes_FromStringAndSize(kMagic, kMagicSize));
  // The tuple is kClassCount long, one interned name per slot; if it is dropped part-filled, its
  // empty slots are skipped.
  Ref class_names = Ref::steal(PyTuple_New(pyext::packed::kClassCount));
  if (!class_names) return nullptr;
  for (std::size_t i = 0; i < pyext::packed::kClassCount; ++i) {
    PyObject* name = PyUnicode_InternFromString(pyext::packed::kClassNames[i]);
    if (!name) return nullptr;
    // PyTuple_SET_ITEM takes over the reference from PyUnicode_InternFromString, so the name needs
    // no release here.
    PyTuple_SET_ITEM(class_names.get(), static_cast<Py_ssize_t>(i), name);
  }
  // PyModule_AddObjectRef does not steal its argument, so magic and class_names still drop their
  // own references when they go out of scope.
  if (!module || !magic || PyModule_AddObjectRef(module.get(), "MAGIC", magic.get()) < 0 ||
      PyModule_AddObjectRef(module.get(), "CLASS_NAMES", class_names.get()) < 0) {
    return nullptr;
  }
  // release hands the single reference to the import machinery.
  return module.release();
}

}  // namespace
}  // namespace sylvane_store

PyMODINIT_FUNC PyInit__sylvane_store() {
  // The runtime looks up PyInit_ followed by the module's last name at import. start runs through
  // no_exception_escapes with nullptr, the value an init function returns on failure.
  return pyext::no_exception_escapes<PyObject*>(nullptr, sylvane_store::start);
}
