// The dump readers: from a text file and from texts in memory, collecting
// the nodes of each tree, linking the tree and adding it to a model. A file
// read in which no caller code can run (a quiet read) keeps what it needs at
// hand and reads the common lines in place.
#include <string_view>

#include "chars.hpp"
#include "errors.hpp"
#include "handles.hpp"
#include "lines.hpp"
#include "nodes.hpp"
#include "parser.hpp"
#include "runtime.hpp"
#include "sylvane.hpp"

namespace sylvane {

namespace {

bool new_node_table(PyObject* self) {
  Ref table = Ref::steal(PyDict_New());
  return table && PyObject_SetAttr(self, g_names.xgbNodeList, table.get()) == 0;
}

// Whether some node number in the table is not 0 (a lone node 0, a tree of
// one leaf, does not count).
int table_has_tree(PyObject* self) {
  Ref table = get_attr(self, g_names.xgbNodeList);
  if (!table) return -1;
  Ref iter = Ref::steal(PyObject_GetIter(table.get()));
  if (!iter) return -1;
  while (Ref number = Ref::steal(PyIter_Next(iter.get()))) {
    const int answer = compare_as_operator(number.get(), g_state.zero, Py_NE);
    if (answer != 0) return answer;
  }
  return PyErr_Occurred() ? -1 : 0;
}

bool store_node(PyObject* self, PyObject* node) {
  Ref table = get_attr(self, g_names.xgbNodeList);
  if (!table) return false;
  Ref number = get_attr(node, g_names.Number);
  return number && PyObject_SetItem(table.get(), number.get(), node) == 0;
}

// Wraps node 0, links it and appends it to the model.
bool close_tree(PyObject* self, PyObject* model) {
  Ref table = get_attr(self, g_names.xgbNodeList);
  if (!table) return false;
  Ref root_node = Ref::steal(PyObject_GetItem(table.get(), g_state.zero));
  if (!root_node) return false;
  Ref tree = new_tree(root_node.get());
  if (!tree || !link_tree_of(self, tree.get())) return false;
  return static_cast<bool>(call_method(model, g_names.add_tree, tree.get()));
}

Ref new_model(PyObject* self) {
  Ref cls = global(g_names.XgbModel);
  if (!cls) return nullptr;
  Ref verbosity = get_attr(self, g_names._verbosity);
  if (!verbosity) return nullptr;
  return Ref::steal(PyObject_CallOneArg(cls.get(), verbosity.get()));
}

// Whitespace-stripped text, as str.strip() gives it.
Ref stripped(PyObject* line) {
  if (!PyUnicode_CheckExact(line)) return call_method(line, g_names.strip);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(line);
  const int kind = PyUnicode_KIND(line);
  const void* data = PyUnicode_DATA(line);
  Py_ssize_t begin = 0;
  Py_ssize_t end = length;
  while (begin < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, begin))) ++begin;
  while (end > begin && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
  if (begin == 0 && end == length) return Ref::borrow(line);
  return Ref::steal(PyUnicode_Substring(line, begin, end));
}

// not line or line.startswith("booster")
int is_separator(PyObject* line) {
  if (PyUnicode_CheckExact(line)) {
    if (PyUnicode_GET_LENGTH(line) == 0) return 1;
    return PyUnicode_Tailmatch(line, g_names.booster, 0, PY_SSIZE_T_MAX, -1) > 0;
  }
  const int truth = PyObject_IsTrue(line);
  if (truth <= 0) return truth < 0 ? -1 : 1;
  Ref starts = Ref::steal(PyObject_CallMethod(line, "startswith", "O", g_names.booster));
  return starts ? PyObject_IsTrue(starts.get()) : -1;
}

// Writes "Constructing tree #<count>\n" to sys.stdout.
bool report_tree(PyObject* count) {
  Ref sys = global(g_names.sys);
  if (!sys) return false;
  Ref out = get_attr(sys.get(), g_names.stdout);
  Ref text = Ref::steal(PyUnicode_FromFormat("Constructing tree #%S\n", count));
  return out && text && call_method(out.get(), g_names.write, text.get());
}

bool print_line(const char* text) {
  Ref print = global(g_names.print);
  Ref message = Ref::steal(PyUnicode_FromString(text));
  return print && message && Ref::steal(PyObject_CallOneArg(print.get(), message.get()));
}

// Closes a tree of the file reader: counts it, reports it at verbosity 2.
bool close_counted_tree(PyObject* self, PyObject* model, Ref& count) {
  count = Ref::steal(PyNumber_Add(count.get(), g_state.one));
  if (!count) return false;
  const int loud = attr_at_least(self, g_names._verbosity, g_state.two);
  if (loud < 0 || (loud && !report_tree(count.get()))) return false;
  return close_tree(self, model);
}

// Whether obj.name is still the module's own operation `impl`.
bool own_method(PyObject* obj, PyObject* name, pyext::OpImpl impl) {
  PyObject* method = nullptr;
  const int unbound = pyext::rt::get_method(obj, name, &method);
  Ref found = Ref::steal(method);
  PyErr_Clear();
  return unbound && is_own_operation(found.get(), impl);
}

// A file read in which no code of a caller's can run: the parser, the model,
// their classes and the node and tree classes as the module made them, a
// text file the runtime's own open made (`runtime_file`; a text file made
// otherwise may read through a caller's object), plain limits and a
// verbosity below the per-tree messages.
// The attributes of the parser and the model are plain, so that reading
// them runs no caller code, and so are the module's names (a key of a
// caller's in the namespace would run its __eq__ in a lookup, and could
// rebind a class already looked up); the classes are checked again at the
// end, after the module's names were looked up.
bool quiet_read(PyObject* self, PyObject* file, bool runtime_file, PyObject* max_trees,
                PyObject* model) {
  auto own_objects = [self, model] {
    return Py_TYPE(self) == reinterpret_cast<PyTypeObject*>(g_state.parser.cls) &&
           pristine(g_state.parser.cls, g_state.parser) &&
           Py_TYPE(model) == reinterpret_cast<PyTypeObject*>(g_state.model.cls) &&
           pristine(g_state.model.cls, g_state.model) && pyext::rt::plain_attributes(self) &&
           pyext::rt::plain_attributes(model);
  };
  if (!own_objects() || !runtime_file || !pyext::rt::is_runtime_type(file, "_io.TextIOWrapper") ||
      !PyLong_CheckExact(max_trees) || !pyext::rt::text_keys_only(g_state.ns)) {
    return false;
  }
  Ref node_cls = global(g_names.XgbTreeNode);
  Ref tree_cls = global(g_names.XgbTree);
  Ref verbosity = get_attr(self, g_names._verbosity);
  Ref leaf_re = get_attr(self, g_names.leafRegex);
  Ref split_re = get_attr(self, g_names.nodeRegex);
  Ref trees = get_attr(model, g_names.XgbTrees);
  PyErr_Clear();
  int overflow = 0;
  return node_cls && pristine(node_cls.get(), g_state.node) && tree_cls &&
         pristine(tree_cls.get(), g_state.tree) && verbosity &&
         PyLong_CheckExact(verbosity.get()) &&
         PyLong_AsLongAndOverflow(verbosity.get(), &overflow) < 2 && overflow == 0 && leaf_re &&
         is_known_pattern(leaf_re.get(), g_state.leaf_pattern, g_state.known_leaf_re) && split_re &&
         is_known_pattern(split_re.get(), g_state.split_pattern, g_state.known_split_re) && trees &&
         PyList_CheckExact(trees.get()) &&
         own_method(self, g_names.parse_xgb_tree_node, parser_parse_xgb_tree_node) &&
         own_method(self, g_names.construct_xgb_tree, parser_construct_xgb_tree) &&
         own_method(model, g_names.add_tree, model_add_tree) && own_objects() &&
         pristine(node_cls.get(), g_state.node) && pristine(tree_cls.get(), g_state.tree);
}

// What a quiet read keeps at hand instead of reading it through the parser
// and the model again for every line: nothing can change it meanwhile.
struct Quiet {
  PyObject* self;
  Ref table;  // self.xgbNodeList
  Ref trees;  // model.XgbTrees
  FeatureTexts texts;

