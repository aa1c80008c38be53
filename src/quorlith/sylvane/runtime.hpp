// Every use of the runtime's private interfaces and of its object layout in
// this module, in one place. The layout mirrors CPython 3.11 and is used only
// there (kKnown); elsewhere each helper answers "unknown" or takes the public
// path, with the same results.
#pragma once

#include <Python.h>

#include <cstdint>

namespace sylvane {

namespace layout {

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
constexpr bool kKnown = true;
#else
constexpr bool kKnown = false;
#endif

// The head of a dictionary's key table, before its index array.
struct KeysHead {
  Py_ssize_t refcnt;
  std::uint8_t log2_size;
  std::uint8_t log2_index_bytes;
  std::uint8_t kind;  // 1: text keys, combined; 2: shared by a class's instances
  std::uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;
};
static_assert(sizeof(KeysHead) == 4 * sizeof(Py_ssize_t));

constexpr std::uint8_t kTextKeys = 1;
constexpr std::uint8_t kSharedKeys = 2;

struct TextEntry {
  PyObject* key;
  PyObject* value;
};

inline TextEntry* entries_of(KeysHead* keys) {
  char* indices = reinterpret_cast<char*>(keys + 1);
  return reinterpret_cast<TextEntry*>(indices + (std::size_t{1} << keys->log2_index_bytes));
}

// The entries of a combined dictionary with text keys and exactly `count`
// entries, in insertion order; null for any other dictionary.
inline TextEntry* text_entries(PyObject* dict, Py_ssize_t count) {
  if (!kKnown) return nullptr;
  auto* mp = reinterpret_cast<PyDictObject*>(dict);
  auto* keys = reinterpret_cast<KeysHead*>(mp->ma_keys);
  if (mp->ma_values != nullptr || keys->kind != kTextKeys || keys->nentries != count ||
      mp->ma_used != count) {
    return nullptr;
  }
  return entries_of(keys);
}

// The attribute values of a fresh instance of a class whose instances keep
// them inline (3.11: a pointer four words before the object), null when it
// has none.
inline PyObject** inline_values(PyObject* obj) {
  if (!kKnown || !(Py_TYPE(obj)->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return nullptr;
  return *(reinterpret_cast<PyObject***>(obj) - 4);
}

// Where `name` stands among the attribute names shared by the instances of
// `type`; -1 when it is not there.
inline Py_ssize_t shared_index(PyTypeObject* type, PyObject* name) {
  if (!kKnown || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return -1;
  auto* heap_type = reinterpret_cast<PyHeapTypeObject*>(type);
  auto* keys = reinterpret_cast<KeysHead*>(heap_type->ht_cached_keys);
  if (keys == nullptr || keys->kind != kSharedKeys) return -1;
  TextEntry* entries = entries_of(keys);
  for (Py_ssize_t i = 0; i < keys->nentries; ++i) {
    if (entries[i].key == name) return i;
  }
  return -1;
}

// Stores a value in an empty inline place, recording it in the insertion
// order (kept in the bytes before the values) as an attribute store would.
inline void store_inline(PyObject** values, Py_ssize_t index, PyObject* value) {
  auto* used = reinterpret_cast<std::uint8_t*>(values) - 2;
  const int count = *used + 1;
  used[-count] = static_cast<std::uint8_t>(index);
  *used = static_cast<std::uint8_t>(count);
  values[index] = Py_NewRef(value);
}

// Where the attributes `names` stand among the inline values of a class's
// instances, found again whenever the class's shared names change.
template <int N>
struct Places {
  const void* keys = nullptr;  // the shared names the places were found in
  std::uint32_t nentries = 0;
  Py_ssize_t index[N] = {};

  bool find(PyTypeObject* type, PyObject* const (&names)[N]) {
    if (!kKnown) return false;
    const auto* now = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
    if (now == nullptr) return false;
    const auto count = static_cast<std::uint32_t>(reinterpret_cast<const KeysHead*>(now)->nentries);
    if (now == keys && count == nentries) return true;
    keys = nullptr;
    for (int i = 0; i < N; ++i) {
      if ((index[i] = shared_index(type, names[i])) < 0) return false;
    }
    keys = now;
    nentries = count;
    return true;
  }

  // Fills a fresh instance's empty inline values, in the order of `names`;
  // false (nothing stored) when the instance keeps none.
  bool fill(PyObject* obj, PyObject* const (&values)[N]) const {
    PyObject** inline_at = inline_values(obj);
    if (inline_at == nullptr || reinterpret_cast<std::uint8_t*>(inline_at)[-2] != 0) return false;
    for (int i = 0; i < N; ++i) store_inline(inline_at, index[i], values[i]);
    return true;
  }
};

}  // namespace layout

namespace runtime {

// The type's version tag, given one first if it has none (a lookup through
// the type's attribute cache assigns it); 0 when it cannot have one.
inline unsigned int version_tag(PyTypeObject* type, PyObject* any_name) {
  (void)_PyType_Lookup(type, any_name);
  return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}

// Whether the type still carries the version tag `tag` (not 0).
inline bool has_version_tag(PyTypeObject* type, unsigned int tag) {
  return tag != 0 && (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) &&
         type->tp_version_tag == tag;
}

// An empty dictionary ready for `room` entries.
inline PyObject* presized_dict(Py_ssize_t room) {
  return room > 0 ? _PyDict_NewPresized(room) : PyDict_New();
}

// Where the object keeps its attribute dictionary (made first when the
// object keeps its attributes inline); null when it has no such place.
inline PyObject** dict_ptr(PyObject* obj) { return _PyObject_GetDictPtr(obj); }

// obj.name as a method lookup would find it: 1 and the function itself when
// it is one that binds to obj, 0 and the attribute otherwise.
inline int get_method(PyObject* obj, PyObject* name, PyObject** method) {
  return _PyObject_GetMethod(obj, name, method);
}

// Whether every key of the dictionary is an exact text, so that a lookup of
// an exact text in it compares only texts and runs no caller code.
inline bool text_keys_only(PyObject* dict) {
  if (layout::kKnown) {
    const auto kind =
        reinterpret_cast<layout::KeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys)->kind;
    return kind == layout::kTextKeys || kind == layout::kSharedKeys;
  }
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
  }
  return true;
}

// Whether reading obj's own attributes (for a class with no descriptor of
// their names) compares only exact texts: the attributes are kept inline, or
// in an exact dictionary whose keys are all exact texts. Then such a read
// runs no caller code.
inline bool plain_attributes(PyObject* obj) {
  if (layout::inline_values(obj) != nullptr) return true;
  PyObject** dict = dict_ptr(obj);
  return dict == nullptr || *dict == nullptr ||
         (PyDict_CheckExact(*dict) && text_keys_only(*dict));
}

}  // namespace runtime

}  // namespace sylvane
