// Every use of the runtime's private or layout-dependent interfaces, with a
// branch per runtime version (3.11, 3.12, 3.13) and the public replacement
// where a version has one. Nothing outside this header reads the runtime's
// internal structures.
#pragma once

#include <Python.h>
#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030E0000
#error "the runtime's internals are known for CPython 3.11 to 3.13 only"
#endif
#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>  // member kinds and flags; in Python.h from 3.12
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "ref.hpp"

#define PYEXT_RUNTIME_3_11 (PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000)
#define PYEXT_RUNTIME_3_13 (PY_VERSION_HEX >= 0x030D0000)

// The runtime's own state, exported for its tools; read only below.
extern "C" __attribute__((visibility("default"))) char _PyRuntime[];
#if PYEXT_RUNTIME_3_13
// Exported, but declared only in the runtime's internal headers from 3.13.
extern "C" int _PyDict_SetItem_KnownHash(PyObject* mp, PyObject* key, PyObject* item,
                                         Py_hash_t hash);
#endif

namespace pyext::rt {

// At interpreter exit the runtime ends every thread still running (a daemon
// thread) when it next tries to take the GIL, by a forced unwind through its
// native frames. The destructors on those frames then run with no thread
// state while the finalising thread tears the interpreter down: they must
// leave the runtime alone, write no reference count and leak what they hold.
// Whether finalisation has begun is the runtime's "finalising thread state"
// field, which it sets before it ends any thread; it is read directly so
// that the common answer costs one load and one comparison. Its place is
// confirmed once when the module loads, else the runtime is asked each time.
// (3.12 and 3.13 mark the main interpreter finalising three instructions
// before the runtime, and end a thread on either mark; a thread ended in
// between reaches its first destructor only once the unwinder has walked its
// runtime frames, long after the second mark.)
namespace detail {

inline void* const* locate_finalizing_field() {
#if PYEXT_RUNTIME_3_13
  // The runtime opens with offsets published for debuggers.
  struct DebugOffsetsHead {
    char cookie[8];
    std::uint64_t version, free_threaded, runtime_size, finalizing;
  } head;
  std::memcpy(&head, _PyRuntime, sizeof head);
  if (std::memcmp(head.cookie, "xdebugpy", 8) != 0 ||
      (head.version >> 16) != (PY_VERSION_HEX >> 16) || head.finalizing % alignof(void*) != 0 ||
      head.finalizing + sizeof(void*) > head.runtime_size) {
    return nullptr;
  }
  return reinterpret_cast<void* const*>(_PyRuntime + head.finalizing);
#else
  // Five flags (_initialized, preinitializing, preinitialized,
  // core_initialized, initialized), then the field: the flags of a running
  // interpreter confirm the place.
  int flags[5];
  std::memcpy(flags, _PyRuntime, sizeof flags);
  const int running[5] = {1, 0, 1, 1, 1};
  if (std::memcmp(flags, running, sizeof flags) != 0) return nullptr;
  constexpr std::size_t kPlace =
      (sizeof flags + alignof(void*) - 1) / alignof(void*) * alignof(void*);
  return reinterpret_cast<void* const*>(_PyRuntime + kPlace);
#endif
}

// Read in place of the field when its place is not confirmed: never null, so
// that every question takes the slow path, which asks the runtime.
inline char g_not_null;
inline void* const g_field_unknown = &g_not_null;

inline void* const* const g_finalizing_field = [] {
  void* const* field = locate_finalizing_field();
  return field != nullptr ? field : &g_field_unknown;
}();

// Whether this thread has no thread state of its own attached.
inline bool thread_detached() {
#if PYEXT_RUNTIME_3_11
  // One current thread state for the whole runtime: the GIL holder's.
  PyThreadState* current = _PyThreadState_UncheckedGet();
  return current == nullptr || current != PyGILState_GetThisThreadState();
#elif PYEXT_RUNTIME_3_13
  return PyThreadState_GetUnchecked() == nullptr;
#else
  return _PyThreadState_UncheckedGet() == nullptr;
#endif
}

// The rare case, kept out of the releases that test it: finalisation has
// begun, or its field could not be located and the runtime is asked.
[[gnu::noinline, gnu::cold]] inline bool thread_cut_off_slow() noexcept {
  if (g_finalizing_field == &g_field_unknown) {
#if PYEXT_RUNTIME_3_13
    if (!Py_IsFinalizing()) return false;
#else
    if (!_Py_IsFinalizing()) return false;
#endif
  }
  return thread_detached();
}

}  // namespace detail

// True when this thread must not touch the runtime: it is finalising on
// another thread, and this one holds no thread state (it is being ended).
// Every reference let go asks (let_go), so the usual answer costs one load of
// the field and one comparison.
inline bool thread_cut_off() noexcept {
  if (__builtin_expect(__atomic_load_n(detail::g_finalizing_field, __ATOMIC_RELAXED) == nullptr,
                       1)) {
    return false;
  }
  return detail::thread_cut_off_slow();
}

// obj.name without raising AttributeError: 1 with a new reference in
// `*result`, 0 (nothing set) when there is no such attribute, -1 on error.
inline int lookup_attr_optional(PyObject* obj, PyObject* name, PyObject** result) {
#if PYEXT_RUNTIME_3_13
  return PyObject_GetOptionalAttr(obj, name, result);
#else
  return _PyObject_LookupAttr(obj, name, result);
#endif
}

// obj.name for a call. 1: `*method` (new reference) is a function to call
// with `obj` as its first argument, as obj.name would bind it; 0: `*method`
// is the attribute itself, or null with the error set.
inline int get_method(PyObject* obj, PyObject* name, PyObject** method) {
#if PYEXT_RUNTIME_3_13
  // The bound method's function called with its instance first is what
  // calling the bound method does.
  Ref attr = Ref::steal(PyObject_GetAttr(obj, name));
  const bool bound = attr && PyMethod_Check(attr.get()) && PyMethod_GET_SELF(attr.get()) == obj;
  *method = bound ? Py_NewRef(PyMethod_GET_FUNCTION(attr.get())) : attr.release();
  return bound ? 1 : 0;
#else
  return _PyObject_GetMethod(obj, name, method);
#endif
}

// The attribute `name` found along the type's method resolution order,
// borrowed; null (no error set) when none has it. A lookup that misses the
// runtime's method cache compares `name` with the keys of every class
// namespace on the way: a key that is not an exact text (a `str` subclass
// hashing like `name`) runs its own __eq__, caller code that may change
// anything, this type too. See type_lookup_quiet.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
  return _PyType_Lookup(type, name);
}

