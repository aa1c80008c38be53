// Compact stored form for the tree-model module's own objects: batches of
// trees and interaction results. Private to quorlith.fenwix.
//
// pack(obj, classes) writes a value graph made only of None, bool, int (64
// bits), float, str, list, tuple, dict and instances of the given classes,
// each class unchanged from how `type()` made it (no pickling hooks, generic
// attribute access), into bytes; anything else answers None and the caller
// pickles instead. Shared objects stay shared; a reference cycle is refused.
// unpack(data, classes, rebuild, error) rebuilds the graph. Instance state
// is restored as pickle restores it: the instance dict filled in order with
// interned keys, slots set by their member descriptors. A class that is no
// longer plain when loading is rebuilt by `rebuild(cls, state, slotstate)`.
// The data is checked as it is read: a damaged file raises `error`.
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ref.hpp"
#include "runtime.hpp"

using pyext::Ref;

namespace {

// Interned names the merge looks for.
PyObject* g_gain = nullptr;
PyObject* g_cover = nullptr;
PyObject* g_interactions = nullptr;

constexpr char kMagic[] = "QLPACK\x00\x01";
constexpr std::size_t kMagicSize = 8;
constexpr int kMaxClasses = 16;
// Positions in the classes tuple of the collection of interactions and of
// one interaction record.
constexpr std::size_t kCollectionClass = 2;
constexpr std::size_t kRecordClass = 3;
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
  kObject,  // class index, dict entries, slot entries
  kRef,     // an object met before
  kMemo,    // the next container may be met again: give it a memo place
};

// ---------------------------------------------------------------------------
// Classes as type() makes them, so that their state can be read and restored
// without running any code of theirs.

const char* const kHooks[] = {"__reduce_ex__", "__reduce__",         "__getstate__",
                              "__setstate__",  "__getnewargs_ex__", "__getnewargs__",
                              "__new__"};

struct ClassLayout {
  PyObject* cls = nullptr;  // borrowed from the caller's tuple
  bool plain = false;
  bool has_dict = false;
  std::vector<PyObject*> slot_names;  // borrowed from the class's __slots__
  std::vector<Py_ssize_t> slot_offsets;
};

// False with an error set only on a failure of the runtime.
bool read_layout(PyObject* cls, ClassLayout& out) {
  out.cls = cls;
  out.plain = false;
  if (Py_TYPE(cls) != &PyType_Type) return true;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  if (type->tp_base != &PyBaseObject_Type || PyTuple_GET_SIZE(type->tp_bases) != 1 ||
      type->tp_new != PyBaseObject_Type.tp_new || type->tp_getattro != PyObject_GenericGetAttr ||
      type->tp_setattro != PyObject_GenericSetAttr) {
    return true;
  }
  PyObject* ns = pyext::rt::type_dict(type);
  for (const char* hook : kHooks) {
    PyObject* found = PyDict_GetItemString(ns, hook);
    if (found) return true;
  }
  if (PyObject* dict_attr = PyDict_GetItemString(ns, "__dict__")) {
    if (Py_TYPE(dict_attr) != &PyGetSetDescr_Type) return true;
  }
  out.has_dict = type->tp_dictoffset != 0;
  out.slot_names.clear();
  out.slot_offsets.clear();
  if (PyObject* slots = PyDict_GetItemString(ns, "__slots__")) {
    if (!PyTuple_CheckExact(slots)) return true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(slots); ++i) {
      PyObject* name = PyTuple_GET_ITEM(slots, i);
      if (!PyUnicode_CheckExact(name)) return true;
      if (PyUnicode_CompareWithASCIIString(name, "__dict__") == 0 ||
          PyUnicode_CompareWithASCIIString(name, "__weakref__") == 0) {
        continue;
      }
      PyObject* member = PyDict_GetItemWithError(ns, name);
      if (!member) {
        if (PyErr_Occurred()) return false;
        return true;
      }
      const Py_ssize_t offset = pyext::rt::slot_offset(member);
      if (offset < 0) return true;
      out.slot_names.push_back(name);
      out.slot_offsets.push_back(offset);
    }
  }
  out.plain = true;
  return true;
}

