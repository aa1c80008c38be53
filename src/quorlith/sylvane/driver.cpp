// XgbModel.get_feature_interactions: cuts the trees into batches, runs the
// batch job for each on the job pool, and merges the batch results in order.
#include <vector>

#include "sylvane.hpp"
#include "walk.hpp"

namespace sylvane {

namespace {

Ref text(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }

bool debug(PyObject* message) {
  Ref print_debug = global(n.print_debug);
  return message && print_debug && Ref::steal(PyObject_CallOneArg(print_debug.get(), message));
}

// module.name(*args), the module being one bound in the namespace.
template <typename... A>
Ref call_module(PyObject* module_name, PyObject* function, A... args) {
  Ref module = global(module_name);
  return module ? call_method(module.get(), function, args...) : nullptr;
}

Ref now() { return call_module(n.time, n.time); }

// "<label>: %.5g" % (t1 - t0), sent to the debug printer.
bool report_time(const char* format, PyObject* t0) {
  Ref t1 = now();
  Ref elapsed = t1 ? Ref::steal(PyNumber_Subtract(t1.get(), t0)) : nullptr;
  Ref pattern = text(format);
  if (!elapsed || !pattern) return false;
  return debug(Ref::steal(PyUnicode_Format(pattern.get(), elapsed.get())).get());
}

// os.path.join(tmp_dir, str(uuid.uuid4()))
Ref temp_path(PyObject* tmp_dir) {
  Ref id = call_module(n.uuid, n.uuid4);
  Ref name = id ? Ref::steal(PyObject_Str(id.get())) : nullptr;
  Ref os = global(n.os);
  Ref path = os ? get_attr(os.get(), n.path) : nullptr;
  if (!name || !path) return nullptr;
  return call_method(path.get(), n.join, tmp_dir, name.get());
}

// The number of trees per batch: max(5, ceil(ntrees / (4 * processors))),
// never more than the model holds.
Ref batch_size(PyObject* ntrees) {
  Ref cpus = call_module(n.psutil, n.cpu_count);
  if (!cpus) return nullptr;
  if (cpus.get() == Py_None) cpus = Ref::borrow(g.one);  // processor count unknown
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
  return call_module(n.math, n.ceil, s.get());
}

// The store's one-step load and merge (`_load_merged(path, into)`), when the
// bound load_obj is the store's own and `result.merge` is the module's own:
// then `for part in load_obj(path): result.merge(part)` may take that step.
// Null with no error set when it may not.
Ref load_and_merge(PyObject* load, PyObject* result) {
  if (Py_TYPE(result) != reinterpret_cast<PyTypeObject*>(g.interactions.cls) ||
      !pristine(g.interactions.cls, g.interactions) ||
      !pristine(g.interaction.cls, g.interaction)) {
    return nullptr;
  }
  Ref store = Ref::steal(PyImport_GetModule(g.store_module));
  if (!store) return nullptr;
  Ref own_load = Ref::steal(PyObject_GetAttr(store.get(), n.load_obj));
  Ref step = own_load && own_load.get() == load
                 ? get_attr(store.get(), n._load_merged)
                 : nullptr;
  if (!step) PyErr_Clear();  // a store without the step: load and merge
  return step;
}

// Whether `function` is the store's own function `name`.
bool store_function(PyObject* function, PyObject* name) {
  Ref store = Ref::steal(PyImport_GetModule(g.store_module));
  Ref own = store ? Ref::steal(PyObject_GetAttr(store.get(), name)) : nullptr;
  PyErr_Clear();
  return own && own.get() == function;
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
  Ref max_deepening = get_attr(self, n._maxDeepening);
  Ref max_depth = max_deepening ? get_attr(self, n._maxInteractionDepth) : nullptr;
  Ref keywords = Ref::steal(PyDict_New());
  if (!chain || !probability || !depth || !max_depth || !keywords) return nullptr;
  const std::pair<PyObject*, PyObject*> entries[] = {
      {n.trees_file, tree_file},
      {n.tree_indices, indices.get()},
      {n.dests_path, dest_path},
      {n.pathMemo, Py_None},
      {n.currentInteraction, chain.get()},
      {n.currentGain, g.zero},
      {n.currentCover, g.zero},
      {n.pathProbability, probability.get()},
      {n.depth, depth.get()},
      {n.deepening, g.zero},
      {n.maxDeepening, max_deepening.get()},
      {n.maxInteractionDepth, max_depth.get()},
      {n.treeFeatureInteractions, Py_None},
  };
  for (const auto& [key, value] : entries) {
    if (PyDict_SetItem(keywords.get(), key, value) < 0) return nullptr;
  }
  return keywords;
}

// What a collection has made so far, undone when it fails: the pool's work
// stopped, its temporary files removed, the model's tree list given back.
struct Collection {
  PyObject* self;
  Ref trees;
  Ref pool;
  bool pool_finished = false;
  bool trees_taken = false;
  std::vector<Ref> tree_files;
  std::vector<Ref> dest_paths;
  std::size_t merged = 0;  // result files merged and removed

