// Packing: a value graph of plain values and plain instances into bytes.
//
// Writing runs no code of the caller's: the classes are plain (no hooks,
// generic attribute access), containers are walked by their exact types, and
// texts and numbers are read as they are. The one way to caller code would be
// the cycle collector, which making an instance's attribute dict may start,
// and with it any finaliser, which could empty a list being walked or free a
// text whose address is remembered. The collector is paused while the graph
// is written (this module's own work only: the classes are read before), so
// nothing can run, and the objects walked stay as they are, borrowed, without
// a handle taken and dropped for every value.
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "collector.hpp"
#include "format.hpp"
#include "identity.hpp"
#include "recursion.hpp"
#include "runtime.hpp"
#include "store.hpp"

namespace sylvane_store {
namespace {

// Every step answers Ok, NotPlain (the caller pickles instead) or Error (the
// runtime failed; the error is set).
enum class Step { Ok, NotPlain, Error };

constexpr std::uint32_t kInProgress = 0x80000000u;

class Packer {
 public:
  explicit Packer(Layouts& layouts) : layouts_(layouts) { out_.append(kMagic, kMagicSize); }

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
    if (place == kInProgress) return;
    memo_.put(v, place);
    depths_[place] = depth_;
  }
  Step container(PyObject* v);
  // `deepest`: how deeply its deepest value nests.
  Step instance(PyObject* v, std::size_t cls, std::uint32_t& deepest);

  Layouts& layouts_;
  std::string out_;
  IdentityMap texts_;
  IdentityMap memo_;  // place, with kInProgress set while the object is written
  std::uint32_t text_count_ = 0;
  std::uint32_t memo_count_ = 0;
  int nesting_ = 0;
  // How deeply hashing the value last written recurses, shared values
  // counted at their full depth, as the reader counts them (claims.hpp);
  // and that of each memo place's value.
  std::uint32_t depth_ = 0;
  std::vector<std::uint32_t> depths_;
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
    depth_ = depths_[static_cast<std::size_t>(known)];
    written = true;
    return Step::Ok;
  }
  place = memo_count_++;
  depths_.push_back(0);
  memo_.put(v, place | kInProgress);
  byte(kMemo);
  return Step::Ok;
}

Step Packer::value(PyObject* v) {
  depth_ = 0;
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
  // Deeper than the packed form takes, the value is pickled. Up to that
  // depth it is packed wherever the caller's own frames stand: the depth is
  // bounded here, not by the runtime's recursion limit.
  if (nesting_ >= kMaxNesting) return Step::NotPlain;
  const pyext::RecursionGuard nested(" while packing an object",
                                     pyext::RecursionGuard::Bound::kStackOnly);
  if (!nested.ok()) {
    if (!PyErr_ExceptionMatches(PyExc_RecursionError)) return Step::Error;
    PyErr_Clear();
    return Step::NotPlain;
  }
  ++nesting_;
  const Step done = container(v);
  --nesting_;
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
  std::uint32_t deepest = 0;
  if (type == &PyList_Type || type == &PyTuple_Type) {
    const bool list = type == &PyList_Type;
    const Py_ssize_t size = list ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
    byte(list ? kList : kTuple);
    count(static_cast<std::uint64_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      step = value(list ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i));
      if (step != Step::Ok) return step;
      deepest = std::max(deepest, depth_);
    }
  } else if (type == &PyDict_Type) {
    byte(kDict);
    count(static_cast<std::uint64_t>(PyDict_GET_SIZE(v)));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(v, &pos, &key, &item)) {
      if ((step = value(key)) != Step::Ok) return step;
      deepest = std::max(deepest, depth_);
      if ((step = value(item)) != Step::Ok) return step;
      deepest = std::max(deepest, depth_);
    }
  } else {
    step = instance(v, cls, deepest);
    if (step != Step::Ok) return step;
  }
  // Hashing a tuple hashes its items a native call deeper, and nothing else
  // hashes what it holds: a tuple nested deeper that way, counted through
  // shared values as the reader counts it, than the reader takes is pickled.
  depth_ = type == &PyTuple_Type ? deepest + 1 : 0;
  if (depth_ > static_cast<std::uint32_t>(kMaxNesting)) return Step::NotPlain;
  leave(v, place);
  return Step::Ok;
}

Step Packer::instance(PyObject* v, std::size_t cls, std::uint32_t& deepest) {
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
      deepest = std::max(deepest, depth_);
    }
  }
  std::size_t filled = 0;
  for (Py_ssize_t offset : layout.slot_offsets) {
    filled += *pyext::rt::slot_at(v, offset) != nullptr;
  }
  count(filled);
  for (std::size_t i = 0; i < layout.slot_offsets.size(); ++i) {
    PyObject* item = *pyext::rt::slot_at(v, layout.slot_offsets[i]);
    if (!item) continue;  // an unset slot is left out, as pickle leaves it out
    Step step = text(layout.slot_names[i]);
    if (step == Step::Ok) step = value(item);
    if (step != Step::Ok) return step;
    deepest = std::max(deepest, depth_);
  }
  return Step::Ok;
}

}  // namespace

PyObject* pack(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "pack(obj, classes)");
    return nullptr;
  }
  // Reading the classes may compare keys of their namespaces, which may be
  // the caller's objects: done before the collector is paused.
  Layouts layouts;
  if (!read_layouts(args[1], layouts)) return nullptr;
  Step step = Step::Ok;
  Packer packer(layouts);
  {
    pyext::CollectorPause paused;
    step = packer.value(args[0]);
  }
  if (step == Step::Error) return nullptr;
  if (step == Step::NotPlain) Py_RETURN_NONE;
  const std::string& bytes = packer.bytes();
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

}  // namespace sylvane_store