bool read_layouts(PyObject* classes, std::vector<ClassLayout>& out) {
  if (!PyTuple_CheckExact(classes) || PyTuple_GET_SIZE(classes) > kMaxClasses) {
    PyErr_SetString(PyExc_TypeError, "classes must be a tuple of at most 16 classes");
    return false;
  }
  out.resize(static_cast<std::size_t>(PyTuple_GET_SIZE(classes)));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(classes); ++i) {
    if (!read_layout(PyTuple_GET_ITEM(classes, i), out[static_cast<std::size_t>(i)])) return false;
  }
  return true;
}

PyObject** slot_at(PyObject* obj, Py_ssize_t offset) {
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
}

// Object identities seen while packing: open addressing on the address.
class IdentityMap {
 public:
  IdentityMap() : keys_(1024, nullptr), values_(1024, 0) {}

  // The value stored for `key`, or -1.
  std::int64_t find(PyObject* key) const {
    for (std::size_t i = probe(key);; i = (i + 1) & (keys_.size() - 1)) {
      if (keys_[i] == key) return values_[i];
      if (keys_[i] == nullptr) return -1;
    }
  }

  void put(PyObject* key, std::uint32_t value) {
    if ((count_ + 1) * 2 > keys_.size()) grow();
    std::size_t i = probe(key);
    while (keys_[i] != nullptr && keys_[i] != key) i = (i + 1) & (keys_.size() - 1);
    if (keys_[i] == nullptr) ++count_;
    keys_[i] = key;
    values_[i] = value;
  }

 private:
  std::size_t probe(PyObject* key) const {
    auto h = reinterpret_cast<std::uintptr_t>(key) >> 4;
    h *= 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(h >> 20) & (keys_.size() - 1);
  }

  void grow() {
    std::vector<PyObject*> keys(keys_.size() * 2, nullptr);
    std::vector<std::uint32_t> values(keys.size(), 0);
    keys.swap(keys_);
    values.swap(values_);
    count_ = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != nullptr) put(keys[i], values[i]);
    }
  }

  std::vector<PyObject*> keys_;
  std::vector<std::uint32_t> values_;
  std::size_t count_ = 0;
};

// ---------------------------------------------------------------------------
// Packing. Every step answers Ok, NotPlain (the caller pickles instead) or
// Error (the runtime failed; the error is set).

enum class Step { Ok, NotPlain, Error };

constexpr std::uint32_t kInProgress = 0x80000000u;

class Packer {
 public:
  explicit Packer(std::vector<ClassLayout>& layouts) : layouts_(layouts) {
    out_.append(kMagic, kMagicSize);
  }

  Step value(PyObject* v);
  std::string& bytes() { return out_; }

 private:
  void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void count(std::uint64_t c) {
    while (c >= 0x80) {
      byte(static_cast<std::uint8_t>(c | 0x80));
      c >>= 7;
    }
    byte(static_cast<std::uint8_t>(c));
  }
  void raw(const void* p, std::size_t size) { out_.append(static_cast<const char*>(p), size); }

  Step text(PyObject* s);
  // Memo bookkeeping for a container: Ok to write it, NotPlain for a cycle,
  // or `written` set when a reference to the earlier one was written.
  Step enter(PyObject* v, bool& written, std::uint32_t& place);
  void leave(PyObject* v, std::uint32_t place) {
    if (place != kInProgress) memo_.put(v, place);
  }
  Step container(PyObject* v);
  Step instance(PyObject* v, std::size_t cls);

  std::vector<ClassLayout>& layouts_;
  std::string out_;
  IdentityMap texts_;
  IdentityMap memo_;  // place, with kInProgress set while the object is written
  std::uint32_t text_count_ = 0;
  std::uint32_t memo_count_ = 0;
  int nesting_ = 0;
};

Step Packer::text(PyObject* s) {
  const std::int64_t known = texts_.find(s);
  if (known >= 0) {
    byte(kStrRef);
    count(static_cast<std::uint64_t>(known));
    return Step::Ok;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s, &size);
  if (!utf8) {
    // Lone surrogates have no UTF-8 form.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return Step::Error;
    PyErr_Clear();
    return Step::NotPlain;
  }
  byte(kStr);
  count(static_cast<std::uint64_t>(size));
  raw(utf8, static_cast<std::size_t>(size));
  texts_.put(s, text_count_++);
  return Step::Ok;
}

