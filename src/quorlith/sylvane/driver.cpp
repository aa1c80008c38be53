// XgbModel.get_feature_interactions: cuts the trees into batches, runs the
// batch job for each on the job pool, and merges the batch results in order.
#include <unistd.h>

#include <cmath>
#include <string_view>
#include <vector>

#include "entry.hpp"
#include "errors.hpp"
#include "handles.hpp"
#include "runtime.hpp"
#include "sylvane.hpp"
#include "walk.hpp"

namespace sylvane {

namespace {

using pyext::TakenError;

Ref text(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }

bool debug(PyObject* message) {
  Ref print_debug = global(g_names.print_debug);
  return message && print_debug && Ref::steal(PyObject_CallOneArg(print_debug.get(), message));
}

// module.name(*args), the module being one bound in the namespace.
template <typename... A>
Ref call_module(PyObject* module_name, PyObject* function, A... args) {
  Ref module = global(module_name);
  return module ? call_method(module.get(), function, args...) : nullptr;
}

Ref now() { return call_module(g_names.time, g_names.time); }

// "<label>: %.5g" % (t1 - t0), sent to the debug printer.
bool report_time(const char* format, PyObject* t0) {
  Ref t1 = now();
  Ref elapsed = t1 ? Ref::steal(PyNumber_Subtract(t1.get(), t0)) : nullptr;
  Ref pattern = text(format);
  if (!elapsed || !pattern) return false;
  return debug(Ref::steal(PyUnicode_Format(pattern.get(), elapsed.get())).get());
}

// os.path.join(tmp_dir, str(uuid.uuid4())); each step only once the one
// before has succeeded, so that no look-up runs with its error pending (a
// look-up may clear it, an interrupt among others).
Ref temp_path(PyObject* tmp_dir) {
  Ref id = call_module(g_names.uuid, g_names.uuid4);
  Ref name = id ? Ref::steal(PyObject_Str(id.get())) : nullptr;
  if (!name) return nullptr;
  Ref os = global(g_names.os);
  Ref path = os ? get_attr(os.get(), g_names.path) : nullptr;
  if (!path) return nullptr;
  return call_method(path.get(), g_names.join, tmp_dir, name.get());
}

// The number of trees per batch: max(5, ceil(ntrees / (4 * processors))),
// never more than the model holds.
Ref batch_size(PyObject* ntrees) {
  Ref cpus = call_module(g_names.psutil, g_names.cpu_count);
  if (!cpus) return nullptr;
  if (cpus.get() == Py_None) cpus = Ref::borrow(g_state.one);  // processor count unknown
  Ref four = Ref::steal(PyLong_FromLong(4));
  Ref five = Ref::steal(PyLong_FromLong(5));
  if (!four || !five) return nullptr;
  Ref slots = Ref::steal(PyNumber_Multiply(cpus.get(), four.get()));
  Ref q = slots ? Ref::steal(PyNumber_TrueDivide(ntrees, slots.get())) : nullptr;
  if (!q) return nullptr;
  const int five_above = PyObject_RichCompareBool(five.get(), q.get(), Py_GT);
  if (five_above < 0) return nullptr;
  Ref m = five_above ? five : q;
  const int fewer = PyObject_RichCompareBool(m.get(), ntrees, Py_LT);
  if (fewer < 0) return nullptr;
  Ref s = fewer ? m : Ref::borrow(ntrees);
  return call_module(g_names.math, g_names.ceil, s.get());
}

// Whether `error` is what a caller's signal handler raised while a
// collection watched the handlers (HandlersWatch). Reads only; runs nothing.
bool raised_by_handler(const TakenError& error) {
  PyObject* raised = g_state.handler_raised;
  return error.value && raised && PyList_CheckExact(raised) && PyList_GET_SIZE(raised) == 1 &&
         PyList_GET_ITEM(raised, 0) == error.value.get();
}

// Whether `error` stops the collection at once, never dropped by a step
// that drops other errors: an interrupt, or what a caller's signal handler
// raised, whatever its class (a Timeout, SystemExit, even an AttributeError).
bool stops(const TakenError& error) { return error.interrupt() || raised_by_handler(error); }

// Clears the pending error when it is `miss` (the name looked up is not
// there); any other error, an interrupt or a signal handler's above all,
// stays pending.
void forget_miss(PyObject* miss) {
  if (!PyErr_ExceptionMatches(miss)) return;
  TakenError error = TakenError::take();
  if (raised_by_handler(error)) error.restore();
}

// The caller's signal handlers watched for the length of a collection by the
// store's own watch (_HandlersWatched of quorlith.fenwix, as the pool's calls
// are), so that what one of them raises is told from the collection's own
// errors wherever it lands (stops()): it ends the collection, its undo
// included, as Ctrl-C does. Nothing is watched when the store is not
// imported or has no watch.
class HandlersWatch {
 public:
  HandlersWatch() = default;
  HandlersWatch(const HandlersWatch&) = delete;
  HandlersWatch& operator=(const HandlersWatch&) = delete;
  // Left without end() (a C++ exception): the handlers go back all the
  // same, unless the runtime is ending this thread.
  ~HandlersWatch() {
    if (put_back_ && !pyext::rt::thread_cut_off()) end();
  }