  bool new_table() {
    table = Ref::steal(PyDict_New());
    return table && PyObject_SetAttr(self, g_names.xgbNodeList, table.get()) == 0;
  }

  // The line's node, stored under its number; None when the line matches
  // no pattern. The line is already stripped.
  Ref add_line(PyObject* line) {
    Chars chars;
    if (scannable(line, chars)) return add_chars(chars);
    Fields f;
    Kind kind = generic_fields(g_state.known_leaf_re, line, "iff", Kind::Leaf, f);
    if (kind == Kind::NoMatch) {
      kind = generic_fields(g_state.known_split_re, line, "itfiiff", Kind::Split, f);
    }
    return add_node(kind, f);
  }

  // As add_line, for the scannable characters of a stripped line.
  Ref add_chars(const Chars& line) {
    Fields f;
    Kind kind = leaf_fields(line, f);
    if (kind == Kind::NoMatch) kind = split_fields(line, f, &texts);
    return add_node(kind, f);
  }

  // A bare tree for each node read, made just before the node and filled
  // when the tree is linked. The collector then meets every tree before the
  // node and the subtrees it holds, the order it walks fastest. A dump lists
  // a tree's nodes in the order the linking visits them, so the spares are
  // taken in turn; any bare tree would do for any node.
  struct Spare {
    PyObject* node;  // only compared: which node the tree was made for
    Ref tree;
  };
  pyext::Handles<Spare> spare_trees;
  std::size_t next_spare = 0;
  CollectorPause* pause = nullptr;  // the read's, held over its own work