Step Packer::enter(PyObject* v, bool& written, std::uint32_t& place) {
  written = false;
  place = kInProgress;
  // An object held only by the one container being written cannot be met
  // again, so it needs no memo place.
  if (Py_REFCNT(v) == 1) return Step::Ok;
  const std::int64_t known = memo_.find(v);
  if (known >= 0) {
    if (known & kInProgress) return Step::NotPlain;  // a cycle
    byte(kRef);
    count(static_cast<std::uint64_t>(known));
    written = true;
    return Step::Ok;
  }
  place = memo_count_++;
  memo_.put(v, place | kInProgress);
  byte(kMemo);
  return Step::Ok;
}

Step Packer::value(PyObject* v) {
  if (v == Py_None) {
    byte(kNone);
    return Step::Ok;
  }
  if (v == Py_True || v == Py_False) {
    byte(v == Py_True ? kTrue : kFalse);
    return Step::Ok;
  }
  PyTypeObject* type = Py_TYPE(v);
  if (type == &PyFloat_Type) {
    const double d = PyFloat_AS_DOUBLE(v);
    byte(kFloat);
    raw(&d, sizeof d);
    return Step::Ok;
  }
  if (type == &PyLong_Type) {
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow != 0) return Step::NotPlain;
    if (i == -1 && PyErr_Occurred()) return Step::Error;
    const std::int64_t wide = i;
    byte(kInt);
    raw(&wide, sizeof wide);
    return Step::Ok;
  }
  if (type == &PyUnicode_Type) return text(v);
  // Deeper than the runtime allows, pickling gives the runtime's own error.
  if (nesting_ >= kMaxNesting) return Step::NotPlain;
  if (Py_EnterRecursiveCall(" while packing an object")) {
    if (!PyErr_ExceptionMatches(PyExc_RecursionError)) return Step::Error;
    PyErr_Clear();
    return Step::NotPlain;
  }
  ++nesting_;
  const Step done = container(v);
  --nesting_;
  Py_LeaveRecursiveCall();
  return done;
}

Step Packer::container(PyObject* v) {
  PyTypeObject* type = Py_TYPE(v);
  std::size_t cls = 0;
  if (type != &PyList_Type && type != &PyTuple_Type && type != &PyDict_Type) {
    while (cls < layouts_.size() && layouts_[cls].cls != reinterpret_cast<PyObject*>(type)) ++cls;
    if (cls == layouts_.size() || !layouts_[cls].plain) return Step::NotPlain;
  }
  bool written = false;
  std::uint32_t place = 0;
  Step step = enter(v, written, place);
  if (step != Step::Ok || written) return step;
  if (type == &PyList_Type || type == &PyTuple_Type) {
    const bool list = type == &PyList_Type;
    const Py_ssize_t size = list ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
    byte(list ? kList : kTuple);
    count(static_cast<std::uint64_t>(size));
    // Nothing written here runs code, so the list keeps its length.
    for (Py_ssize_t i = 0; i < size; ++i) {
      step = value(list ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i));
      if (step != Step::Ok) return step;
    }
  } else if (type == &PyDict_Type) {
    byte(kDict);
    count(static_cast<std::uint64_t>(PyDict_GET_SIZE(v)));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(v, &pos, &key, &item)) {
      if ((step = value(key)) != Step::Ok || (step = value(item)) != Step::Ok) return step;
    }
  } else {
    step = instance(v, cls);
    if (step != Step::Ok) return step;
  }
  leave(v, place);
  return Step::Ok;
}