  // Swaps the watch's handlers in: false with the error set, which a handler
  // may have raised on the way in (end() puts back what was swapped).
  bool begin() {
    Ref store = Ref::steal(PyImport_GetModule(g_state.store_module));  // null, no error
    if (!store) return !PyErr_Occurred();
    Ref make = Ref::steal(PyObject_GetAttr(store.get(), g_names._HandlersWatched));
    Ref raised = make ? Ref::steal(PyObject_GetAttr(store.get(), g_names._RAISED)) : nullptr;
    if (!raised) {
      forget_miss(PyExc_AttributeError);  // a store without the watch: none
      return !PyErr_Occurred();
    }
    if (raised.get() != g_state.handler_raised)
      Py_XSETREF(g_state.handler_raised, raised.release());
    watch_ = Ref::steal(PyObject_CallNoArgs(make.get()));
    Ref hold = watch_ ? Ref::steal(PyObject_GetAttr(watch_.get(), g_names.hold)) : nullptr;
    put_back_ = hold ? Ref::steal(PyObject_GetAttr(watch_.get(), g_names.put_back)) : nullptr;
    return put_back_ && Ref::steal(PyObject_CallNoArgs(hold.get()));
  }

  // Puts the caller's handlers back (a native call, no Python frame: no
  // handler runs on the way) and, when this watch is the outermost one (it
  // swapped any handler in), forgets what a handler raised, with no call
  // between that could run a handler. An error that the put-back raises (a
  // pending handler's) goes on with the pending one as its context: false.
  bool end() {
    TakenError outcome = TakenError::take();
    if (Ref put_back = std::move(put_back_)) {
      if (!Ref::steal(PyObject_CallNoArgs(put_back.get()))) outcome.supersede(TakenError::take());
      // The watch's own slot: read without running code.
      Ref numbers = Ref::steal(PyObject_GetAttr(watch_.get(), g_names._numbers));
      if (!numbers) outcome.supersede(TakenError::take());
      PyObject* raised = g_state.handler_raised;
      if (numbers && PyList_CheckExact(numbers.get()) && PyList_GET_SIZE(numbers.get()) > 0 &&
          PyList_GET_ITEM(numbers.get(), 0) != Py_None && PyList_CheckExact(raised) &&
          PyList_GET_SIZE(raised) == 1) {
        Ref forgotten = Ref::steal(PyList_GET_ITEM(raised, 0));
        PyList_SET_ITEM(raised, 0, Ref::borrow(Py_None).release());
      }
    }
    watch_.reset();
    const bool ended = !outcome.type;
    outcome.restore();
    return ended;
  }

 private:
  Ref watch_;
  Ref put_back_;  // set once the watch may have swapped a handler in
};

// The store's reading step (`_merge_step(path)`) when the bound load_obj is
// the store's own: it reads a result file as load_obj would, refusing one
// changeable object stored twice, as every merge of a result file must. Null
// with no error set when load_obj is another; null with the error set when a
// look-up fails otherwise than by a missing name.
Ref own_merge_step(PyObject* load) {
  Ref store = Ref::steal(PyImport_GetModule(g_state.store_module));  // null, no error: not imported
  if (!store) return nullptr;
  Ref own_load = Ref::steal(PyObject_GetAttr(store.get(), g_names.load_obj));
  if (!own_load || own_load.get() != load) {
    forget_miss(PyExc_AttributeError);
    return nullptr;
  }
  Ref step = Ref::steal(PyObject_GetAttr(store.get(), g_names._merge_step));
  if (!step) forget_miss(PyExc_AttributeError);  // a store without the step: load and merge
  return step;
}

// The store's reading step for a one-step merge, when the bound load_obj is
// the store's own and `result.merge` is the module's own: then `for part in
// load_obj(path): result.merge(part)` may take that step. Null as
// own_merge_step() answers.
Ref merge_step(PyObject* load, PyObject* result) {
  if (Py_TYPE(result) != reinterpret_cast<PyTypeObject*>(g_state.interactions.cls) ||
      !pristine(g_state.interactions.cls, g_state.interactions) ||
      !pristine(g_state.interaction.cls, g_state.interaction)) {
    return nullptr;
  }
  return own_merge_step(load);
}

// step(path), checked: (store, arguments) or (None, the loaded object).
Ref step_answer(PyObject* step, PyObject* path) {
  Ref answer = Ref::steal(PyObject_CallOneArg(step, path));
  if (answer && (!PyTuple_CheckExact(answer.get()) || PyTuple_GET_SIZE(answer.get()) != 2 ||
                 (PyTuple_GET_ITEM(answer.get(), 0) != Py_None &&
                  !PyTuple_CheckExact(PyTuple_GET_ITEM(answer.get(), 1))))) {
    PyErr_SetString(PyExc_TypeError, "the store's merge step answered neither data nor loaded");
    return nullptr;
  }
  return answer;
}

// store.unpack(*arguments): the file the step read, made (the arguments
// carry the step's refusal of a changeable object stored twice).
Ref unpacked(PyObject* store, PyObject* arguments) {
  Ref unpack = Ref::steal(PyObject_GetAttr(store, g_names.unpack));
  return unpack ? Ref::steal(PyObject_Call(unpack.get(), arguments, nullptr)) : nullptr;
}

// Whether `merge` is `merge_into` of the store's own extension module: 1 or
// 0, or -1 with the error set when reading the module's name fails otherwise
// than by its having none (SystemError), an interrupt above all.
int native_merge(PyObject* merge, PyObject* store) {
  if (!PyModule_Check(store) || !PyModule_GetDef(store)) return 0;
  const char* name = PyModule_GetName(store);
  if (!name) {
    forget_miss(PyExc_SystemError);
    return PyErr_Occurred() ? -1 : 0;
  }
  return std::string_view(name) == "quorlith._sylvane_store" &&
         pyext::rt::is_builtin_function(merge, store, "merge_into");
}

// Whether the store's merge, given `arguments` (data, classes, rebuild,
// error, unshared) and a result that only such merges have filled, runs only
// native code: the classes are the module's own as made (nothing is rebuilt,
// no lookup runs a caller's code), and the error class is made as the
// runtime's own exceptions are. Then the collector may be held off around it.
bool merge_runs_no_caller_code(PyObject* arguments) {
  if (!PyTuple_CheckExact(arguments) || PyTuple_GET_SIZE(arguments) != 5) return false;
  PyObject* classes = PyTuple_GET_ITEM(arguments, 1);
  PyObject* error = PyTuple_GET_ITEM(arguments, 3);
  if (!PyTuple_CheckExact(classes) || PyTuple_GET_SIZE(classes) != std::ssize(g_state.packed)) {
    return false;
  }
  for (Py_ssize_t k = 0; k < std::ssize(g_state.packed); ++k) {
    ClassInfo* own = g_state.packed[k];
    if (!own || !pristine(PyTuple_GET_ITEM(classes, k), *own)) return false;
  }
  auto* base = reinterpret_cast<PyTypeObject*>(PyExc_Exception);
  auto* type = reinterpret_cast<PyTypeObject*>(error);
  return Py_TYPE(error) == &PyType_Type && PyType_IsSubtype(type, base) &&
         type->tp_init == base->tp_init && type->tp_new == base->tp_new;
}

constexpr int kInteractionsSlot = slot_index(kInteractionsSlots, "interactions");
constexpr int kSumSlots[] = {slot_index(kInteractionSlots, "Gain"),
                             slot_index(kInteractionSlots, "Cover")};

// Whether the store's native merge into `result` runs no caller code: the
// result is one of the module's own collections (class as made), keyed by
// tuples of exact texts, holding the module's own records whose gain and
// cover are exact floats. The result comes from the rebindable global
// FeatureInteractions and caller code runs between merges, so what it holds
// is looked at each time, never assumed. Reads only; runs nothing.
bool holds_plain_records(PyObject* result) {
  if (Py_TYPE(result) != reinterpret_cast<PyTypeObject*>(g_state.interactions.cls) ||
      !pristine(g_state.interactions.cls, g_state.interactions) ||
      !pristine(g_state.interaction.cls, g_state.interaction)) {
    return false;
  }
  PyObject* mapping = *g_state.interactions.slot_place(result, kInteractionsSlot);
  if (!mapping || !PyDict_CheckExact(mapping)) return false;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* fi = nullptr;
  while (PyDict_Next(mapping, &pos, &key, &fi)) {
    if (!PyTuple_CheckExact(key) ||
        Py_TYPE(fi) != reinterpret_cast<PyTypeObject*>(g_state.interaction.cls)) {
      return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i) {
      if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(key, i))) return false;
    }
    for (const int index : kSumSlots) {
      PyObject* sum = *g_state.interaction.slot_place(fi, index);
      if (!sum || !PyFloat_CheckExact(sum)) return false;
    }
  }
  return true;
}