  Ref spare_for(PyObject* node) {
    if (next_spare < spare_trees.size() && spare_trees[next_spare].node == node) {
      return std::move(spare_trees[next_spare++].tree);
    }
    return nullptr;
  }

  Ref add_node(Kind kind, const Fields& f) {
    if (kind == Kind::Error) return nullptr;
    if (kind == Kind::NoMatch) return Ref::borrow(Py_None);
    Ref spare;
    if (find_tree_places() && !(spare = new_instance(g_state.tree.cls))) return nullptr;
    Ref node = node_of(kind, f, pause);
    if (!node || PyDict_SetItem(table.get(), f.number.get(), node.get()) < 0) return nullptr;
    if (spare && !spare_trees.push({node.get(), std::move(spare)})) return nullptr;
    return node;
  }

  // A tree as its constructor and the linking would leave it: its three
  // attributes stored in place, in their order.
  Ref tree_of(PyObject* node, PyObject* left, PyObject* right, Ref tree) {
    if (!find_tree_places()) return make_tree(node, left, right);
    if (!tree && !(tree = new_instance(g_state.tree.cls))) return nullptr;
    if (fill_tree_inline(tree.get(), left, right, node)) return tree;
    if (!set_attrs(tree.get(),
                   {{g_names.left, left}, {g_names.right, right}, {g_names.node, node}}))
      return nullptr;
    return tree;
  }

