// The packed form shared by packing, unpacking and merging, and the layout
// of the classes whose instances it holds.
//
// pack(obj, classes) writes a value graph made only of None, bool, int (64
// bits), float, str, list, tuple, dict and instances of the given classes,
// each class unchanged from how `type()` made it (no pickling hooks, generic
// attribute access), into bytes; anything else answers None and the caller
// pickles instead. Shared objects stay shared; a reference cycle is refused.
// unpack(data, classes, rebuild, error) rebuilds the graph. Instance state
// is restored as pickle restores it: the instance dict filled in order with
// interned keys, slots set by their member descriptors. A class that is no
// longer plain when loading is rebuilt by `rebuild(cls, state, slotstate)`;
// one whose slot name is bound to a member the runtime would not use on its
// instances (another class's) is refused: `pack` answers None, and loading
// an instance of it raises `error`.
// The data is checked as it is read: a damaged file raises `error`.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "class_version.hpp"
#include "handles.hpp"
#include "packed_classes.hpp"
#include "ref.hpp"

namespace sylvane_store {

using pyext::Ref;

// Interned names, made once at module start-up.
struct Names {
  PyObject* gain = nullptr;          // "Gain", summed by the merge
  PyObject* cover = nullptr;         // "Cover", likewise
  PyObject* interactions = nullptr;  // the collection's mapping slot
  PyObject* dict = nullptr;          // "__dict__"
  PyObject* slots = nullptr;         // "__slots__"
  // What a plain class must not define: the pickling hooks, and __new__.
  PyObject* hooks[7] = {};
  // What the runtime calls when an instance is compared, hashed or freed.
  PyObject* object_hooks[4] = {};
};
extern Names g_names;

constexpr char kMagic[] = "QLPACK\x00\x01";
constexpr std::size_t kMagicSize = 8;
constexpr int kMaxClasses = 16;
// Positions in the classes tuple of the collection of interactions and of
// one interaction record.
constexpr std::size_t kCollectionClass = pyext::packed::class_index("FeatureInteractions");
constexpr std::size_t kRecordClass = pyext::packed::class_index("FeatureInteraction");
constexpr int kMaxNesting = 2000;  // beyond it the caller pickles

enum Tag : std::uint8_t {
  kNone,
  kFalse,
  kTrue,
  kInt,
  kFloat,
  kStr,     // a new text, added to the text table
  kStrRef,  // a text met before
  kList,
  kTuple,
  kDict,
  kObject,  // class index, dict entries, slot entries (in slot order)
  kRef,     // an object met before
  kMemo,    // the next container may be met again: give it a memo place
};

// A class as type() makes it, so that its state can be read and restored
// without running any code of its.
struct ClassLayout {
  PyObject* cls = nullptr;  // borrowed from the caller's classes tuple, which outlives the call
  bool plain = false;
  // Plain, and comparing, hashing or freeing an instance runs none of the
  // class's own code either.
  bool inert = false;
  bool has_dict = false;
  pyext::ClassVersion version;  // the class as it was read, when plain
  // Not plain: the slot of this name is bound to a member that does not apply
  // to the class's instances; reading an instance of it is refused.
  PyObject* foreign_slot = nullptr;
  Ref slots;  // the class's __slots__ tuple, held: it keeps slot_names alive
  std::vector<PyObject*> slot_names;
  std::vector<Py_ssize_t> slot_offsets;
};

// The layouts of a call's classes, one per class.
using Layouts = pyext::Handles<ClassLayout>;

// Reads the layout of each class of `classes` (an exact tuple of at most
// kMaxClasses). False with an error set on a bad argument or a failure of
// the runtime.
bool read_layouts(PyObject* classes, Layouts& out);

// Whether every class of `layouts` is inert, and looking names up along its
// bases compares only exact texts: then reading the packed form runs no code
// but the module's own, unless the data is damaged.
bool all_inert(const Layouts& layouts);

}  // namespace sylvane_store