// How many bytes of result files are read ahead of their merge at most.
constexpr Py_ssize_t kReadAhead = Py_ssize_t{64} << 20;

// The store's record of the names one collection merges across its result
// files (`_merged_names()`), which bounds how many may share one hash, and
// its step for a part loaded before it is merged (`_admit_names`); empty
// when the store has none.
struct NamesRecord {
  Ref names;
  Ref admit;

  // Made once a collection, when its merges begin. False with the error set.
  bool start() {
    Ref store =
        Ref::steal(PyImport_GetModule(g_state.store_module));  // null, no error: not imported
    if (!store) return !PyErr_Occurred();
    Ref make = Ref::steal(PyObject_GetAttr(store.get(), g_names._merged_names));
    admit = make ? Ref::steal(PyObject_GetAttr(store.get(), g_names._admit_names)) : nullptr;
    if (!admit) {
      forget_miss(PyExc_AttributeError);  // a store without the record: merges as before
      return !PyErr_Occurred();
    }
    names = Ref::steal(PyObject_CallNoArgs(make.get()));
    return static_cast<bool>(names);
  }

  // admit(names, part, result), before `part` is merged into `result`.
  bool admitted(PyObject* part, PyObject* result) const {
    if (!names) return true;
    return static_cast<bool>(
        Ref::steal(PyObject_CallFunctionObjArgs(admit.get(), names.get(), part, result, nullptr)));
  }
};

// for part in stored: result.merge(part), each part admitted to `record`
// first when given.
bool merge_parts(PyObject* stored, PyObject* result, const NamesRecord* record = nullptr) {
  Ref iter = Ref::steal(PyObject_GetIter(stored));
  if (!iter) return false;
  while (Ref part = Ref::steal(PyIter_Next(iter.get()))) {
    if (record && !record->admitted(part.get(), result)) return false;
    if (!call_method(result, g_names.merge, part.get())) return false;
  }
  return !PyErr_Occurred();
}

struct Batch {
  Py_ssize_t begin;
  Py_ssize_t end;
};

