// Compact stored form for the tree-model module's own objects: batches of
// trees and interaction results. Private to quorlith.fenwix. Packing,
// unpacking and the one-step merge each live in their own file.
#include <Python.h>

#include "format.hpp"
#include "objects.hpp"
#include "store.hpp"

namespace sylvane_store {

Names g_names;

namespace {

PyMethodDef g_methods[] = {
    {"pack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pack)), METH_FASTCALL,
     "pack(obj, classes) -> bytes, or None when obj is not made of plain values"},
    {"unpack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unpack)),
     METH_FASTCALL, "unpack(data, classes, rebuild, error) -> the packed object"},
    {"merge_into", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(merge_into)),
     METH_FASTCALL,
     "merge_into(data, classes, rebuild, error, result) -> True when data held a one-element\n"
     "list of a collection of interactions (classes[2]) and it was merged into result as\n"
     "result.merge(element) would; False, with nothing changed, otherwise"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT,
    "quorlith._sylvane_store",
    "Compact stored form of the tree-model module's objects (private to quorlith.fenwix).",
    -1,
    g_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace sylvane_store

PyMODINIT_FUNC PyInit__sylvane_store() {
  using namespace sylvane_store;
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
  Ref module = Ref::steal(PyModule_Create(&g_def));
  Ref magic = Ref::steal(PyBytes_FromStringAndSize(kMagic, kMagicSize));
  if (!module || !magic || PyModule_AddObjectRef(module.get(), "MAGIC", magic.get()) < 0) {
    return nullptr;
  }
  return module.release();
}