// The type's own namespace, borrowed. Static builtin types keep theirs for
// the life of the interpreter, outside the type object from 3.12 on.
inline PyObject* type_dict(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
  if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
    // A new reference to what the runtime keeps anyway: handed back borrowed.
    return Ref::steal(PyType_GetDict(type)).get();
  }
#endif
  return type->tp_dict;
}

// An empty dictionary ready for `room` entries.
inline PyObject* presized_dict(Py_ssize_t room) {
  return room > 0 ? _PyDict_NewPresized(room) : PyDict_New();
}

// dict[key] = item for a dict whose key's hash `hash` is known already, so
// that a key whose hash walks its items is not hashed twice.
inline int dict_set_known_hash(PyObject* dict, PyObject* key, PyObject* item, Py_hash_t hash) {
  return _PyDict_SetItem_KnownHash(dict, key, item, hash);
}

// Fetches into the cache the place of a set's (or frozenset's) table where
// an item of `hash` is looked for first, ahead of adding it. The table may
// be replaced before then: a fetch never faults, it only comes to nothing.
inline void foresee_set_place(PyObject* set, Py_hash_t hash) {
  const auto* made = reinterpret_cast<const PySetObject*>(set);
  __builtin_prefetch(
      &made->table[static_cast<std::size_t>(hash) & static_cast<std::size_t>(made->mask)],
      /*write=*/1);
}