Step Packer::instance(PyObject* v, std::size_t cls) {
  const ClassLayout& layout = layouts_[cls];
  byte(kObject);
  byte(static_cast<std::uint8_t>(cls));
  Ref dict;
  if (layout.has_dict) {
    dict = Ref::steal(PyObject_GenericGetDict(v, nullptr));
    if (!dict) return Step::Error;
    if (!PyDict_CheckExact(dict.get())) return Step::NotPlain;
  }
  const Py_ssize_t entries = dict ? PyDict_GET_SIZE(dict.get()) : 0;
  count(static_cast<std::uint64_t>(entries));
  if (entries > 0) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(dict.get(), &pos, &key, &item)) {
      if (!PyUnicode_CheckExact(key)) return Step::NotPlain;
      Step step = text(key);
      if (step == Step::Ok) step = value(item);
      if (step != Step::Ok) return step;
    }
  }
  std::size_t filled = 0;
  for (Py_ssize_t offset : layout.slot_offsets) filled += *slot_at(v, offset) != nullptr;
  count(filled);
  for (std::size_t i = 0; i < layout.slot_offsets.size(); ++i) {
    PyObject* item = *slot_at(v, layout.slot_offsets[i]);
    if (!item) continue;  // an unset slot is left out, as pickle leaves it out
    Step step = text(layout.slot_names[i]);
    if (step == Step::Ok) step = value(item);
    if (step != Step::Ok) return step;
  }
  return Step::Ok;
}

// ---------------------------------------------------------------------------
// Unpacking.

class Unpacker {
 public:
  Unpacker(const char* data, std::size_t size, std::vector<ClassLayout>& layouts,
           PyObject* rebuild, PyObject* error, PyObject* empty)
      : p_(data),
        end_(data + size),
        layouts_(layouts),
        rebuild_(rebuild),
        error_(error),
        empty_(empty) {}

  void skip(std::size_t size) { p_ += size; }

  Ref value();
  // Merges the packed one-element list of a collection of interactions into
  // `result`, as result.merge(element) would: 1 merged, 0 the data has
  // another shape (nothing read or changed), -1 failed.
  int merge_into(PyObject* result, std::size_t collection_cls, std::size_t record_cls);
  bool at_end() const { return p_ == end_; }
  Ref damaged(const char* why) {
    PyErr_Format(error_, "damaged object file: %s", why);
    return nullptr;
  }

 private:
  bool byte(std::uint8_t& out) {
    if (p_ == end_) return false;
    out = static_cast<std::uint8_t>(*p_++);
    return true;
  }
  // A count of elements that follow is no larger than the bytes left, since
  // every element takes at least one; an index is checked by its user.
  bool count(std::size_t& out, bool elements = true) {
    std::uint64_t c = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      std::uint8_t b = 0;
      if (!byte(b)) return false;
      c |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) {
        if (elements && c > static_cast<std::uint64_t>(end_ - p_)) return false;
        out = static_cast<std::size_t>(c);
        return true;
      }
    }
    return false;
  }
  bool raw(void* out, std::size_t size) {
    if (static_cast<std::size_t>(end_ - p_) < size) return false;
    std::memcpy(out, p_, size);
    p_ += size;
    return true;
  }

  Ref text_value(std::uint8_t tag, bool intern = false);
  Ref name();
  Ref tagged(std::uint8_t tag);
  Ref sequence(bool list);
  Ref mapping();
  Ref instance();
  bool skip();
  bool skip_entries();
  bool merged_record(PyObject* target, const ClassLayout& layout);
  Ref rebuilt(ClassLayout& layout);

  const char* p_;
  const char* end_;
  std::vector<ClassLayout>& layouts_;
  PyObject* rebuild_;
  PyObject* error_;
  PyObject* empty_;  // the empty tuple
  Ref zero_ = Ref::steal(PyFloat_FromDouble(0.0));
  std::vector<Ref> texts_;
  std::vector<Ref> memo_;  // null while the object is being read
  int nesting_ = 0;
};

Ref Unpacker::text_value(std::uint8_t tag, bool intern) {
  std::size_t at = 0;
  if (!count(at, tag == kStr)) return damaged("truncated text");
  if (tag == kStr) {
    Ref s = Ref::steal(PyUnicode_DecodeUTF8(p_, static_cast<Py_ssize_t>(at), nullptr));
    if (!s) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return nullptr;
      PyErr_Clear();
      return damaged("invalid text");
    }
    p_ += at;
    at = texts_.size();
    texts_.push_back(std::move(s));
  } else if (at >= texts_.size()) {
    return damaged("text reference out of range");
  }
  Ref& s = texts_[at];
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
  memo_.emplace_back();
  if (!byte(tag)) return damaged("truncated");
  if (tag != kList && tag != kTuple && tag != kDict && tag != kObject) {
    return damaged("memo place before a value that takes none");
  }
  Ref v = tagged(tag);
  if (v) memo_[place] = v;
  return v;
}

