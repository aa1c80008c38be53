// Packing: a value graph of plain values and plain instances into bytes.
//
// Packing runs no code of the caller's classes, but making an instance's
// attribute dict allocates, and with it the cycle collector may run any
// finaliser, which may change or drop anything not held here. So every
// object being written is held: the items of each container are taken into
// a snapshot of owning handles before the first of them is written, and
// every text and shared object that a later reference may point back to
// stays held until the end, so that no new object can take its address.
#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "format.hpp"
#include "runtime.hpp"
#include "store.hpp"

namespace sylvane_store {
namespace {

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

// Every step answers Ok, NotPlain (the caller pickles instead) or Error (the
// runtime failed; the error is set).
enum class Step { Ok, NotPlain, Error };

constexpr std::uint32_t kInProgress = 0x80000000u;

class Packer {
 public:
  explicit Packer(std::vector<ClassLayout>& layouts) : layouts_(layouts) {
    out_.append(kMagic, kMagicSize);
  }

  Step top(PyObject* v) {
    snapshot_.push_back(Ref::borrow(v));
    return value(v);
  }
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

  // Every value handed to value() is held by one handle in snapshot_.
  Step value(PyObject* v);
  Step text(PyObject* s);
  // Memo bookkeeping for a container: Ok to write it, NotPlain for a cycle,
  // or `written` set when a reference to the earlier one was written.
  Step enter(PyObject* v, bool& written, std::uint32_t& place);
  void leave(PyObject* v, std::uint32_t place) {
    if (place != kInProgress) memo_.put(v, place);
  }
  Step container(PyObject* v);
  Step instance(PyObject* v, std::size_t cls);
  // Writes the values snapshot_[from, to) in order.
  Step write_snapshot(std::size_t from, std::size_t to);

  std::vector<ClassLayout>& layouts_;
  std::string out_;
  IdentityMap texts_;
  IdentityMap memo_;  // place, with kInProgress set while the object is written
  std::vector<Ref> met_;  // texts and memoised objects: their addresses stay theirs
  std::vector<Ref> snapshot_;  // a stack of the items of the containers being written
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
  met_.push_back(Ref::borrow(s));
  return Step::Ok;
}

Step Packer::enter(PyObject* v, bool& written, std::uint32_t& place) {
  written = false;
  place = kInProgress;
  // An object held only by the one container being written (and by the
  // snapshot) cannot be met again, so it needs no memo place.
  if (Py_REFCNT(v) == 2) return Step::Ok;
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
  met_.push_back(Ref::borrow(v));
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

Step Packer::write_snapshot(std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const Step step = value(snapshot_[i].get());
    if (step != Step::Ok) return step;
  }
  return Step::Ok;
}

Step Packer::container(PyObject* v) {
  PyTypeObject* type = Py_TYPE(v);
  std::size_t cls = 0;
  const bool object = type != &PyList_Type && type != &PyTuple_Type && type != &PyDict_Type;
  if (object) {
    while (cls < layouts_.size() && layouts_[cls].cls != reinterpret_cast<PyObject*>(type)) ++cls;
    if (cls == layouts_.size() || !layouts_[cls].plain) return Step::NotPlain;
  }
  bool written = false;
  std::uint32_t place = 0;
  Step step = enter(v, written, place);
  if (step != Step::Ok || written) return step;
  const std::size_t from = snapshot_.size();
  if (type == &PyList_Type || type == &PyTuple_Type) {
    const bool list = type == &PyList_Type;
    const Py_ssize_t size = list ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
    byte(list ? kList : kTuple);
    count(static_cast<std::uint64_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      snapshot_.push_back(Ref::borrow(list ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i)));
    }
  } else if (type == &PyDict_Type) {
    byte(kDict);
    count(static_cast<std::uint64_t>(PyDict_GET_SIZE(v)));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(v, &pos, &key, &item)) {
      snapshot_.push_back(Ref::borrow(key));
      snapshot_.push_back(Ref::borrow(item));
    }
  }
  if (object) {
    step = instance(v, cls);
  } else {
    step = write_snapshot(from, snapshot_.size());
    snapshot_.resize(from);
  }
  if (step != Step::Ok) return step;
  leave(v, place);
  return Step::Ok;
}

Step Packer::instance(PyObject* v, std::size_t cls) {
  const ClassLayout& layout = layouts_[cls];
  byte(kObject);
  byte(static_cast<std::uint8_t>(cls));
  const std::size_t from = snapshot_.size();
  if (layout.has_dict) {
    // Making the dict may run the collector: the object is read only after it.
    Ref dict = Ref::steal(PyObject_GenericGetDict(v, nullptr));
    if (!dict) return Step::Error;
    if (!PyDict_CheckExact(dict.get())) return Step::NotPlain;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(dict.get(), &pos, &key, &item)) {
      if (!PyUnicode_CheckExact(key)) return Step::NotPlain;
      snapshot_.push_back(Ref::borrow(key));
      snapshot_.push_back(Ref::borrow(item));
    }
  }
  const std::size_t slots_from = snapshot_.size();
  for (std::size_t k = 0; k < layout.slot_offsets.size(); ++k) {
    PyObject* item = *slot_at(v, layout.slot_offsets[k]);
    if (!item) continue;  // an unset slot is left out, as pickle leaves it out
    snapshot_.push_back(Ref::borrow(layout.slot_names[k]));
    snapshot_.push_back(Ref::borrow(item));
  }
  const std::size_t to = snapshot_.size();
  count((slots_from - from) / 2);
  Step step = write_snapshot(from, slots_from);
  if (step != Step::Ok) return step;
  count((to - slots_from) / 2);
  step = write_snapshot(slots_from, to);
  snapshot_.resize(from);
  return step;
}

}  // namespace

PyObject* pack(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "pack(obj, classes)");
    return nullptr;
  }
  std::vector<ClassLayout> layouts;
  if (!read_layouts(args[1], layouts)) return nullptr;
  Packer packer(layouts);
  const Step step = packer.top(args[0]);
  if (step == Step::Error) return nullptr;
  if (step == Step::NotPlain) Py_RETURN_NONE;
  const std::string& bytes = packer.bytes();
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

}  // namespace sylvane_store