// The 13 job keywords of one submission.
Ref job_keywords(PyObject* self, PyObject* tree_file, PyObject* dest_path, Batch batch) {
  Ref indices = Ref::steal(PyList_New(0));
  if (!indices) return nullptr;
  for (Py_ssize_t i = batch.begin; i < batch.end; ++i) {
    Ref index = Ref::steal(PyLong_FromSsize_t(i));
    if (!index || PyList_Append(indices.get(), index.get()) < 0) return nullptr;
  }
  Ref chain = Ref::steal(PyList_New(0));
  Ref probability = Ref::steal(PyFloat_FromDouble(1.0));
  Ref depth = Ref::steal(PyFloat_FromDouble(0.0));
  Ref max_deepening = get_attr(self, g_names._maxDeepening);
  Ref max_depth = max_deepening ? get_attr(self, g_names._maxInteractionDepth) : nullptr;
  Ref keywords = Ref::steal(PyDict_New());
  if (!chain || !probability || !depth || !max_depth || !keywords) return nullptr;
  const std::pair<PyObject*, PyObject*> entries[] = {
      {g_names.trees_file, tree_file},
      {g_names.tree_indices, indices.get()},
      {g_names.dests_path, dest_path},
      {g_names.pathMemo, Py_None},
      {g_names.currentInteraction, chain.get()},
      {g_names.currentGain, g_state.zero},
      {g_names.currentCover, g_state.zero},
      {g_names.pathProbability, probability.get()},
      {g_names.depth, depth.get()},
      {g_names.deepening, g_state.zero},
      {g_names.maxDeepening, max_deepening.get()},
      {g_names.maxInteractionDepth, max_depth.get()},
      {g_names.treeFeatureInteractions, Py_None},
  };
  for (const auto& [key, value] : entries) {
    if (PyDict_SetItem(keywords.get(), key, value) < 0) return nullptr;
  }
  return keywords;
}

// pickle.UnpicklingError, which the store raises for a damaged file.
Ref unpickling_error() {
  Ref pickle = Ref::steal(PyImport_ImportModule("pickle"));
  return pickle ? Ref::steal(PyObject_GetAttrString(pickle.get(), "UnpicklingError")) : nullptr;
}

// Raises UnpicklingError with `message` (made by the caller; null: its
// error stays). False.
bool refuse_damaged(Ref message) {
  Ref damaged = message ? unpickling_error() : nullptr;
  if (damaged) PyErr_SetObject(damaged.get(), message.get());
  return false;
}

// Whether `part`, an item of a result file, is a collection that the
// module's merge takes: one of the module's FeatureInteractions, holding its
// interactions in a dict. 1 or 0; -1 with the error set when reading the
// mapping of a changed class fails otherwise than by its having none.
int mergeable_part(PyObject* part) {
  auto* own = reinterpret_cast<PyTypeObject*>(g_state.interactions.cls);
  if (!PyObject_TypeCheck(part, own)) return 0;
  if (Py_TYPE(part) == own && pristine(g_state.interactions.cls, g_state.interactions)) {
    PyObject* mapping = *g_state.interactions.slot_place(part, kInteractionsSlot);
    return mapping != nullptr && PyDict_CheckExact(mapping);
  }
  Ref mapping = get_attr(part, g_names.interactions);
  if (!mapping) {
    forget_miss(PyExc_AttributeError);
    return PyErr_Occurred() ? -1 : 0;
  }
  return PyDict_Check(mapping.get());
}

// The largest int a record's sum may hold: 2^960.
constexpr double kLargestSum = 0x1p960;

Ref interactions_not_a_dict(Py_ssize_t item) {
  return Ref::steal(PyUnicode_FromFormat(
      "damaged object file: the interactions of item %zd of a job's result are not a dict", item));
}

// What is wrong with `record`, a record of item `item` of a result file,
// for the merge, which adds its Gain and Cover (floats as a job writes them,
// or ints a float can take) to the result's record of the same name, or
// keeps it as that record, to which later ones are added: null
// when nothing is; with the error set when reading a changed class's
// attribute fails otherwise than by its having none.
Ref wrong_record(PyObject* record, Py_ssize_t item, bool& failed) {
  auto* own = reinterpret_cast<PyTypeObject*>(g_state.interaction.cls);
  if (!PyObject_TypeCheck(record, own)) {
    return Ref::steal(
        PyUnicode_FromFormat("damaged object file: a record of item %zd of a job's result is not a "
                             "FeatureInteraction but %s",
                             item, pyext::rt::type_name(Py_TYPE(record))));
  }
  const bool as_made =
      Py_TYPE(record) == own && pristine(g_state.interaction.cls, g_state.interaction);
  for (std::size_t k = 0; k < std::size(kSumSlots); ++k) {
    PyObject* name = k == 0 ? g_names.Gain : g_names.Cover;
    Ref sum = as_made ? Ref::borrow(*g_state.interaction.slot_place(record, kSumSlots[k]))
                      : get_attr(record, name);
    if (!sum) {
      if (!as_made) forget_miss(PyExc_AttributeError);
      if (PyErr_Occurred()) {
        failed = true;
        return nullptr;
      }
      return Ref::steal(PyUnicode_FromFormat(
          "damaged object file: a record of item %zd of a job's result has no %U", item, name));
    }
    if (PyFloat_CheckExact(sum.get())) continue;
    if (!PyLong_CheckExact(sum.get())) {
      return Ref::steal(PyUnicode_FromFormat(
          "damaged object file: the %U of a record of item %zd of a job's result is not a "
          "number but %s",
          name, item, pyext::rt::type_name(Py_TYPE(sum.get()))));
    }
    // Added to a float, an int must fit one, and so must the sums of such
    // ints over any number of records (fewer than 2^63).
    const double value = PyLong_AsDouble(sum.get());
    const bool overflows = value == -1.0 && PyErr_Occurred();
    if (overflows) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
        failed = true;
        return nullptr;
      }
      PyErr_Clear();
    }
    if (overflows || std::fabs(value) >= kLargestSum) {
      return Ref::steal(PyUnicode_FromFormat(
          "damaged object file: the %U of a record of item %zd of a job's result is too large "
          "for a float",
          name, item));
    }
  }
  return nullptr;
}