  // The tree below `node`, linked depth first, left first.
  Ref linked(PyObject* node) {
    RecursionGuard guard(" while linking a tree");
    if (!guard.ok()) return nullptr;
    Ref spare = spare_for(node);
    Ref sides[2] = {Ref::borrow(Py_None), Ref::borrow(Py_None)};
    // The node is one of this read's, as it was made; nothing else has
    // seen it yet.
    for (int i = 0; i < 2; ++i) {
      Ref number = child_number(node, node_attr::kLeftChild + i);
      if (!number) return nullptr;
      if (number.get() == Py_None) continue;
      Ref child = Ref::borrow(PyDict_GetItemWithError(table.get(), number.get()));
      if (!child) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, number.get());
        return nullptr;
      }
      sides[i] = linked(child.get());
      if (!sides[i]) return nullptr;
    }
    return tree_of(node, sides[0].get(), sides[1].get(), std::move(spare));
  }

  bool close_tree() {
    Ref root = Ref::borrow(PyDict_GetItemWithError(table.get(), g_state.zero));
    if (!root) {
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, g_state.zero);
      return false;
    }
    Ref tree = linked(root.get());
    spare_trees.clear();
    next_spare = 0;
    return tree && PyList_Append(trees.get(), tree.get()) == 0;
  }
};

// Reads the lines of an open file; returns the model, None, or null.
Ref read_lines(PyObject* self, PyObject* file, bool runtime_file, PyObject* max_trees,
               PyObject* model) {
  Quiet quiet_state{self};
  Quiet* quiet = nullptr;  // &quiet_state for a quiet read
  if (quiet_read(self, file, runtime_file, max_trees, model)) {
    quiet_state.table = get_attr(self, g_names.xgbNodeList);
    quiet_state.trees = get_attr(model, g_names.XgbTrees);
    if (!quiet_state.table || !quiet_state.trees) return nullptr;
    quiet = &quiet_state;
  }
  // A quiet read runs only the module's and the runtime's own code (the file
  // is the runtime's own), so the collector waits until it ends.
  CollectorPause pause(quiet != nullptr);
  if (quiet) quiet->pause = &pause;
  Ref count = Ref::borrow(g_state.zero);
  Ref iter = Ref::steal(PyObject_GetIter(file));
  if (!iter) return nullptr;
  while (Ref raw = Ref::steal(PyIter_Next(iter.get()))) {
    Chars chars;
    if (quiet && stripped_ascii(raw.get(), chars) && scannable(chars)) {
      // The common line of a dump, read in place.
      constexpr std::string_view kBooster = "booster";
      if (!chars.s.empty() && chars.s.substr(0, kBooster.size()) != kBooster) {
        Ref node = quiet->add_chars(chars);
        if (!node) return nullptr;
        if (node.get() == Py_None) return node;
        continue;
      }
    } else {
      Ref line = stripped(raw.get());
      if (!line) return nullptr;
      const int separator = is_separator(line.get());
      if (separator < 0) return nullptr;
      if (!separator) {
        Ref node = quiet ? quiet->add_line(line.get()) : parse_line_of(self, line.get());
        if (!node) return nullptr;
        if (node.get() == Py_None) return node;
        if (!quiet && !store_node(self, node.get())) return nullptr;
        continue;
      }
    }
    const int has_tree = table_has_tree(self);
    if (has_tree < 0) return nullptr;
    if (!has_tree) continue;
    if (quiet) {
      count = Ref::steal(PyNumber_Add(count.get(), g_state.one));
      if (!count || !quiet->close_tree() || !quiet->new_table()) return nullptr;
    } else if (!close_counted_tree(self, model, count) || !new_node_table(self)) {
      return nullptr;
    }
    const int limit = PyObject_RichCompareBool(count.get(), max_trees, Py_EQ);
    if (limit < 0) return nullptr;
    if (limit) {
      pause.resume();
      const int told = attr_at_least(self, g_names._verbosity, g_state.one);
      if (told < 0 || (told && !print_line("maxTrees reached"))) return nullptr;
      return Ref::borrow(model);
    }
  }
  if (PyErr_Occurred()) return nullptr;
  const int has_tree = table_has_tree(self);
  if (has_tree <= 0) return has_tree < 0 ? nullptr : Ref::borrow(model);
  // A limit of 0, like a negative one, keeps every tree, the last one too.
  int unlimited = PyObject_RichCompareBool(max_trees, g_state.zero, Py_LE);
  if (unlimited < 0) return nullptr;
  const int below = unlimited ? 1 : PyObject_RichCompareBool(count.get(), max_trees, Py_LT);
  if (below < 0) return nullptr;
  if (!below) return Ref::borrow(model);
  if (quiet) {
    if (!quiet->close_tree() || !quiet->new_table()) return nullptr;
  } else if (!close_counted_tree(self, model, count) || !new_node_table(self)) {
    return nullptr;
  }
  return Ref::borrow(model);
}

}  // namespace

