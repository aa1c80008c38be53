// Unpacking: the packed form back into values, checked as it is read.
#include "unpack.hpp"

#include <Python.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "format.hpp"
#include "objects.hpp"
#include "runtime.hpp"
#include "store.hpp"

namespace sylvane_store {

Ref Unpacker::text_value(std::uint8_t tag, bool intern) {
  std::size_t at = 0;
  if (!count(at) || (tag == kStr && !claims_.fits(left(), at))) return damaged("truncated text");
  changeable_ = false;
  if (tag == kStr) {
    Ref s = Ref::steal(PyUnicode_DecodeUTF8(p_, static_cast<Py_ssize_t>(at), nullptr));
    if (!s) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return nullptr;
      PyErr_Clear();
      return damaged("invalid text");
    }
    p_ += at;
    at = texts_.size();
    if (!texts_.push(std::move(s))) return nullptr;
  } else if (at >= texts_.size()) {
    return damaged("text reference out of range");
  }
  Ref& s = texts_[at];
  // Its hash is kept once made; comparing it walks its characters.
  compare_walk_ = text_cost(static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(s.get())) *
                            PyUnicode_KIND(s.get()));
  if (intern && !PyUnicode_CHECK_INTERNED(s.get())) {
    PyObject* interned = s.release();
    PyUnicode_InternInPlace(&interned);
    s = Ref::steal(interned);
  }
  return s;
}

Ref Unpacker::value() {
  std::uint8_t tag = 0;
  if (!byte(tag)) return damaged("truncated");
  if (tag != kMemo) return tagged(tag);
  const std::size_t place = memo_.size();
  if (!memo_.grow_to(place + 1)) return nullptr;
  if (!byte(tag)) return damaged("truncated");
  if (tag != kList && tag != kTuple && tag != kDict && tag != kObject) {
    return damaged("memo place before a value that takes none");
  }
  Ref v = tagged(tag);
  if (v) memo_[place] = {v, changeable_, depth_, hash_walk_, compare_walk_};
  return v;
}

const Unpacker::MemoPlace* Unpacker::reference() {
  std::size_t at = 0;
  if (!count(at) || at >= memo_.size() || !memo_[at].obj) {
    damaged("bad object reference");
    return nullptr;
  }
  if (!claims_.may_share(memo_[at].changeable)) {
    damaged(refused::kShared);
    return nullptr;
  }
  changeable_ = memo_[at].changeable;
  depth_ = memo_[at].hash_depth;
  hash_walk_ = memo_[at].hash_walk;
  compare_walk_ = memo_[at].compare_walk;
  return &memo_[at];
}

Ref Unpacker::tagged(std::uint8_t tag) {
  changeable_ = false;
  plain();
  switch (tag) {
    case kNone:
      return Ref::borrow(Py_None);
    case kFalse:
      return Ref::borrow(Py_False);
    case kTrue:
      return Ref::borrow(Py_True);
    case kInt: {
      std::int64_t i = 0;
      if (!raw(&i, sizeof i)) return damaged("truncated number");
      // Hashing or comparing it reads its digits, as a pickled int's.
      const auto magnitude = i < 0 ? ~static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
      hash_walk_ = compare_walk_ =
          int_cost(static_cast<std::uint64_t>(std::bit_width(magnitude)) / 8);
      return Ref::steal(PyLong_FromLongLong(i));
    }
    case kFloat: {
      double d = 0.0;
      if (!raw(&d, sizeof d)) return damaged("truncated number");
      hash_walk_ = kFloatHashWalk;
      // Sums of nothing are many; one shared 0.0 (floats are immutable).
      if (zero_ && d == 0.0 && !std::signbit(d)) return zero_;
      return Ref::steal(PyFloat_FromDouble(d));
    }
    case kStr:
    case kStrRef:
      return text_value(tag);
    case kRef: {
      const MemoPlace* place = reference();
      return place ? place->obj : nullptr;
    }
    case kList:
    case kTuple:
    case kDict:
    case kObject: {
      // What was packed within the runtime's recursion limit loads whatever
      // the limit is now; the fixed bound keeps the native stack safe.
      if (!claims_.enter()) return damaged(refused::kNesting);
      Ref v = tag == kDict ? mapping() : tag == kObject ? instance() : sequence(tag == kList);
      claims_.leave();
      // A tuple is changeable through its items (sequence() tells).
      if (tag != kTuple) changeable_ = true;
      return v;
    }
    default:
      return damaged("unknown tag");
  }
}

