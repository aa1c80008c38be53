// The rules' uses of the runtime's internal layout, with a branch per
// runtime version (3.11, 3.12, 3.13) where they differ: reading an instance
// attribute straight from the instance's inline values, as the runtime's own
// attribute cache does, and the function a class method wraps. They belong
// in src/pyext/runtime.hpp and live here while that header is being changed
// elsewhere.
#pragma once

#include <Python.h>

#include <cstdint>

#include "runtime.hpp"

#ifdef Py_GIL_DISABLED
#error "inline attribute values are read for builds with the interpreter lock only"
#endif

namespace chronex {

namespace layout {

// The head of a dictionary's key table, before its index array (the same on
// the three versions without free threading).
struct KeysHead {
  Py_ssize_t refcnt;
  std::uint8_t log2_size;
  std::uint8_t log2_index_bytes;
  std::uint8_t kind;
  std::uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;
};
struct Entry {
  PyObject* key;
  PyObject* value;
};
constexpr std::uint8_t kSplitKeys = 2;

#if PY_VERSION_HEX >= 0x030D0000
// 3.13: the values follow the object, headed by their capacity and a flag
// that is cleared once a dictionary has taken them over.
struct InlineValues {
  std::uint8_t capacity;
  std::uint8_t size;
  std::uint8_t embedded;
  std::uint8_t valid;
  PyObject* values[1];
};
#endif

// The attribute names that the instances of `type` share, when it is a
// class whose instances keep their attributes inline and use the generic
// attribute protocol (get and set); null otherwise.
inline const KeysHead* shared_names(PyTypeObject* type) {
  constexpr unsigned long kNeeded = Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_HEAPTYPE
#if PY_VERSION_HEX >= 0x030D0000
                                    | Py_TPFLAGS_INLINE_VALUES
#endif
      ;
  if ((type->tp_flags & kNeeded) != kNeeded || type->tp_getattro != PyObject_GenericGetAttr ||
      type->tp_setattro != PyObject_GenericSetAttr) {
    return nullptr;
  }
#if PY_VERSION_HEX >= 0x030D0000
  if (type->tp_basicsize != sizeof(PyObject)) return nullptr;
#endif
  const auto* keys =
      reinterpret_cast<const KeysHead*>(reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
  return keys != nullptr && keys->kind == kSplitKeys ? keys : nullptr;
}

// Where `name` stands among the shared names; -1 when it is not there.
inline Py_ssize_t shared_index(const KeysHead* keys, PyObject* name) {
  const auto* entries = reinterpret_cast<const Entry*>(reinterpret_cast<const char*>(keys + 1) +
                                                       (std::size_t{1} << keys->log2_index_bytes));
  for (Py_ssize_t i = 0; i < keys->nentries; ++i) {
    if (entries[i].key == name) return i;
  }
  return -1;
}

// The inline values of an instance of a class with shared names, holding at
// least `index` + 1 places; null when a dictionary holds its attributes
// instead.
inline PyObject** values_of(PyObject* obj, Py_ssize_t index) {
#if PY_VERSION_HEX >= 0x030D0000
  auto* inline_values =
      reinterpret_cast<InlineValues*>(reinterpret_cast<char*>(obj) + sizeof(PyObject));
  // A dictionary made for the instance shares the values; stores then go
  // through it.
  if (!inline_values->valid || index >= inline_values->capacity ||
      reinterpret_cast<PyObject**>(obj)[-3] != nullptr) {
    return nullptr;
  }
  return inline_values->values;
#elif PY_VERSION_HEX >= 0x030C0000
  // One word three before the object holds the dictionary or, tagged in its
  // low bit, the values, which have a place for every shared name.
  (void)index;
  const std::uintptr_t word = reinterpret_cast<std::uintptr_t*>(obj)[-3];
  return (word & 1) ? reinterpret_cast<PyObject**>(word + 1) : nullptr;
#else
  // The values pointer four words before the object, null once a dictionary
  // has been made; it has a place for every shared name.
  (void)index;
  return reinterpret_cast<PyObject***>(obj)[-4];
#endif
}

}  // namespace layout

// Where one attribute stands among the inline values of the instances of
// the last class seen, learnt again whenever the class or its version tag
// changes.
class InlineSlot {
 public:
  // `obj.<name>` (borrowed), read without running any code: found as an
  // inline value of an instance whose class uses the generic attribute
  // protocol (get and set) and has nothing of that name. Null (no error set)
  // when it cannot be read so; the caller then takes the generic read.
  PyObject* find(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type != type_ || !pyext::rt::has_version_tag(type, tag_)) {
      if (!learn(type, name)) return nullptr;
    }
    PyObject** values = layout::values_of(obj, index_);
    return values != nullptr ? values[index_] : nullptr;
  }