PyObject* parser_get_xgb_model_from_file(Operation*, PyObject* const* params) {
  PyObject* self = params[0];
  Ref model = new_model(self);
  if (!model || !new_node_table(self)) return nullptr;
  Ref open = global(g_names.open);
  Ref mode = Ref::steal(PyUnicode_FromString("r"));
  if (!open || !mode) return nullptr;
  Ref file = Ref::steal(PyObject_CallFunctionObjArgs(open.get(), params[1], mode.get(), nullptr));
  if (!file) return nullptr;
  // As a `with` block: the file is left through __exit__ whichever way the
  // read ends.
  Ref entered = Ref::steal(PyObject_CallMethod(file.get(), "__enter__", nullptr));
  if (!entered) return nullptr;
  const bool runtime_file = open.get() == g_state.builtin_open && entered.get() == file.get();
  Ref result = read_lines(self, entered.get(), runtime_file, params[2], model.get());
  if (!result) {
    // __exit__ sees the error normalised; it is raised again unless __exit__
    // suppresses it.
    pyext::TakenError failure = pyext::TakenError::take();
    failure.normalize();
    Ref suppress = Ref::steal(
        PyObject_CallMethod(file.get(), "__exit__", "OOO", failure.type.get(), failure.value.get(),
                            failure.traceback ? failure.traceback.get() : Py_None));
    if (!suppress) return nullptr;
    const int quiet = PyObject_IsTrue(suppress.get());
    if (quiet < 0) return nullptr;
    if (!quiet) {
      failure.restore();
      return nullptr;
    }
    return model.release();
  }
  Ref done =
      Ref::steal(PyObject_CallMethod(file.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  if (!done) return nullptr;
  return result.release();
}

PyObject* parser_get_xgb_model_from_memory(Operation*, PyObject* const* params) {
  PyObject* self = params[0];
  PyObject* max_trees = params[2];
  Ref model = new_model(self);
  if (!model || !new_node_table(self)) return nullptr;
  Ref count = Ref::borrow(g_state.zero);
  Ref trees = Ref::steal(PyObject_GetIter(params[1]));
  if (!trees) return nullptr;
  while (Ref text = Ref::steal(PyIter_Next(trees.get()))) {
    if (!new_node_table(self)) return nullptr;
    Ref pieces = call_method(text.get(), g_names.split, g_state.newline);
    if (!pieces) return nullptr;
    Ref lines = Ref::steal(PyObject_GetIter(pieces.get()));
    if (!lines) return nullptr;
    while (Ref piece = Ref::steal(PyIter_Next(lines.get()))) {
      Ref line = stripped(piece.get());
      if (!line) return nullptr;
      const int present = PyObject_IsTrue(line.get());
      if (present < 0) return nullptr;
      if (!present) continue;
      Ref node = parse_line_of(self, line.get());
      if (!node) return nullptr;
      if (node.get() == Py_None) return node.release();
      if (!store_node(self, node.get())) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    count = Ref::steal(PyNumber_Add(count.get(), g_state.one));
    if (!count || !close_tree(self, model.get())) return nullptr;
    const int limit = PyObject_RichCompareBool(count.get(), max_trees, Py_EQ);
    if (limit < 0) return nullptr;
    if (limit) break;
  }
  if (PyErr_Occurred()) return nullptr;
  return model.release();
}

}  // namespace sylvane
