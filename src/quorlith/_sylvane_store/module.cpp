// Compact stored form for the tree-model module's own objects: batches of
// trees and interaction results. Private to quorlith.fenwix. Packing,
// unpacking and the one-step merge each live in their own file.
#include <Python.h>

#include <utility>

#include "format.hpp"
#include "store.hpp"

namespace sylvane_store {

PyObject* g_gain = nullptr;
PyObject* g_cover = nullptr;
PyObject* g_interactions = nullptr;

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
  for (auto [name, text] : {std::pair{&g_gain, "Gain"}, std::pair{&g_cover, "Cover"},
                            std::pair{&g_interactions, "interactions"}}) {
    if (*name == nullptr && (*name = PyUnicode_InternFromString(text)) == nullptr) return nullptr;
  }
  Ref module = Ref::steal(PyModule_Create(&g_def));
  Ref magic = Ref::steal(PyBytes_FromStringAndSize(kMagic, kMagicSize));
  if (!module || !magic || PyModule_AddObjectRef(module.get(), "MAGIC", magic.get()) < 0) {
    return nullptr;
  }
  return module.release();
}