// Whether each record of `part`, item `item` of a result file that
// mergeable_part() took, has the shape the merge takes (wrong_record()):
// else UnpicklingError. Each record is held, from a copy of the mapping's
// records: a changed class's attribute may run its code.
bool records_shape(PyObject* part, Py_ssize_t item) {
  auto* own = reinterpret_cast<PyTypeObject*>(g_state.interactions.cls);
  Ref mapping = Py_TYPE(part) == own && pristine(g_state.interactions.cls, g_state.interactions)
                    ? Ref::borrow(*g_state.interactions.slot_place(part, kInteractionsSlot))
                    : get_attr(part, g_names.interactions);
  if (!mapping) return false;
  if (!PyDict_Check(mapping.get())) {
    // Changed since mergeable_part() looked.
    return refuse_damaged(interactions_not_a_dict(item));
  }
  Ref records = Ref::steal(PyDict_Values(mapping.get()));
  if (!records) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
    bool failed = false;
    Ref wrong = wrong_record(PyList_GET_ITEM(records.get(), i), item, failed);
    if (failed) return false;
    if (wrong) return refuse_damaged(std::move(wrong));
  }
  return true;
}

// Whether what the store read from a result file has the shape a job writes
// and the merge takes: a list of such collections (mergeable_part), each
// record of the shape the merge takes (records_shape). Else the file is
// damaged, UnpicklingError, before anything of it is merged. Looks at every
// item first; a changed class's attribute may run its code, so each is
// held, and the list's length read again at every step.
bool result_shape(PyObject* stored) {
  if (!PyList_CheckExact(stored)) {
    return refuse_damaged(Ref::steal(PyUnicode_FromFormat(
        "damaged object file: a job's result is not a list of FeatureInteractions but %s",
        pyext::rt::type_name(Py_TYPE(stored)))));
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stored); ++i) {
    Ref part = Ref::borrow(PyList_GET_ITEM(stored, i));
    const int takes = mergeable_part(part.get());
    if (takes < 0) return false;
    if (!takes) {
      const bool collection =
          PyObject_TypeCheck(part.get(), reinterpret_cast<PyTypeObject*>(g_state.interactions.cls));
      if (collection) return refuse_damaged(interactions_not_a_dict(i));
      return refuse_damaged(Ref::steal(
          PyUnicode_FromFormat("damaged object file: item %zd of a job's result is not a "
                               "FeatureInteractions but %s",
                               i, pyext::rt::type_name(Py_TYPE(part.get())))));
    }
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stored); ++i) {
    Ref part = Ref::borrow(PyList_GET_ITEM(stored, i));
    if (!records_shape(part.get(), i)) return false;
  }
  return true;
}

// `for part in stored: result.merge(part)` for what the store read from a
// result file, once its shape is the one the merge takes (result_shape).
// Merging compares names, and a RecursionError there meets the file's
// nesting (names nested deeper than the runtime compares, though not beyond
// what the store reads): the file is damaged, UnpicklingError, as every
// other way of reading it says.
bool merge_stored_parts(PyObject* stored, PyObject* result, const NamesRecord& record) {
  if (!result_shape(stored)) return false;
  if (merge_parts(stored, result, &record)) return true;
  if (!PyErr_ExceptionMatches(PyExc_RecursionError)) return false;
  TakenError nested = TakenError::take();
  if (raised_by_handler(nested)) {  // no finding of the file's
    nested.restore();
    return false;
  }
  Ref damaged = unpickling_error();
  if (!damaged) return false;
  PyErr_SetString(damaged.get(),
                  "damaged object file: names nested deeper than the runtime compares");
  TakenError refusal = TakenError::take();
  Ref raised = refusal.exception();
  if (!raised) return false;
  PyException_SetCause(raised.get(), nested.exception().release());
  TakenError::of(raised).restore();
  return false;
}

// What a collection has made so far, undone when it fails: the pool's work
// stopped, its temporary files removed, the model's tree list given back.
struct Collection {
  // `finishing`: finish was called and failed (or was interrupted).
  enum class PoolState { working, finishing, finished };

  PyObject* self;
  Ref trees;
  Ref pool;
  PoolState pool_state = PoolState::working;
  bool trees_taken = false;
  pyext::Handles<Ref> tree_files;
  pyext::Handles<Ref> dest_paths;
  // Every file's path as the system takes it, made with the path, before the
  // file: undo removes each once more natively, which needs no memory, so
  // that a removal that failed for memory leaves nothing behind.
  pyext::Handles<Ref> encoded_paths;
  std::size_t merged = 0;  // result files merged and removed
  NamesRecord names;       // the names merged so far

  // How often a clean-up step that failed for memory is tried: a later try
  // may find memory again, where a step given up leaves a file behind.
  static constexpr int kCleanUpTries = 3;