Ref Unpacker::tagged(std::uint8_t tag) {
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
      return Ref::steal(PyLong_FromLongLong(i));
    }
    case kFloat: {
      double d = 0.0;
      if (!raw(&d, sizeof d)) return damaged("truncated number");
      // Sums of nothing are many; one shared 0.0 (floats are immutable).
      if (zero_ && d == 0.0 && !std::signbit(d)) return zero_;
      return Ref::steal(PyFloat_FromDouble(d));
    }
    case kStr:
    case kStrRef:
      return text_value(tag);
    case kRef: {
      std::size_t at = 0;
      if (!count(at, false) || at >= memo_.size() || !memo_[at]) {
        return damaged("bad object reference");
      }
      return memo_[at];
    }
    case kList:
    case kTuple:
    case kDict:
    case kObject: {
      // What was packed within the runtime's recursion limit loads whatever
      // the limit is now; the fixed bound keeps the native stack safe.
      if (nesting_ >= kMaxNesting) return damaged("nested too deeply");
      ++nesting_;
      Ref v = tag == kDict ? mapping() : tag == kObject ? instance() : sequence(tag == kList);
      --nesting_;
      return v;
    }
    default:
      return damaged("unknown tag");
  }
}

Ref Unpacker::sequence(bool list) {
  std::size_t size = 0;
  if (!count(size)) return damaged("bad length");
  const auto n = static_cast<Py_ssize_t>(size);
  Ref seq = Ref::steal(list ? PyList_New(n) : PyTuple_New(n));
  if (!seq) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = value();
    if (!item) return nullptr;
    if (list) {
      PyList_SET_ITEM(seq.get(), i, item.release());
    } else {
      PyTuple_SET_ITEM(seq.get(), i, item.release());
    }
  }
  return seq;
}

Ref Unpacker::mapping() {
  std::size_t size = 0;
  if (!count(size)) return damaged("bad length");
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (std::size_t i = 0; i < size; ++i) {
    Ref key = value();
    if (!key) return nullptr;
    Ref item = value();
    if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return nullptr;
  }
  return dict;
}

bool set_in_dict(PyObject* obj, PyObject* key, PyObject* item) {
  Ref dict = Ref::steal(PyObject_GenericGetDict(obj, nullptr));
  return dict && PyDict_SetItem(dict.get(), key, item) == 0;
}

// The name of a slot or instance attribute, interned as pickle interns it.
Ref Unpacker::name() {
  std::uint8_t tag = 0;
  if (!byte(tag)) return damaged("truncated");
  if (tag != kStr && tag != kStrRef) return damaged("attribute name expected");
  return text_value(tag, true);
}

Ref Unpacker::instance() {
  std::uint8_t cls = 0;
  if (!byte(cls)) return damaged("truncated");
  if (cls >= layouts_.size()) return damaged("unknown class");
  ClassLayout& layout = layouts_[cls];
  if (!layout.plain) return rebuilt(layout);
  auto* type = reinterpret_cast<PyTypeObject*>(layout.cls);
  Ref obj = Ref::steal(type->tp_new(type, empty_, nullptr));
  if (!obj) return nullptr;
  // Nothing else can reach the new object before it is complete: the data
  // holds no cycles, and filling it runs no code of the class's.
  std::size_t entries = 0;
  if (!count(entries)) return damaged("bad length");
  if (entries > 0 && !layout.has_dict) return damaged("attributes for an object without them");
  for (std::size_t i = 0; i < entries; ++i) {
    Ref key = name();
    Ref item = key ? value() : nullptr;
    if (!item) return nullptr;
    // Stored straight in the instance's attributes, as pickle stores them,
    // unless the class has a data descriptor of that name; then through the
    // attribute mapping itself.
    PyObject* meta = pyext::rt::type_lookup(type, key.get());
    const bool direct = meta == nullptr || Py_TYPE(meta)->tp_descr_set == nullptr;
    if (direct ? PyObject_GenericSetAttr(obj.get(), key.get(), item.get()) < 0
               : !set_in_dict(obj.get(), key.get(), item.get())) {
      return nullptr;
    }
  }
  if (!count(entries)) return damaged("bad length");
  for (std::size_t i = 0; i < entries; ++i) {
    Ref key = name();
    Ref item = key ? value() : nullptr;
    if (!item) return nullptr;
    std::size_t k = 0;
    while (k < layout.slot_names.size() && layout.slot_names[k] != key.get()) ++k;
    if (k == layout.slot_names.size()) {
      // Not one of the class's own slots (as interned): as pickle would.
      if (PyObject_SetAttr(obj.get(), key.get(), item.get()) < 0) return nullptr;
      continue;
    }
    Py_XSETREF(*slot_at(obj.get(), layout.slot_offsets[k]), item.release());
  }
  return obj;
}