  // Replaces the value that `find` has just found for the same instance and
  // name, with nothing run in between: as the generic store would, with no
  // dictionary to keep in step. The caller holds the old value.
  void replace(PyObject* obj, PyObject* value) {
    PyObject** values = layout::values_of(obj, index_);
    PyObject* old = values[index_];
    values[index_] = Py_NewRef(value);
    Py_DECREF(old);
  }

 private:
  bool learn(PyTypeObject* type, PyObject* name) {
    type_ = nullptr;
    const layout::KeysHead* keys = layout::shared_names(type);
    if (keys == nullptr) return false;
    const unsigned int tag = pyext::rt::assign_version_tag(type, name);
    if (tag == 0 || pyext::rt::type_lookup(type, name) != nullptr) return false;
    const Py_ssize_t index = layout::shared_index(keys, name);
    if (index < 0 || !pyext::rt::has_version_tag(type, tag)) return false;
    type_ = type;
    tag_ = tag;
    index_ = index;
    return true;
  }

  PyTypeObject* type_ = nullptr;  // compared, never used while not current
  unsigned int tag_ = 0;
  Py_ssize_t index_ = 0;
};

// The plain function that `obj.<name>()` calls with `obj` first, found on
// the class of an instance whose inline values hold all its attributes, none
// of them named `name`; learnt per class like `InlineSlot`, and again when
// the shared names grow.
class MethodSlot {
 public:
  // The function (borrowed), or null (no error set) when the generic call
  // must find it.
  PyObject* find(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    const layout::KeysHead* keys = type == type_ ? layout::shared_names(type) : nullptr;
    if (keys == nullptr || !pyext::rt::has_version_tag(type, tag_) || keys->nentries != names_) {
      if (!learn(type, name)) return nullptr;
    }
    return layout::values_of(obj, 0) != nullptr ? function_ : nullptr;
  }

 private:
  bool learn(PyTypeObject* type, PyObject* name) {
    type_ = nullptr;
    const layout::KeysHead* keys = layout::shared_names(type);
    if (keys == nullptr || layout::shared_index(keys, name) >= 0) return false;
    const unsigned int tag = pyext::rt::assign_version_tag(type, name);
    PyObject* found = tag != 0 ? pyext::rt::type_lookup(type, name) : nullptr;
    if (found == nullptr || !Py_IS_TYPE(found, &PyFunction_Type) ||
        !pyext::rt::has_version_tag(type, tag)) {
      return false;
    }
    type_ = type;
    tag_ = tag;
    names_ = keys->nentries;
    function_ = found;
    return true;
  }

  PyTypeObject* type_ = nullptr;  // compared, never used while not current
  unsigned int tag_ = 0;
  Py_ssize_t names_ = 0;
  PyObject* function_ = nullptr;  // held by the class while its tag stands
};

// The plain function that `cls.<name>` binds to `cls` when `cls` is a class
// of the metaclass `type` whose own `name` is a class method wrapping one
// (borrowed); null (no error set) otherwise. Calling it with `cls` first is
// what calling `cls.<name>` does, without making the bound method.
inline PyObject* class_method_function(PyObject* cls, PyObject* name) {
  if (!Py_IS_TYPE(cls, &PyType_Type) || pyext::rt::type_lookup(&PyType_Type, name) != nullptr) {
    return nullptr;
  }
  PyObject* found = pyext::rt::type_lookup(reinterpret_cast<PyTypeObject*>(cls), name);
  if (found == nullptr || !Py_IS_TYPE(found, &PyClassMethod_Type)) return nullptr;
  // The class method's object: its head, then what it wraps (the same on
  // the three versions).
  struct ClassMethod {
    PyObject_HEAD PyObject* callable;
  };
  PyObject* function = reinterpret_cast<ClassMethod*>(found)->callable;
  return PyFunction_Check(function) ? function : nullptr;
}

}  // namespace chronex