  // Undoes the collection, the error that failed it pending. Errors of the
  // clean-up steps are dropped, but an interrupt or a caller's signal
  // handler's exception (stops()) that lands in one is raised in the end in
  // place of that error, which becomes its context (as is an earlier such
  // error of the clean-up's): the clean-up still runs to its end, so that
  // such an error undoes none of it, and none is lost. A step that fails for
  // memory is tried again.
  void undo() {
    TakenError outcome = TakenError::take();
    auto settle = [&outcome]() {
      TakenError error = TakenError::take();
      if (!stops(error)) return false;
      outcome.supersede(std::move(error));
      return true;
    };
    if (pool && pool_state != PoolState::finished) {
      // No job of this collection may write after its files are gone: a pool
      // that can cancel drops the jobs not started and stops its workers at
      // once (a cancel cut short by an interrupt is called once more, and
      // goes on where it stopped); any other pool is waited for.
      Ref cancel = Ref::steal(PyObject_GetAttr(pool.get(), g_names.cancel));
      if (!cancel) settle();  // a pool that cannot cancel, unless interrupted here
      for (int attempt = 0; cancel && attempt < 2; ++attempt) {
        if (Ref::steal(PyObject_CallNoArgs(cancel.get())) || !settle()) break;
      }
      if (!cancel && pool_state == PoolState::working && !call_method(pool.get(), g_names.finish)) {
        settle();
      }
    }
    // `step()` (false with the error set when it fails) until it succeeds,
    // fails otherwise than for memory, or has been tried kCleanUpTries times.
    auto retried = [&settle](auto&& step) {
      for (int tries = 1; !step(); ++tries) {
        TakenError error = TakenError::take();
        const bool again = tries < kCleanUpTries && !stops(error) &&
                           PyErr_GivenExceptionMatches(error.type.get(), PyExc_MemoryError);
        if (!again) {
          error.restore();
          settle();
          return;
        }
      }
    };
    Ref os;
    retried([&os] { return bool(os = global(g_names.os)); });
    auto drop = [&os, &retried](const Ref& path) {
      if (!os || !path) return;
      // Never written, or gone: FileNotFoundError, dropped.
      retried([&] { return bool(call_method(os.get(), g_names.remove, path.get())); });
    };
    for (const Ref& path : tree_files) drop(path);
    for (std::size_t k = merged; k < dest_paths.size(); ++k) drop(dest_paths[k]);
    for (const Ref& path : encoded_paths) unlink(PyBytes_AS_STRING(path.get()));  // gone: ENOENT
    if (trees_taken) {
      retried([this] { return PyObject_SetAttr(self, g_names.XgbTrees, trees.get()) == 0; });
    }
    outcome.restore();
  }

  // The collection, phase by phase: false with the error set when one fails.
  bool run(PyObject* tmp_dir, PyObject* result);
  bool take_trees_and_pool(Py_ssize_t& ntrees);
  bool save_batches(PyObject* tmp_dir, Py_ssize_t ntrees, Py_ssize_t step,
                    std::vector<Batch>& batches);
  bool submit_batches(const std::vector<Batch>& batches);
  bool finish_pool(PyObject* t0);
  bool merge_results(PyObject* result);
  bool merge_loaded(PyObject* load, PyObject* result);
  bool merge_read_ahead(PyObject* load, PyObject* step, PyObject* result);
  bool remove_merged(std::size_t upto);
  bool temp_file(PyObject* tmp_dir, pyext::Handles<Ref>& paths);
};

// A new temporary file's path in `tmp_dir`, pushed to `paths`, and its
// encoded form to encoded_paths, before the file is made.
bool Collection::temp_file(PyObject* tmp_dir, pyext::Handles<Ref>& paths) {
  Ref path = temp_path(tmp_dir);
  if (!path) return false;
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(path.get(), &encoded)) return false;
  Ref kept = Ref::steal(encoded);
  return paths.push(std::move(path)) && encoded_paths.push(std::move(kept));
}

// The next result file the generic way: `for part in load_obj(path):
// result.merge(part)`, then `remove(path)`. When load_obj is the store's own,
// the file is read through the store's reading step, which refuses what
// every merge of a result file refuses.
bool Collection::merge_loaded(PyObject* load, PyObject* result) {
  const Ref path = dest_paths[merged];
  Ref step = own_merge_step(load);
  if (!step && PyErr_Occurred()) return false;
  Ref stored;
  if (!step) {
    stored = Ref::steal(PyObject_CallOneArg(load, path.get()));
  } else if (Ref answer = step_answer(step.get(), path.get())) {
    PyObject* store = PyTuple_GET_ITEM(answer.get(), 0);
    PyObject* read = PyTuple_GET_ITEM(answer.get(), 1);
    stored = store == Py_None ? Ref::borrow(read) : unpacked(store, read);
  }
  if (!stored) return false;
  // The store's own reading step read the file; a caller's load_obj answers for itself.
  if (!(step ? merge_stored_parts(stored.get(), result, names)
             : merge_parts(stored.get(), result))) {
    return false;
  }
  return remove_merged(merged + 1);
}

// Removes the result files merged so far, up to `upto`, in order.
bool Collection::remove_merged(std::size_t upto) {
  for (; merged < upto; ++merged) {
    Ref function = global(g_names.remove);
    if (!function || !Ref::steal(PyObject_CallOneArg(function.get(), dest_paths[merged].get()))) {
      return false;
    }
  }
  return true;
}