// An instance of a class that is not as type() made it: its state goes to
// the caller's `rebuild`, which restores it the way pickle would.
Ref Unpacker::rebuilt(ClassLayout& layout) {
  Ref states[2];
  for (Ref& state : states) {
    std::size_t entries = 0;
    if (!count(entries)) return damaged("bad length");
    state = Ref::borrow(Py_None);
    if (entries == 0) continue;
    state = Ref::steal(PyDict_New());
    if (!state) return nullptr;
    for (std::size_t i = 0; i < entries; ++i) {
      Ref key = name();
      Ref item = key ? value() : nullptr;
      if (!item || PyDict_SetItem(state.get(), key.get(), item.get()) < 0) return nullptr;
    }
  }
  PyObject* args[] = {layout.cls, states[0].get(), states[1].get()};
  return Ref::steal(PyObject_Vectorcall(rebuild_, args, 3, nullptr));
}

// Reads past one value, making only what later data may refer to: texts,
// and objects given a memo place.
bool Unpacker::skip() {
  std::uint8_t tag = 0;
  if (!byte(tag)) return static_cast<bool>(damaged("truncated"));
  std::size_t size = 0;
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
      if (!count(size, false) || size >= memo_.size() || !memo_[size]) {
        return static_cast<bool>(damaged("bad object reference"));
      }
      return true;
    case kMemo:
      --p_;
      return static_cast<bool>(value());
    case kList:
    case kTuple:
    case kDict:
    case kObject:
      break;
    default:
      return static_cast<bool>(damaged("unknown tag"));
  }
  if (nesting_ >= kMaxNesting) return static_cast<bool>(damaged("nested too deeply"));
  ++nesting_;
  bool ok = true;
  if (tag == kObject) {
    std::uint8_t cls = 0;
    ok = byte(cls) && cls < layouts_.size();
    if (!ok) damaged("unknown class");
    ok = ok && skip_entries() && skip_entries();
  } else {
    ok = count(size);
    if (!ok) damaged("bad length");
    const std::size_t items = tag == kDict ? 2 * size : size;
    for (std::size_t i = 0; ok && i < items; ++i) ok = skip();
  }
  --nesting_;
  return ok;
}

bool Unpacker::skip_entries() {
  std::size_t entries = 0;
  if (!count(entries)) return static_cast<bool>(damaged("bad length"));
  for (std::size_t i = 0; i < entries; ++i) {
    if (!name() || !skip()) return false;
  }
  return true;
}

// this.<name> += other.<name>, straight in the slots when both hold floats.
bool add_sum(PyObject* target, const ClassLayout& layout, PyObject* name, PyObject* theirs) {
  auto offset = layout.slot_offsets.end();
  if (Py_TYPE(target) == reinterpret_cast<PyTypeObject*>(layout.cls)) {
    for (std::size_t k = 0; k < layout.slot_names.size(); ++k) {
      if (layout.slot_names[k] == name) offset = layout.slot_offsets.begin() + k;
    }
  }
  if (offset != layout.slot_offsets.end()) {
    PyObject** slot = slot_at(target, *offset);
    if (*slot && PyFloat_CheckExact(*slot) && PyFloat_CheckExact(theirs)) {
      PyObject* sum = PyFloat_FromDouble(PyFloat_AS_DOUBLE(*slot) + PyFloat_AS_DOUBLE(theirs));
      if (!sum) return false;
      Py_SETREF(*slot, sum);
      return true;
    }
  }
  Ref mine = Ref::steal(PyObject_GetAttr(target, name));
  Ref sum = mine ? Ref::steal(PyNumber_InPlaceAdd(mine.get(), theirs)) : nullptr;
  return sum && PyObject_SetAttr(target, name, sum.get()) == 0;
}