Ref Unpacker::sequence(bool list) {
  std::size_t size = 0;
  if (!entries(size, 1)) return damaged(refused::kLength);
  const auto n = static_cast<Py_ssize_t>(size);
  Ref seq = Ref::steal(list ? PyList_New(n) : PyTuple_New(n));
  if (!seq) return nullptr;
  // Reading the items may run the collector and any finaliser; one that
  // walks the collector's objects must not meet a sequence with empty places.
  if (n > 0) PyObject_GC_UnTrack(seq.get());
  bool changeable = false;
  std::uint32_t deepest = 0;
  // Hashing a tuple hashes every item, each time; comparing it compares them.
  Cost hash_walk = 1;
  Cost compare_walk = 1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = read_item();
    if (!item) return nullptr;
    changeable = changeable || changeable_;
    deepest = std::max(deepest, depth_);
    hash_walk = add_cost(hash_walk, hash_walk_);
    compare_walk = add_cost(compare_walk, compare_walk_);
    if (list) {
      PyList_SET_ITEM(seq.get(), i, item.release());
    } else {
      PyTuple_SET_ITEM(seq.get(), i, item.release());
    }
  }
  if (n > 0) PyObject_GC_Track(seq.get());
  changeable_ = changeable;
  // Hashing a tuple hashes its items a native call deeper (bounded where it
  // is hashed); a list has no hash.
  if (list) {
    plain();
  } else {
    depth_ = deepest + 1;
    hash_walk_ = hash_walk;
    compare_walk_ = compare_walk;
  }
  return seq;
}