  void undo() {
    pyext::PendingError keep;
    if (pool && !pool_finished) {
      // No job of this collection may write after its files are gone: a pool
      // that can cancel drops the jobs not started and stops its workers at
      // once; any other is waited for.
      Ref cancel = Ref::steal(PyObject_GetAttr(pool.get(), n.cancel));
      if (!cancel) PyErr_Clear();
      Ref done = cancel ? Ref::steal(PyObject_CallNoArgs(cancel.get()))
                        : call_method(pool.get(), n.finish);
      PyErr_Clear();
    }
    Ref os = global(n.os);
    PyErr_Clear();
    auto drop = [&os](const Ref& path) {
      if (!os || !path) return;
      Ref gone = call_method(os.get(), n.remove, path.get());
      PyErr_Clear();  // never written, or already removed
    };
    for (const Ref& path : tree_files) drop(path);
    for (std::size_t k = merged; k < dest_paths.size(); ++k) drop(dest_paths[k]);
    if (trees_taken && PyObject_SetAttr(self, n.XgbTrees, trees.get()) < 0) PyErr_Clear();
  }

  bool run(PyObject* tmp_dir, PyObject* result);
};

bool Collection::run(PyObject* tmp_dir, PyObject* result) {
  trees = get_attr(self, n.XgbTrees);
  if (!trees) return false;
  const Py_ssize_t ntrees = PyObject_Size(trees.get());
  if (ntrees < 0) return false;
  {
    Ref make_pool = global(n.small_job_pool);
    if (!make_pool) return false;
    PyObject* names[] = {n.logger, n.shutdown, n.terminate, n.kill};
    PyObject* values[] = {Py_None, Py_True, Py_True, Py_True};
    pool = call_named(make_pool.get(), names, values, 4);
    if (!pool) return false;
  }
  Ref t0 = now();
  Ref count = Ref::steal(PyLong_FromSsize_t(ntrees));
  Ref per_batch = t0 && count ? batch_size(count.get()) : nullptr;
  if (!per_batch) return false;
  const Py_ssize_t step = PyNumber_AsSsize_t(per_batch.get(), PyExc_OverflowError);
  if (step == -1 && PyErr_Occurred()) return false;

  std::vector<Batch> batches;
  for (Py_ssize_t i = 0; i < ntrees;) {
    const Py_ssize_t j = step < ntrees - i ? i + step : ntrees;
    Ref tree_file = temp_path(tmp_dir);
    if (!tree_file) return false;
    tree_files.push_back(tree_file);
    Ref from = Ref::steal(PyLong_FromSsize_t(i));
    Ref to = Ref::steal(PyLong_FromSsize_t(j));
    Ref cut = from && to ? Ref::steal(PySlice_New(from.get(), to.get(), nullptr)) : nullptr;
    Ref batch = cut ? Ref::steal(PyObject_GetItem(trees.get(), cut.get())) : nullptr;
    Ref save = global(n.save_obj);
    if (!batch || !save) return false;
    PyObject* args[] = {batch.get(), tree_file.get()};
    if (!Ref::steal(PyObject_Vectorcall(save.get(), args, 2, nullptr))) return false;
    Ref dest_path = temp_path(tmp_dir);
    if (!dest_path) return false;
    dest_paths.push_back(dest_path);
    batches.push_back({i, j});
    i = j;
  }
  if (PyObject_DelAttr(self, n.XgbTrees) < 0) return false;
  trees_taken = true;

  for (PyObject* justcount : {Py_True, Py_False}) {
    for (std::size_t k = 0; k < batches.size(); ++k) {
      const int loud = attr_at_least(self, n._verbosity, g.two);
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
      Ref function = global(n.collect_feature_interactions);
      Ref out = Ref::steal(PyList_New(0));
      Ref submit = pool ? get_attr(pool.get(), n.submit_tryget) : nullptr;
      if (!keywords || !function || !out || !submit) return false;
      PyObject* names[] = {n.logger, n.function, n.out, n.justcount, n.args, n.kwargs};
      PyObject* values[] = {Py_None,   function.get(), out.get(),
                            justcount, g.empty_tuple,  keywords.get()};
      if (!call_named(submit.get(), names, values, 6)) return false;
    }
  }
  pool_finished = true;
  if (!call_method(pool.get(), n.finish) || !report_time("time to collect: %.5g", t0.get())) {
    return false;
  }

  for (Ref& path : tree_files) {
    Ref function = global(n.remove);
    if (!function || !Ref::steal(PyObject_CallOneArg(function.get(), path.get()))) return false;
    path = Ref();
  }
  tree_files.clear();

  t0 = now();
  if (!t0) return false;
  // The results loaded and merged are many small objects without cycles; the
  // cycle collector would walk the growing result again after every file.
  // It is held off while a file is merged and removed by the store's own
  // steps with the module's classes as made, and on before any other step
  // (which may be caller code).
  CollectorPause pause(false);
  for (; merged < dest_paths.size(); ++merged) {
    PyObject* path = dest_paths[merged].get();
    Ref load = global(n.load_obj);
    if (!load) return false;
    Ref stored;
    Ref merge_step = load_and_merge(load.get(), result);
    if (!merge_step && PyErr_Occurred()) return false;
    Ref own_remove = merge_step ? global(n.remove) : nullptr;
    if (own_remove && store_function(own_remove.get(), n.remove) && module_unchanged()) {
      pause.hold();
    } else {
      pause.resume();
      own_remove = Ref();
    }
    if (merge_step) {
      PyObject* args[] = {path, result};
      Ref answer = Ref::steal(PyObject_Vectorcall(merge_step.get(), args, 2, nullptr));
      if (!answer) return false;
      if (!PyTuple_CheckExact(answer.get()) || PyTuple_GET_SIZE(answer.get()) != 2) {
        PyErr_SetString(PyExc_TypeError, "the store's merge answered neither merged nor loaded");
        return false;
      }
      if (PyTuple_GET_ITEM(answer.get(), 0) != Py_True) {
        stored = Ref::borrow(PyTuple_GET_ITEM(answer.get(), 1));
        pause.resume();  // the parts merge through their own classes
        own_remove = Ref();
      }
    } else {
      stored = Ref::steal(PyObject_CallOneArg(load.get(), path));
      if (!stored) return false;
    }
    // Merged in one step already when nothing was handed back.
    Ref iter = Ref::steal(PyObject_GetIter(stored ? stored.get() : g.empty_tuple));
    if (!iter) return false;
    while (Ref part = Ref::steal(PyIter_Next(iter.get()))) {
      if (!call_method(result, n.merge, part.get())) return false;
    }
    if (PyErr_Occurred()) return false;
    // Nothing ran since the store's own remove was found, unless the collector is on.
    Ref function = own_remove ? own_remove : global(n.remove);
    if (!function || !Ref::steal(PyObject_CallOneArg(function.get(), path))) return false;
  }
  pause.resume();
  return report_time("time to merge: %.5g", t0.get());
}

}  // namespace

PyObject* model_get_feature_interactions(Operation*, PyObject* const* params) {
  PyObject* self = params[0];
  Ref kept = get_attr(self, n._xgb_feature_interactions);
  if (!kept) return nullptr;
  if (kept.get() != Py_None) return kept.release();

  // The result stays local until the collection has succeeded, so that a
  // failed one leaves nothing behind and a retry starts afresh.
  Ref cls = global(n.FeatureInteractions);
  Ref result = cls ? Ref::steal(PyObject_CallNoArgs(cls.get())) : nullptr;
  if (!result || PyObject_SetAttr(self, n._maxInteractionDepth, params[2]) < 0 ||
      PyObject_SetAttr(self, n._maxDeepening, params[3]) < 0) {
    return nullptr;
  }
  const int told = attr_at_least(self, n._verbosity, g.one);
  if (told < 0) return nullptr;
  if (told) {
    Ref depth = get_attr(self, n._maxInteractionDepth);
    if (!depth) return nullptr;
    const int unlimited = PyObject_RichCompareBool(depth.get(), g.minus_one, Py_EQ);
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

  Collection collection{self};
  if (!collection.run(params[1], result.get())) {
    collection.undo();
    return nullptr;
  }
  if (PyObject_SetAttr(self, n._xgb_feature_interactions, result.get()) < 0) return nullptr;
  if (attr_at_least(self, n._verbosity, g.one) != 0) {
    if (PyErr_Occurred()) return nullptr;
    Ref mapping = get_attr(result.get(), n.interactions);
    const Py_ssize_t size = mapping ? PyObject_Size(mapping.get()) : -1;
    if (size < 0) return nullptr;
    Ref line =
        Ref::steal(PyUnicode_FromFormat("%zd feature interactions have been collected.", size));
    Ref print = global(n.print);
    if (!line || !print || !Ref::steal(PyObject_CallOneArg(print.get(), line.get()))) {
      return nullptr;
    }
  }
  return result.release();
}

}  // namespace sylvane