// Reads a record whose name the result holds already, adding its Gain and
// then its Cover to `target`; its other values are dropped unmade.
bool Unpacker::merged_record(PyObject* target, const ClassLayout& layout) {
  std::size_t entries = 0;
  if (!count(entries)) return static_cast<bool>(damaged("bad length"));
  if (entries != 0) return static_cast<bool>(damaged("attributes for an object without them"));
  if (!count(entries)) return static_cast<bool>(damaged("bad length"));
  Ref gain;
  Ref cover;
  for (std::size_t i = 0; i < entries; ++i) {
    Ref key = name();
    if (!key) return false;
    if (key.get() == g_gain || key.get() == g_cover) {
      Ref item = value();
      if (!item) return false;
      (key.get() == g_gain ? gain : cover) = std::move(item);
    } else if (!skip()) {
      return false;
    }
  }
  for (auto [attr, theirs] : {std::pair{g_gain, &gain}, std::pair{g_cover, &cover}}) {
    if (!*theirs) {
      PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                   reinterpret_cast<PyTypeObject*>(layout.cls)->tp_name, attr);
      return false;
    }
    if (!add_sum(target, layout, attr, theirs->get())) return false;
  }
  return true;
}

int Unpacker::merge_into(PyObject* result, std::size_t collection_cls, std::size_t record_cls) {
  if (collection_cls >= layouts_.size() || record_cls >= layouts_.size()) return 0;
  const ClassLayout& collection = layouts_[collection_cls];
  const ClassLayout& record = layouts_[record_cls];
  if (!collection.plain || !record.plain ||
      Py_TYPE(result) != reinterpret_cast<PyTypeObject*>(collection.cls)) {
    return 0;
  }
  std::size_t mapping_slot = 0;
  while (mapping_slot < collection.slot_names.size() &&
         collection.slot_names[mapping_slot] != g_interactions) {
    ++mapping_slot;
  }
  if (mapping_slot == collection.slot_names.size()) return 0;
  // The shape: [memo] list of 1, [memo] collection object, no attributes,
  // its slots with `interactions` last, a [memo] dict.
  const char* start = p_;
  auto another_shape = [&]() {
    p_ = start;
    return 0;
  };
  auto tag_is = [&](std::uint8_t expected) {
    if (p_ != end_ && static_cast<std::uint8_t>(*p_) == kMemo) {
      ++p_;
      memo_.emplace_back();  // never referred to: that would be a cycle
    }
    if (p_ == end_ || static_cast<std::uint8_t>(*p_) != expected) return false;
    ++p_;
    return true;
  };
  std::size_t size = 0;
  std::uint8_t cls = 0;
  if (!tag_is(kList) || !count(size) || size != 1 || !tag_is(kObject) || !byte(cls) ||
      cls != collection_cls || !count(size) || size != 0 || !count(size)) {
    return another_shape();
  }
  for (std::size_t i = 0; i < size; ++i) {
    Ref key = name();
    if (!key) return -1;
    if (key.get() == collection.slot_names[mapping_slot]) {
      if (i + 1 != size || !tag_is(kDict)) return another_shape();
      break;
    }
    if (!skip()) return -1;
    if (i + 1 == size) return another_shape();
  }
  if (!count(size)) {
    damaged("bad length");
    return -1;
  }
  PyObject** mapping = slot_at(result, collection.slot_offsets[mapping_slot]);
  for (std::size_t i = 0; i < size; ++i) {
    Ref key = value();
    if (!key) return -1;
    Ref mine = Ref::borrow(*mapping);
    if (!mine || !PyDict_CheckExact(mine.get())) {
      PyErr_SetString(PyExc_TypeError, "the result's interactions are not a mapping");
      return -1;
    }
    PyObject* found = PyDict_GetItemWithError(mine.get(), key.get());
    if (!found && PyErr_Occurred()) return -1;
    Ref target = Ref::borrow(found);
    // A record that nothing else refers to need not be made to be merged.
    const bool unshared = end_ - p_ >= 2 && static_cast<std::uint8_t>(p_[0]) == kObject &&
                          static_cast<std::uint8_t>(p_[1]) == record_cls && !record.has_dict;
    if (target && unshared) {
      p_ += 2;
      if (!merged_record(target.get(), record)) return -1;
      continue;
    }
    Ref fi = value();
    if (!fi) return -1;
    if (!target) {
      if (PyDict_SetItem(mine.get(), key.get(), fi.get()) < 0) return -1;
      continue;
    }
    for (PyObject* attr : {g_gain, g_cover}) {
      Ref theirs = Ref::steal(PyObject_GetAttr(fi.get(), attr));
      if (!theirs || !add_sum(target.get(), record, attr, theirs.get())) return -1;
    }
  }
  if (!at_end()) {
    damaged("data after the end");
    return -1;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// The module.

PyObject* pack(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "pack(obj, classes)");
    return nullptr;
  }
  std::vector<ClassLayout> layouts;
  if (!read_layouts(args[1], layouts)) return nullptr;
  Packer packer(layouts);
  const Step step = packer.value(args[0]);
  if (step == Step::Error) return nullptr;
  if (step == Step::NotPlain) Py_RETURN_NONE;
  const std::string& bytes = packer.bytes();
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

// Checks the arguments (data, classes, rebuild, error, and `extra` more),
// then hands an unpacker placed after the packed form's mark to `read`.
template <typename Read>
PyObject* with_unpacker(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t extra,
                        const char* usage, Read read) {
  if (nargs != 4 + extra || !PyBytes_CheckExact(args[0])) {
    PyErr_SetString(PyExc_TypeError, usage);
    return nullptr;
  }
  std::vector<ClassLayout> layouts;
  if (!read_layouts(args[1], layouts)) return nullptr;
  // Held here: a rebuild callback may drop the caller's references.
  Ref data = Ref::borrow(args[0]);
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!empty) return nullptr;
  const char* bytes = PyBytes_AS_STRING(data.get());
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.get()));
  Unpacker unpacker(bytes, size, layouts, args[2], args[3], empty.get());
  if (size < kMagicSize || std::memcmp(bytes, kMagic, kMagicSize) != 0) {
    return unpacker.damaged("not packed data").release();
  }
  unpacker.skip(kMagicSize);
  return read(unpacker);
}