// How many items of a set's (or frozenset's) table have the full hash
// `hash`: those on the places the runtime probes for that hash, up to the
// first free one. The runtime puts an item at the first free place of its
// hash's probe sequence, and places every item again the same way when the
// table grows, so while no item is taken out (a dummy place is passed over
// as a full one) every item of that hash is met. The sequence, the same on
// 3.11 to 3.13: the place hash & mask and the nine after it (where they are
// all in the table), then a jump of place * 5 + 1 + perturb, perturb being
// the hash shifted right five bits at each jump.
inline std::size_t set_items_of_hash(PyObject* set, Py_hash_t hash) {
  constexpr std::size_t kLinearProbes = 9;
  constexpr unsigned kPerturbShift = 5;
  const auto* made = reinterpret_cast<const PySetObject*>(set);
  const setentry* table = made->table;
  const auto mask = static_cast<std::size_t>(made->mask);
  auto perturb = static_cast<std::size_t>(hash);
  std::size_t at = perturb & mask;
  std::size_t found = 0;
  for (;;) {
    const std::size_t run = at + kLinearProbes <= mask ? kLinearProbes + 1 : 1;
    for (std::size_t k = 0; k < run; ++k) {
      const setentry& entry = table[at + k];
      if (entry.key == nullptr) return found;
      found += entry.hash == hash;
    }
    perturb >>= kPerturbShift;
    at = (at * 5 + 1 + perturb) & mask;
  }
}