// The next result files read ahead, as the store's own load_obj reads them,
// and merged in order with the store's one-step merge. The results merged
// are many small objects without cycles; the cycle collector would walk the
// growing result again after every file. It is held off around the native
// merges alone, while the result holds only what such merges put there, and
// never while Python code runs: the files are read before, and removed
// after, the merges of the batch.
bool Collection::merge_read_ahead(PyObject* load, PyObject* step, PyObject* result) {
  // Until a merge that is not the store's native one: afterwards the result
  // may hold the caller's objects.
  bool result_own = holds_plain_records(result);
  pyext::Handles<Ref> read;  // the step's answers: (store, arguments) or (None, loaded)
  TakenError unread;         // raised when its file's turn comes
  // A failure for a later file waits for its turn; an interrupt stops the
  // collection now, so that nothing later can drop it. False: stop now.
  auto defer_failure = [&unread]() {
    unread = TakenError::take();
    if (!stops(unread)) return true;
    unread.restore();
    return false;
  };
  Py_ssize_t bytes = 0;
  for (std::size_t k = merged; k < dest_paths.size() && bytes < kReadAhead; ++k) {
    if (k > merged) {
      // Reading may have run a caller's code (a rebound open): read on only
      // while the next file would take this same path. An unbound load_obj
      // is left to that file's turn, as is any other failure of the look-ups.
      Ref now_load = global(g_names.load_obj);
      if (!now_load) forget_miss(PyExc_NameError);
      Ref now_step = now_load.get() == load ? merge_step(load, result) : nullptr;
      if (PyErr_Occurred()) {
        if (!defer_failure()) return false;
        break;
      }
      if (now_step.get() != step) break;
    }
    Ref answer = step_answer(step, dest_paths[k].get());
    if (!answer) {
      if (k == merged || !defer_failure()) return false;
      break;
    }
    if (!read.push(answer)) return false;
    PyObject* arguments = PyTuple_GET_ITEM(answer.get(), 1);
    if (PyTuple_GET_ITEM(answer.get(), 0) == Py_None) break;  // merged through its classes
    if (PyTuple_GET_SIZE(arguments) > 0 && PyBytes_Check(PyTuple_GET_ITEM(arguments, 0))) {
      bytes += PyBytes_GET_SIZE(PyTuple_GET_ITEM(arguments, 0));
    }
  }
  CollectorPause pause(false);
  for (const Ref& answer : read) {
    Ref store = Ref::borrow(PyTuple_GET_ITEM(answer.get(), 0));
    Ref arguments = Ref::borrow(PyTuple_GET_ITEM(answer.get(), 1));
    Ref stored;
    if (store.get() == Py_None) {
      stored = arguments;
    } else {
      // store.merge_into(*arguments, result), as the store's own load does.
      Ref merge = Ref::steal(PyObject_GetAttr(store.get(), g_names.merge_into));
      if (!merge) return false;
      const int native = native_merge(merge.get(), store.get());
      if (native < 0) return false;
      if (result_own && native && merge_runs_no_caller_code(arguments.get())) {
        pause.hold();
      } else {
        // Another merge may put the caller's objects in the result.
        pause.resume();
        result_own = false;
      }
      // The store's own merge shares the collection's record of names.
      Ref into = Ref::steal(native && names.names ? PyTuple_Pack(2, result, names.names.get())
                                                  : PyTuple_Pack(1, result));
      Ref call = into ? Ref::steal(PySequence_Concat(arguments.get(), into.get())) : nullptr;
      Ref done = call ? Ref::steal(PyObject_Call(merge.get(), call.get(), nullptr)) : nullptr;
      pause.resume();
      const int one_step = done ? PyObject_IsTrue(done.get()) : -1;
      if (one_step < 0) return false;
      if (!one_step) {  // another shape: unpacked, then merged
        stored = unpacked(store.get(), arguments.get());
        if (!stored) return false;
      }
    }
    if (stored) {
      pause.resume();
      result_own = false;
      if (!merge_stored_parts(stored.get(), result, names)) return false;
    }
  }
  pause.resume();
  if (!remove_merged(merged + read.size())) return false;
  if (unread.type) {
    unread.restore();
    return false;
  }
  return true;
}

// trees = self.XgbTrees, and the job pool made: `ntrees` is len(trees).
bool Collection::take_trees_and_pool(Py_ssize_t& ntrees) {
  trees = get_attr(self, g_names.XgbTrees);
  if (!trees) return false;
  ntrees = PyObject_Size(trees.get());
  if (ntrees < 0) return false;
  Ref make_pool = global(g_names.small_job_pool);
  if (!make_pool) return false;
  PyObject* names[] = {g_names.logger, g_names.shutdown, g_names.terminate, g_names.kill};
  PyObject* values[] = {Py_None, Py_True, Py_True, Py_True};
  pool = call_named(make_pool.get(), names, values, 4);
  return static_cast<bool>(pool);
}

// The number of trees per batch, as an index.
bool trees_per_batch(Py_ssize_t ntrees, Py_ssize_t& step) {
  Ref count = Ref::steal(PyLong_FromSsize_t(ntrees));
  Ref per_batch = count ? batch_size(count.get()) : nullptr;
  if (!per_batch) return false;
  step = PyNumber_AsSsize_t(per_batch.get(), PyExc_OverflowError);
  return !(step == -1 && PyErr_Occurred());
}

// Each batch of trees saved to a file of its own, and a result file named
// for it; then the trees are taken off the model (del self.XgbTrees).
bool Collection::save_batches(PyObject* tmp_dir, Py_ssize_t ntrees, Py_ssize_t step,
                              std::vector<Batch>& batches) {
  for (Py_ssize_t i = 0; i < ntrees;) {
    const Py_ssize_t j = step < ntrees - i ? i + step : ntrees;
    if (!temp_file(tmp_dir, tree_files)) return false;
    const Ref tree_file = tree_files.back();
    Ref from = Ref::steal(PyLong_FromSsize_t(i));
    Ref to = Ref::steal(PyLong_FromSsize_t(j));
    Ref cut = from && to ? Ref::steal(PySlice_New(from.get(), to.get(), nullptr)) : nullptr;
    Ref batch = cut ? Ref::steal(PyObject_GetItem(trees.get(), cut.get())) : nullptr;
    Ref save = global(g_names.save_obj);
    if (!batch || !save) return false;
    PyObject* args[] = {batch.get(), tree_file.get()};
    if (!Ref::steal(PyObject_Vectorcall(save.get(), args, 2, nullptr))) return false;
    if (!temp_file(tmp_dir, dest_paths)) return false;
    batches.push_back({i, j});
    i = j;
  }
  if (PyObject_DelAttr(self, g_names.XgbTrees) < 0) return false;
  trees_taken = true;
  return true;
}