PyObject* unpack(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return with_unpacker(args, nargs, 0, "unpack(data: bytes, classes, rebuild, error)",
                       [](Unpacker& unpacker) {
                         Ref result = unpacker.value();
                         if (result && !unpacker.at_end()) {
                           return unpacker.damaged("data after the end").release();
                         }
                         return result.release();
                       });
}

PyObject* merge_into(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  Ref result = Ref::borrow(nargs == 5 ? args[4] : nullptr);
  return with_unpacker(
      args, nargs, 1, "merge_into(data: bytes, classes, rebuild, error, result)",
      [&result](Unpacker& unpacker) -> PyObject* {
        const int merged = unpacker.merge_into(result.get(), kCollectionClass, kRecordClass);
        return merged < 0 ? nullptr : PyBool_FromLong(merged);
      });
}

PyMethodDef g_methods[] = {
    {"pack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pack)), METH_FASTCALL,
     "pack(obj, classes) -> bytes, or None when obj is not made of plain values"},
    {"unpack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unpack)),
     METH_FASTCALL, "unpack(data, classes, rebuild, error) -> the packed object"},
    {"merge_into", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(merge_into)),
     METH_FASTCALL,
     "merge_into(data, classes, rebuild, error, result) -> True when data held a one-element\n"
     "list of a collection of interactions (classes[2]) and it was merged into result as\n"
     "result.merge(element) would; False, with nothing read or changed, otherwise"},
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

PyMODINIT_FUNC PyInit__sylvane_store() {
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