// The type's current version tag, 0 when it has none: a nonzero tag is never
// given to a type again once the type changes.
inline unsigned int version_tag(PyTypeObject* type) {
#if PYEXT_RUNTIME_3_13
  return type->tp_version_tag;  // 0 when the type has none
#else
  return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

// Gives the type a version tag when it has none yet (as a cached attribute
// lookup would) and returns it; 0 when the runtime gives none.
inline unsigned int assign_version_tag(PyTypeObject* type, PyObject* any_name) {
#if PYEXT_RUNTIME_3_11
  (void)_PyType_Lookup(type, any_name);
#else
  (void)any_name;
  (void)PyUnstable_Type_AssignVersionTag(type);
#endif
  return version_tag(type);
}

// Whether the type still carries the version tag `tag` (not 0).
inline bool has_version_tag(PyTypeObject* type, unsigned int tag) {
  return tag != 0 && version_tag(type) == tag;
}

// Gives a bare instance fresh from `tp_alloc`, which nobody else has seen,
// the attribute dictionary `attrs`. False with an error set on failure.
inline bool install_instance_dict(PyObject* fresh, Ref attrs) {
#if PYEXT_RUNTIME_3_13
  // The instance starts with (empty) inline values, which attribute reads
  // keep using until the runtime's own dictionary setter retires them.
  if (Py_TYPE(fresh)->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
    return _PyObject_SetManagedDict(fresh, attrs.get()) == 0;
  }
#endif
  // Before 3.13 a fresh instance gets no inline values before its first
  // attribute store: the dictionary pointer is all there is.
  PyObject** dict = _PyObject_GetDictPtr(fresh);
  if (dict == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  Py_XSETREF(*dict, attrs.release());
  return true;
}

// The instance's attribute dictionary (borrowed) where looking attributes up
// in it beats the generic attribute read: on 3.11, made from the inline
// values if need be, as reading __dict__ does. Null (no error) when it has
// none, and on later versions, whose generic read of inline values is as
// fast and makes no dictionary.
inline PyObject* dict_for_attribute_reads(PyObject* obj) {
#if PYEXT_RUNTIME_3_11
  PyObject** dict = _PyObject_GetDictPtr(obj);
  return dict != nullptr ? *dict : nullptr;
#else
  (void)obj;
  return nullptr;
#endif
}

// The instance's attribute dictionary (borrowed) when one has been made;
// null when it has none or keeps its attributes in its inline values, whose
// names are all exact texts. Never makes one.
inline PyObject* made_dict(PyObject* obj) {
  if (Py_TYPE(obj)->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
    // The preheader before the object: the dictionary three words back, on
    // 3.11 the inline values four words back.
    auto* words = reinterpret_cast<std::uintptr_t*>(obj);
#if PYEXT_RUNTIME_3_11
    if (words[-4] != 0) return nullptr;
#elif !PYEXT_RUNTIME_3_13
    // 3.12: one word holds either, the inline values tagged in the low bit.
    if (words[-3] & 1) return nullptr;
#endif
    return reinterpret_cast<PyObject*>(words[-3]);
  }
  PyObject** dict = _PyObject_GetDictPtr(obj);  // makes nothing without inline values
  return dict != nullptr ? *dict : nullptr;
}

// The storage of the object slot at `offset` inside an instance.
inline PyObject** slot_at(PyObject* obj, Py_ssize_t offset) {
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
}

// What `slot_offset` answers for a member descriptor that the runtime itself
// would refuse to use on an instance of the class: one of a class outside the
// layout that the class extends (a caller may bind another class's member
// under any name), or one whose place lies outside the instance.
constexpr Py_ssize_t kForeignMember = -2;

// The offset in the instances of `type` of the object slot that `descr`, a
// member descriptor found in the class's namespace, reads and writes; -1 for
// any other object or a slot of another kind or read-only, kForeignMember for
// a member that does not apply to instances of `type`.
inline Py_ssize_t slot_offset(PyObject* descr, PyTypeObject* type) {
  if (Py_TYPE(descr) != &PyMemberDescr_Type) return -1;
  auto* member = reinterpret_cast<PyMemberDescrObject*>(descr);
  const PyMemberDef* def = member->d_member;
#if PY_VERSION_HEX >= 0x030C0000
  // A relative offset counts from the end of the base's layout: none of a
  // class made by type() has one.
  constexpr int kObject = Py_T_OBJECT_EX, kUnusable = Py_READONLY | Py_RELATIVE_OFFSET;
#else
  constexpr int kObject = T_OBJECT_EX, kUnusable = READONLY;
#endif
  if (def->type != kObject || (def->flags & kUnusable)) return -1;
  PyTypeObject* owner = member->d_common.d_type;
  const Py_ssize_t offset = def->offset;
  constexpr auto kHead = static_cast<Py_ssize_t>(sizeof(PyObject));
  constexpr auto kPlace = static_cast<Py_ssize_t>(sizeof(PyObject*));
  if (owner == nullptr || !PyType_IsSubtype(type, owner) || offset < kHead ||
      offset > owner->tp_basicsize - kPlace || offset > type->tp_basicsize - kPlace) {
    return kForeignMember;
  }
  return offset;
}

// True when `fn` is the builtin function `name` of the module object `owner`.
inline bool is_builtin_function(PyObject* fn, PyObject* owner, std::string_view name) {
  return PyCFunction_Check(fn) && PyCFunction_GET_SELF(fn) == owner &&
         std::string_view(reinterpret_cast<PyCFunctionObject*>(fn)->m_ml->ml_name) == name;
}

// True when the object's type is the runtime's own type whose full name is
// `name` (e.g. "re.Pattern"): a class of a caller's cannot be immutable.
inline bool is_runtime_type(PyObject* obj, std::string_view name) {
  PyTypeObject* type = Py_TYPE(obj);
  return (type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) && std::string_view(type->tp_name) == name;
}

// The type's full name as the runtime's own messages show it.
inline const char* type_name(PyTypeObject* type) { return type->tp_name; }

// PyObject_ClearWeakRefs(obj) for a type's dealloc (`list`: the object's
// list of weak references), keeping the error state it is entered with. When
// two or more references have callbacks, 3.11 and 3.12 gather them in a tuple
// first; when that tuple cannot be made they give up, leaving the references
// set (each would then give the freed object) and the MemoryError pending,
// which the call that let the object go would return beside its result. As
// 3.13 does then, the error is reported as unraisable and the references are
// cleared without their callbacks.
inline void clear_weak_refs(PyObject* obj, PyObject** list) {
  PendingError kept;
  PyObject_ClearWeakRefs(obj);
#if !PYEXT_RUNTIME_3_13
  if (*list == nullptr) return;
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  while (*list != nullptr) _PyWeakref_ClearRef(reinterpret_cast<PyWeakReference*>(*list));
#else
  (void)list;
#endif
}

// How deeply native code may recurse through Py_EnterRecursiveCall, the
// runtime's own pickler among it: on 3.11 the recursion limit as it is now;
// on 3.12 and 3.13 a fixed budget of the build, which sys.setrecursionlimit
// does not change.
inline int native_recursion_budget() {
#if PYEXT_RUNTIME_3_11
  return Py_GetRecursionLimit();
#elif PYEXT_RUNTIME_3_13
  return Py_C_RECURSION_LIMIT;
#else
  return C_RECURSION_LIMIT;
#endif
}

// ---------------------------------------------------------------------------
// The layout of attribute storage. `kKnown`: the 3.11 layout, for filling
// objects the caller has just made and nobody else has seen; false on every
// other version, where those functions find nothing and the caller takes the
// generic calls. `kKeysKnown`: the head of a dictionary's key table and the
// names a class's instances share, the same on the three versions built with
// the interpreter lock (a free-threaded build adds a lock to the head).

namespace layout {

#if PYEXT_RUNTIME_3_11
constexpr bool kKnown = true;
#else
constexpr bool kKnown = false;
#endif

#ifdef Py_GIL_DISABLED
constexpr bool kKeysKnown = false;
#else
constexpr bool kKeysKnown = true;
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

inline TextEntry* entries_of(const KeysHead* keys) {
  const char* indices = reinterpret_cast<const char*>(keys + 1);
  return reinterpret_cast<TextEntry*>(
      const_cast<char*>(indices + (std::size_t{1} << keys->log2_index_bytes)));
}

// Where `name` stands among the shared names `keys`; -1 when it is not there.
// A name may stand there as an equal text that is not the interned one (a
// store through an instance's __dict__): shared names are exact texts, so
// comparing them runs no caller code.
inline Py_ssize_t shared_index(const KeysHead* keys, PyObject* name) {
  const TextEntry* entries = entries_of(keys);
  for (Py_ssize_t i = 0; i < keys->nentries; ++i) {
    PyObject* key = entries[i].key;
    if (key == name) return i;
  }
  for (Py_ssize_t i = 0; i < keys->nentries; ++i) {
    PyObject* key = entries[i].key;
    if (key != nullptr && PyUnicode_CheckExact(key) && PyUnicode_CheckExact(name) &&
        PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(name) &&
        PyUnicode_Compare(key, name) == 0) {
      return i;
    }
  }
  return -1;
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

// Fetches into the cache the place of a dict's index table where a key of
// `hash` is looked for first, ahead of setting it (as foresee_set_place()).
inline void foresee_dict_place(PyObject* dict, Py_hash_t hash) {
  if (!kKeysKnown) return;
  const auto* keys =
      reinterpret_cast<const KeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
  const std::size_t mask = (std::size_t{1} << keys->log2_size) - 1;
  const unsigned width = keys->log2_index_bytes - keys->log2_size;
  __builtin_prefetch(reinterpret_cast<const char*>(keys + 1) +
                     ((static_cast<std::size_t>(hash) & mask) << width));
}

// How many keys of `dict` have the full hash `hash`: those its index table
// leads to from the places the runtime probes for that hash, up to the first
// empty one (a deleted key's place is passed over), as for a set
// (set_items_of_hash()): every key of that hash is met while none is taken
// out. The sequence, the same on 3.11 to 3.13: the place hash & mask, then
// place * 5 + perturb + 1, perturb shifted right five bits before each step.
// A table of text keys keeps no hashes beside them: each text keeps its own.
// A split table (an instance's attributes) is not counted: -1.
inline std::int64_t dict_keys_of_hash(PyObject* dict, Py_hash_t hash) {
  struct Entry {
    Py_hash_t hash;
    PyObject* key;
    PyObject* value;
  };
  constexpr unsigned kPerturbShift = 5;
  auto* mp = reinterpret_cast<PyDictObject*>(dict);
  const auto* keys = reinterpret_cast<const KeysHead*>(mp->ma_keys);
  if (!kKeysKnown || mp->ma_values != nullptr || keys->kind == kSharedKeys) return -1;
  const auto* indices = reinterpret_cast<const char*>(keys + 1);
  const unsigned width = keys->log2_index_bytes - keys->log2_size;  // log2 of an index's bytes
  const auto* entries =
      reinterpret_cast<const char*>(indices + (std::size_t{1} << keys->log2_index_bytes));
  const bool texts = keys->kind == kTextKeys;
  const std::size_t mask = (std::size_t{1} << keys->log2_size) - 1;
  auto perturb = static_cast<std::size_t>(hash);
  std::size_t at = perturb & mask;
  std::int64_t found = 0;
  for (;;) {
    std::int64_t index;
    switch (width) {
      case 0:
        index = reinterpret_cast<const std::int8_t*>(indices)[at];
        break;
      case 1:
        index = reinterpret_cast<const std::int16_t*>(indices)[at];
        break;
      case 2:
        index = reinterpret_cast<const std::int32_t*>(indices)[at];
        break;
      default:
        index = reinterpret_cast<const std::int64_t*>(indices)[at];
        break;
    }
    if (index == -1) return found;  // empty; -2: a deleted key's place
    if (index >= 0) {
      Py_hash_t its;
      if (texts) {
        PyObject* key = reinterpret_cast<const TextEntry*>(entries)[index].key;
        its = reinterpret_cast<PyASCIIObject*>(key)->hash;
      } else {
        its = reinterpret_cast<const Entry*>(entries)[index].hash;
      }
      found += its == hash;
    }
    perturb >>= kPerturbShift;
    at = (at * 5 + perturb + 1) & mask;
  }
}

// The attribute values of a fresh instance of a class whose instances keep
// them inline (3.11: a pointer four words before the object), null when it
// has none.
inline PyObject** inline_values(PyObject* obj) {
#if PYEXT_RUNTIME_3_11
  if (!(Py_TYPE(obj)->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return nullptr;
  return *(reinterpret_cast<PyObject***>(obj) - 4);
#else
  (void)obj;
  return nullptr;
#endif
}

// Where `name` stands among the attribute names shared by the instances of
// `type`; -1 when it is not there.
inline Py_ssize_t shared_index(PyTypeObject* type, PyObject* name) {
  if (!kKnown || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return -1;
  auto* heap_type = reinterpret_cast<PyHeapTypeObject*>(type);
  auto* keys = reinterpret_cast<KeysHead*>(heap_type->ht_cached_keys);
  if (keys == nullptr || keys->kind != kSharedKeys) return -1;
  return shared_index(keys, name);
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

#if PYEXT_RUNTIME_3_13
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
#if PYEXT_RUNTIME_3_13
                                    | Py_TPFLAGS_INLINE_VALUES
#endif
      ;
  if (!kKeysKnown || (type->tp_flags & kNeeded) != kNeeded ||
      type->tp_getattro != PyObject_GenericGetAttr ||
      type->tp_setattro != PyObject_GenericSetAttr) {
    return nullptr;
  }
#if PYEXT_RUNTIME_3_13
  if (type->tp_basicsize != sizeof(PyObject)) return nullptr;
#endif
  const auto* keys =
      reinterpret_cast<const KeysHead*>(reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
  return keys != nullptr && keys->kind == kSharedKeys ? keys : nullptr;
}

// The inline values of an instance of a class with shared names, holding at
// least `index` + 1 places; null when a dictionary holds its attributes
// instead.
inline PyObject** values_holding(PyObject* obj, Py_ssize_t index) {
#if PYEXT_RUNTIME_3_13
  auto* values = reinterpret_cast<InlineValues*>(reinterpret_cast<char*>(obj) + sizeof(PyObject));
  // A dictionary made for the instance shares the values; stores then go
  // through it.
  if (!values->valid || index >= values->capacity ||
      reinterpret_cast<PyObject**>(obj)[-3] != nullptr) {
    return nullptr;
  }
  return values->values;
#elif PYEXT_RUNTIME_3_11
  // Null once a dictionary has been made; a place for every shared name.
  (void)index;
  return inline_values(obj);
#else
  // 3.12: one word three before the object holds the dictionary or, tagged
  // in its low bit, the values, which have a place for every shared name.
  (void)index;
  const std::uintptr_t word = reinterpret_cast<std::uintptr_t*>(obj)[-3];
  return (word & 1) ? reinterpret_cast<PyObject**>(word + 1) : nullptr;
#endif
}

}  // namespace layout

// The digits of an exact int (30 bits each), read from its header.
inline std::size_t int_digits(PyObject* obj) {
#if PYEXT_RUNTIME_3_11
  const Py_ssize_t size = Py_SIZE(obj);
  return static_cast<std::size_t>(size < 0 ? -size : size);
#else
  return static_cast<std::size_t>(reinterpret_cast<PyLongObject*>(obj)->long_value.lv_tag >>
                                  _PyLong_NON_SIZE_BITS);
#endif
}

// Whether `obj` is an exact int of one digit or none (|v| < 2**30), its
// value then in `*value`: read from the digit, where asking for the value
// would first count its bits.
inline bool one_digit_int(PyObject* obj, long* value) {
  if (!PyLong_CheckExact(obj)) return false;
  auto* number = reinterpret_cast<PyLongObject*>(obj);
#if PYEXT_RUNTIME_3_11
  const Py_ssize_t size = Py_SIZE(obj);
  if (size < -1 || size > 1) return false;
  *value = static_cast<long>(size) * static_cast<long>(number->ob_digit[0]);
#else
  if (!PyUnstable_Long_IsCompact(number)) return false;
  *value = static_cast<long>(PyUnstable_Long_CompactValue(number));
#endif
  return true;
}

// The hash a text has cached, or -1 when none is cached yet.
inline Py_hash_t cached_text_hash(PyObject* text) {
  return reinterpret_cast<PyASCIIObject*>(text)->hash;
}

// Whether every key of the dictionary is an exact text, so that a lookup of
// an exact text in it compares only texts and runs no caller code.
inline bool text_keys_only(PyObject* dict) {
  if (layout::kKeysKnown) {
    // A table of either kind holds exact texts only: the first other key
    // makes the dictionary a general one.
    const auto kind =
        reinterpret_cast<layout::KeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys)->kind;
    if (kind == layout::kTextKeys || kind == layout::kSharedKeys) return true;
    if (layout::kKnown) return false;
  }
  // A general table may hold only texts after all (its other keys gone): on
  // 3.11 taken as not, on later versions looked at key by key.
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
  }
  return true;
}

// Whether every class namespace along the type's method resolution order
// holds exact-text keys only, so that looking an exact text up along it
// compares only texts and runs no caller code.
inline bool mro_text_keys_only(PyTypeObject* type) {
  PyObject* mro = type->tp_mro;
  if (mro == nullptr || !PyTuple_CheckExact(mro)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* base = PyTuple_GET_ITEM(mro, i);
    if (!PyType_Check(base)) return false;
    PyObject* ns = type_dict(reinterpret_cast<PyTypeObject*>(base));
    if (ns == nullptr || !PyDict_CheckExact(ns) || !text_keys_only(ns)) return false;
  }
  return true;
}

// type_lookup for an exact text `name` that runs no caller code: false
// (nothing looked up) when some class namespace along the type's method
// resolution order holds a key other than an exact text; else true, with
// the attribute (borrowed) or null in `*found`.
inline bool type_lookup_quiet(PyTypeObject* type, PyObject* name, PyObject** found) {
  if (!mro_text_keys_only(type)) return false;
  *found = _PyType_Lookup(type, name);
  return true;
}

// The class method that `cls.<name>` binds to `cls` when `cls` is a class of
// the metaclass `type` and the method is its own (borrowed); null (no error
// set) otherwise, and when looking `name` up could run caller code.
inline PyObject* class_method_of(PyObject* cls, PyObject* name) {
  PyObject* found = nullptr;
  if (!Py_IS_TYPE(cls, &PyType_Type) || !type_lookup_quiet(&PyType_Type, name, &found) ||
      found != nullptr || !type_lookup_quiet(reinterpret_cast<PyTypeObject*>(cls), name, &found) ||
      found == nullptr || !Py_IS_TYPE(found, &PyClassMethod_Type)) {
    return nullptr;
  }
  return found;
}

// The plain function that the class method `method` wraps (borrowed), null
// when it wraps anything else or nothing yet (made but never initialised).
// Calling it with the class first is what calling the bound class method
// does, without making the bound method.
inline PyObject* class_method_function(PyObject* method) {
  // The class method's object: its head, then what it wraps (the same on
  // the three versions).
  struct ClassMethod {
    PyObject_HEAD
    PyObject* callable;
  };
  PyObject* function = reinterpret_cast<ClassMethod*>(method)->callable;
  return function != nullptr && PyFunction_Check(function) ? function : nullptr;
}

// Whether reading obj's own attributes (for a class with no descriptor of
// their names) compares only exact texts: the attributes are kept inline, or
// in an exact dictionary whose keys are all exact texts. Then such a read
// runs no caller code.
inline bool plain_attributes(PyObject* obj) {
  PyObject* dict = made_dict(obj);
  return dict == nullptr || (PyDict_CheckExact(dict) && text_keys_only(dict));
}

}  // namespace pyext::rt