// Every batch submitted to the pool twice: first to count, then to collect.
bool Collection::submit_batches(const std::vector<Batch>& batches) {
  for (PyObject* justcount : {Py_True, Py_False}) {
    for (std::size_t k = 0; k < batches.size(); ++k) {
      const int loud = attr_at_least(self, g_names._verbosity, g_state.two);
      if (loud < 0) return false;
      if (loud) {
        Ref pattern = text("collecting feature interactions for trees %d ... %d");
        Ref bounds = Ref::steal(Py_BuildValue("(nn)", batches[k].begin, batches[k].end));
        if (!pattern || !bounds ||
            !debug(Ref::steal(PyUnicode_Format(pattern.get(), bounds.get())).get())) {
          return false;
        }
      }
      Ref keywords = job_keywords(self, tree_files[k].get(), dest_paths[k].get(), batches[k]);
      Ref function = global(g_names.collect_feature_interactions);
      Ref out = Ref::steal(PyList_New(0));
      Ref submit = pool ? get_attr(pool.get(), g_names.submit_tryget) : nullptr;
      if (!keywords || !function || !out || !submit) return false;
      PyObject* names[] = {g_names.logger,    g_names.function, g_names.out,
                           g_names.justcount, g_names.args,     g_names.kwargs};
      PyObject* values[] = {Py_None,   function.get(),      out.get(),
                            justcount, g_state.empty_tuple, keywords.get()};
      if (!call_named(submit.get(), names, values, 6)) return false;
    }
  }
  return true;
}

// pool.finish(), the time taken since `t0` reported, and the batch files
// removed.
bool Collection::finish_pool(PyObject* t0) {
  pool_state = PoolState::finishing;
  if (!call_method(pool.get(), g_names.finish)) return false;
  pool_state = PoolState::finished;
  if (!report_time("time to collect: %.5g", t0)) return false;
  for (Ref& path : tree_files) {
    Ref function = global(g_names.remove);
    if (!function || !Ref::steal(PyObject_CallOneArg(function.get(), path.get()))) return false;
    path = Ref();
  }
  tree_files.clear();
  return true;
}

// The result files merged into `result` in order, each removed once merged,
// and the time taken reported.
bool Collection::merge_results(PyObject* result) {
  Ref t0 = now();
  if (!t0 || !names.start()) return false;
  while (merged < dest_paths.size()) {
    Ref load = global(g_names.load_obj);
    if (!load) return false;
    Ref step = merge_step(load.get(), result);
    if (!step && PyErr_Occurred()) return false;
    if (!step ? !merge_loaded(load.get(), result)
              : !merge_read_ahead(load.get(), step.get(), result)) {
      return false;
    }
  }
  return report_time("time to merge: %.5g", t0.get());
}

bool Collection::run(PyObject* tmp_dir, PyObject* result) {
  Py_ssize_t ntrees = 0;
  if (!take_trees_and_pool(ntrees)) return false;
  Ref t0 = now();
  Py_ssize_t step = 0;
  std::vector<Batch> batches;
  return t0 && trees_per_batch(ntrees, step) && save_batches(tmp_dir, ntrees, step, batches) &&
         submit_batches(batches) && finish_pool(t0.get()) && merge_results(result);
}

}  // namespace

PyObject* model_get_feature_interactions(Operation*, PyObject* const* params) {
  PyObject* self = params[0];
  Ref kept = get_attr(self, g_names._xgb_feature_interactions);
  if (!kept) return nullptr;
  if (kept.get() != Py_None) return kept.release();

  // The result stays local until the collection has succeeded, so that a
  // failed one leaves nothing behind and a retry starts afresh.
  Ref cls = global(g_names.FeatureInteractions);
  Ref result = cls ? Ref::steal(PyObject_CallNoArgs(cls.get())) : nullptr;
  if (!result || PyObject_SetAttr(self, g_names._maxInteractionDepth, params[2]) < 0 ||
      PyObject_SetAttr(self, g_names._maxDeepening, params[3]) < 0) {
    return nullptr;
  }
  const int told = attr_at_least(self, g_names._verbosity, g_state.one);
  if (told < 0) return nullptr;
  if (told) {
    Ref depth = get_attr(self, g_names._maxInteractionDepth);
    if (!depth) return nullptr;
    const int unlimited = PyObject_RichCompareBool(depth.get(), g_state.minus_one, Py_EQ);
    if (unlimited < 0) return nullptr;
    Ref message;
    if (unlimited) {
      message = text("Collecting feature interactions");
    } else {
      Ref pattern = text("Collecting feature interactions up to depth {}");
      Ref format = Ref::steal(PyUnicode_FromString("format"));
      message = pattern && format ? call_method(pattern.get(), format.get(), depth.get()) : nullptr;
    }
    if (!debug(message.get())) return nullptr;
  }

  HandlersWatch watch;
  if (!watch.begin()) {
    watch.end();
    return nullptr;
  }
  Collection collection{self};
  // A container that cannot grow fails the collection like any error: the
  // collection is undone, not left to the operation's own guard.
  if (!pyext::no_exception_escapes(false,
                                   [&] { return collection.run(params[1], result.get()); })) {
    collection.undo();
    watch.end();
    return nullptr;
  }
  // Kept before the handlers go back: an exception that one of them raises
  // then lands after a collection that has succeeded, as if just after it.
  const bool stored = PyObject_SetAttr(self, g_names._xgb_feature_interactions, result.get()) == 0;
  if (!watch.end() || !stored) return nullptr;
  if (attr_at_least(self, g_names._verbosity, g_state.one) != 0) {
    if (PyErr_Occurred()) return nullptr;
    Ref mapping = get_attr(result.get(), g_names.interactions);
    const Py_ssize_t size = mapping ? PyObject_Size(mapping.get()) : -1;
    if (size < 0) return nullptr;
    Ref line =
        Ref::steal(PyUnicode_FromFormat("%zd feature interactions have been collected.", size));
    Ref print = global(g_names.print);
    if (!line || !print || !Ref::steal(PyObject_CallOneArg(print.get(), line.get()))) {
      return nullptr;
    }
  }
  return result.release();
}

}  // namespace sylvane