Ref Unpacker::key_failed() {
  // A key nested deeper than the runtime compares is the file's nesting.
  const bool deep = PyErr_ExceptionMatches(PyExc_RecursionError);
  if (!deep && !PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
  PyErr_Clear();
  return damaged(deep ? refused::kNesting : "unhashable key");
}

bool Unpacker::charge_key(PyObject* key, std::uint64_t container, Py_hash_t& hash,
                          const Work* earlier) {
  hash = -1;
  // Hashing it recurses through its tuples with no guard.
  if (depth_ > static_cast<std::uint32_t>(kMaxNesting)) {
    return static_cast<bool>(damaged(refused::kNesting));
  }
  if (!work_.hash(hash_walk_)) return static_cast<bool>(damaged(refused::kWork));
  if (!collides_at_will(key)) return true;
  hash = PyObject_Hash(key);
  if (hash == -1) return static_cast<bool>(key_failed());
  if (earlier != nullptr) work_.carry(container, hash, earlier->filed(container, hash));
  // The packed form holds no frozensets.
  const char* why = work_.file_key(container, hash, compare_walk_, /*plain=*/true, nullptr);
  // Beyond the bound through names that earlier files merged: the
  // collection's bound.
  if (why == refused::kSharing && earlier != nullptr) why = refused::kNames;
  return why == nullptr || static_cast<bool>(damaged(why));
}

Ref Unpacker::mapping() {
  std::size_t size = 0;
  if (!entries(size, 2)) return damaged(refused::kLength);
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  const std::uint64_t container = ++containers_;
  for (std::size_t i = 0; i < size; ++i) {
    Ref key = read_item();
    if (!key) return nullptr;
    Py_hash_t hash = -1;
    if (!charge_key(key.get(), container, hash)) return nullptr;
    Ref item = read_item();
    if (!item) return nullptr;
    if ((hash == -1
             ? PyDict_SetItem(dict.get(), key.get(), item.get())
             : pyext::rt::dict_set_known_hash(dict.get(), key.get(), item.get(), hash)) < 0) {
      return key_failed();
    }
  }
  plain();
  // A packed mapping came from a dict: no key twice.
  if (static_cast<std::size_t>(PyDict_GET_SIZE(dict.get())) != size) {
    return damaged("repeated key");
  }
  return dict;
}

// The name of a slot or instance attribute, interned as pickle interns it.
Ref Unpacker::name() {
  std::uint8_t tag = 0;
  if (!byte(tag)) return damaged("truncated");
  if (tag != kStr && tag != kStrRef) return damaged("attribute name expected");
  return text_value(tag, true);
}

std::ptrdiff_t Unpacker::slot_index(const ClassLayout& layout, PyObject* key,
                                    std::ptrdiff_t after) {
  // Packing writes the set slots in slot order; names are interned.
  const auto size = static_cast<std::ptrdiff_t>(layout.slot_names.size());
  for (std::ptrdiff_t k = after + 1; k < size; ++k) {
    if (layout.slot_names[static_cast<std::size_t>(k)] == key) return k;
  }
  damaged("unknown or repeated slot");
  return -1;
}

namespace {

bool set_in_dict(PyObject* obj, PyObject* key, PyObject* item) {
  Ref dict = Ref::steal(PyObject_GenericGetDict(obj, nullptr));
  return dict && PyDict_SetItem(dict.get(), key, item) == 0;
}

}  // namespace

Ref Unpacker::instance() {
  std::uint8_t cls = 0;
  if (!byte(cls)) return damaged("truncated");
  if (cls >= layouts_.size()) return damaged("unknown class");
  ClassLayout& layout = layouts_[cls];
  if (layout.foreign_slot) {
    // The runtime itself would refuse to set that slot on an instance.
    if (pause_) pause_->resume();
    PyErr_Format(
        error_, "refusing to load a %s: its slot '%U' is bound to a member of another class",
        pyext::rt::type_name(reinterpret_cast<PyTypeObject*>(layout.cls)), layout.foreign_slot);
    return nullptr;
  }
  if (!layout.plain || !layout.version.unchanged()) return rebuilt(layout);
  auto* type = reinterpret_cast<PyTypeObject*>(layout.cls);
  if (!empty_) return nullptr;
  Ref obj = Ref::steal(type->tp_new(type, empty_.get(), nullptr));
  if (!obj) return nullptr;
  std::size_t size = 0;
  if (!entries(size, 2)) return damaged(refused::kLength);
  if (size > 0 && !layout.has_dict) return damaged("attributes for an object without them");
  for (std::size_t i = 0; i < size; ++i) {
    Ref key = read_item_name();
    Ref item = key ? read_item() : nullptr;
    if (!item) return nullptr;
    // Stored straight in the instance's attributes, as pickle stores them,
    // unless the class has a data descriptor of that name; then through the
    // attribute mapping itself.
    if (!pyext::finds_data_descriptor(type, key.get())
            ? PyObject_GenericSetAttr(obj.get(), key.get(), item.get()) < 0
            : !set_in_dict(obj.get(), key.get(), item.get())) {
      return nullptr;
    }
  }
  const bool filled = slot_entries(layout, [&](std::size_t k) {
    Ref item = read_item();
    if (!item) return false;
    Py_XSETREF(*pyext::rt::slot_at(obj.get(), layout.slot_offsets[k]), item.release());
    return true;
  });
  if (!filled) return nullptr;
  plain();
  // Reading the values may have run the caller's code (a nested object's
  // __setstate__), which may have changed this class since it was made:
  // pickle gives the state to the class as it is once the state is read.
  return layout.version.unchanged() ? obj : handed_over(layout, std::move(obj));
}

// An instance filled the quiet way whose class has changed meanwhile: its
// state is taken back out of it and handed, with the instance, to the
// caller's `rebuild`, which gives it to the class the way pickle would.
Ref Unpacker::handed_over(const ClassLayout& layout, Ref obj) {
  if (pause_) pause_->resume();
  Ref state = Ref::borrow(Py_None);
  if (layout.has_dict) {
    Ref dict = Ref::steal(PyObject_GenericGetDict(obj.get(), nullptr));
    if (!dict) return nullptr;
    if (PyDict_GET_SIZE(dict.get()) > 0) {
      state = Ref::steal(PyDict_Copy(dict.get()));
      if (!state) return nullptr;
      PyDict_Clear(dict.get());  // the values live on in `state`
    }
  }
  Ref slotstate = Ref::borrow(Py_None);
  for (std::size_t k = 0; k < layout.slot_names.size(); ++k) {
    Ref item = Ref::borrow(*pyext::rt::slot_at(obj.get(), layout.slot_offsets[k]));
    if (!item) continue;
    if (slotstate.get() == Py_None) {
      slotstate = Ref::steal(PyDict_New());
      if (!slotstate) return nullptr;
    }
    if (PyDict_SetItem(slotstate.get(), layout.slot_names[k], item.get()) < 0) return nullptr;
    // Read again: the allocations above may have run a finaliser.
    Ref gone =
        Ref::steal(std::exchange(*pyext::rt::slot_at(obj.get(), layout.slot_offsets[k]), nullptr));
  }
  PyObject* args[] = {layout.cls, state.get(), slotstate.get(), obj.get()};
  return Ref::steal(PyObject_Vectorcall(rebuild_, args, 4, nullptr));
}

// An instance of a class that is not as type() made it: its state goes to
// the caller's `rebuild`, which restores it the way pickle would.
Ref Unpacker::rebuilt(ClassLayout& layout) {
  Ref states[2];
  for (Ref& state : states) {
    std::size_t size = 0;
    if (!entries(size, 2)) return damaged(refused::kLength);
    state = Ref::borrow(Py_None);
    if (size == 0) continue;
    state = Ref::steal(PyDict_New());
    if (!state) return nullptr;
    for (std::size_t i = 0; i < size; ++i) {
      Ref key = read_item_name();
      Ref item = key ? read_item() : nullptr;
      if (!item || PyDict_SetItem(state.get(), key.get(), item.get()) < 0) return nullptr;
    }
  }
  plain();
  PyObject* args[] = {layout.cls, states[0].get(), states[1].get()};
  return Ref::steal(PyObject_Vectorcall(rebuild_, args, 3, nullptr));
}

bool Unpacker::skip() {
  const char* tag_at = p_;
  std::uint8_t tag = 0;
  if (!byte(tag)) return static_cast<bool>(damaged("truncated"));
  switch (tag) {
    case kNone:
    case kFalse:
    case kTrue:
      return true;
    case kInt:
    case kFloat:
      if (end_ - p_ < 8) return static_cast<bool>(damaged("truncated number"));
      p_ += 8;
      return true;
    case kStr:
    case kStrRef:
      return static_cast<bool>(text_value(tag));
    case kRef:
      return reference() != nullptr;
    case kMemo:
    case kDict:
      p_ = tag_at;
      return static_cast<bool>(value());
    case kList:
    case kTuple:
    case kObject:
      break;
    default:
      return static_cast<bool>(damaged("unknown tag"));
  }
  const ClassLayout* layout = nullptr;
  if (tag == kObject) {
    std::uint8_t cls = 0;
    if (!byte(cls)) return static_cast<bool>(damaged("truncated"));
    if (cls >= layouts_.size()) return static_cast<bool>(damaged("unknown class"));
    layout = &layouts_[cls];
    if (!layout->plain || !layout->version.unchanged()) {
      // Made: the caller's rebuild restores it.
      p_ = tag_at;
      return static_cast<bool>(value());
    }
  }
  if (!claims_.enter()) return static_cast<bool>(damaged(refused::kNesting));
  bool ok = true;
  if (layout != nullptr) {
    ok = skip_instance(*layout);
  } else {
    std::size_t size = 0;
    ok = entries(size, 1) || static_cast<bool>(damaged(refused::kLength));
    for (std::size_t i = 0; ok && i < size; ++i) {
      ok = skip_item();
    }
  }
  claims_.leave();
  return ok;
}

bool Unpacker::skip_instance(const ClassLayout& layout) {
  std::size_t size = 0;
  if (!entries(size, 2)) return static_cast<bool>(damaged(refused::kLength));
  if (size > 0 && !layout.has_dict) {
    return static_cast<bool>(damaged("attributes for an object without them"));
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (!read_item_name() || !skip_item()) return false;
  }
  return slot_entries(layout, [this](std::size_t) { return skip_item(); });
}

namespace {

// Checks the arguments (data, classes, rebuild, error, then `unshared` at
// `unshared_at` when there are more than four), then hands an unpacker
// placed after the packed form's mark to `read`. With `may_pause`, the
// collector is held off while the reading runs only the module's own code:
// every class is inert, so no rebuild, hash, comparison or finaliser of a
// caller's runs (the many objects made form no cycles).
template <typename Read>
PyObject* with_unpacker(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t least, Py_ssize_t most,
                        const char* usage, bool may_pause, Read read) {
  if (nargs < least || nargs > most || !PyBytes_CheckExact(args[0])) {
    PyErr_SetString(PyExc_TypeError, usage);
    return nullptr;
  }
  const int unshared = nargs > 4 ? PyObject_IsTrue(args[4]) : 0;
  if (unshared < 0) return nullptr;
  Layouts layouts;
  if (!read_layouts(args[1], layouts)) return nullptr;
  // Held here: a rebuild callback may drop the caller's references.
  Ref data = Ref::borrow(args[0]);
  const char* bytes = PyBytes_AS_STRING(data.get());
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.get()));
  pyext::CollectorPause pause(may_pause && all_inert(layouts));
  Unpacker unpacker(bytes, size, layouts, args[2], args[3], unshared != 0, &pause);
  if (size < kMagicSize || std::memcmp(bytes, kMagic, kMagicSize) != 0) {
    return unpacker.damaged("not packed data").release();
  }
  unpacker.skip(kMagicSize);
  PyObject* out = read(unpacker);
  g_last_work = unpacker.work_used();
  return out;
}

}  // namespace

PyObject* unpack(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return with_unpacker(args, nargs, 4, 5,
                       "unpack(data: bytes, classes, rebuild, error, unshared=False)",
                       /*may_pause=*/true, [](Unpacker& unpacker) {
                         Ref result = unpacker.value();
                         if (result && !unpacker.at_end()) {
                           return unpacker.damaged("data after the end").release();
                         }
                         return result.release();
                       });
}

PyObject* merge_into(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return with_unpacker(
      args, nargs, 6, 7,
      "merge_into(data: bytes, classes, rebuild, error, unshared, result, names=None)",
      // The result is the caller's: its keys are compared and its values added to.
      /*may_pause=*/false, [args, nargs](Unpacker& unpacker) -> PyObject* {
        Ref result = Ref::borrow(args[5]);
        // Held: the capsule keeps the record.
        Ref names = Ref::borrow(nargs > 6 ? args[6] : Py_None);
        Work* record = nullptr;
        if (names.get() != Py_None && !(record = names_record(names.get()))) return nullptr;
        const int merged =
            unpacker.merge_into(result.get(), kCollectionClass, kRecordClass, record);
        return merged < 0 ? nullptr : PyBool_FromLong(merged);
      });
}

}  // namespace sylvane_store
