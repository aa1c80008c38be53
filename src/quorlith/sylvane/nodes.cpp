// Nodes and trees of the module's own classes, made by a read and filled in
// place the way their constructors and the parser's stores would leave them.
#include "nodes.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "runtime.hpp"

namespace sylvane {

namespace {

// The runtime's own layout of attribute storage, for filling the nodes and
// trees of a read (one runtime version only; elsewhere the generic calls).
namespace layout = pyext::rt::layout;

// The attributes of a node as its constructor leaves them, in their order,
// with `is_leaf` set. Holds only atoms, so it and its copies stay untracked by
// the collector.
PyObject* node_template(bool is_leaf) {
  static pyext::Lasting made[2];
  return made[is_leaf].get([is_leaf]() -> Ref {
    Ref attrs = Ref::steal(PyDict_New());
    if (!attrs) return nullptr;
    for (int i = 0; i < node_attr::kCount; ++i) {
      if (PyDict_SetItem(attrs.get(), g_state.node_names[i], g_state.node_defaults[i]) < 0)
        return nullptr;
    }
    if (is_leaf && PyDict_SetItem(attrs.get(), g_names.IsLeaf, Py_True) < 0) return nullptr;
    return attrs;
  });
}

// A copy of a template made whole by the runtime has its entries in the
// template's order, so a value is replaced in place, without a lookup.
layout::TextEntry* node_entries(PyObject* attrs) {
  layout::TextEntry* entries = layout::text_entries(attrs, node_attr::kCount);
  // Keys are checked at both ends: the copy came from one of the templates.
  const bool from_template = entries && entries[node_attr::kFeature].key == g_names.Feature &&
                             entries[node_attr::kIsLeaf].key == g_names.IsLeaf;
  return from_template ? entries : nullptr;
}

// Where nodes keep their attributes among their inline values.
layout::Places<node_attr::kCount> node_places;

// Makes one instance of a class of the module's own with its constructor
// `init` (given None for a parameter), so that the class's instances have
// places for its attributes.
void give_places(PyObject* cls, pyext::OpImpl init) {
  Ref first = new_instance(cls);
  PyObject* const params[] = {first.get(), Py_None};
  if (!first || !Ref::steal(init(nullptr, params))) PyErr_Clear();
}

// Finds `places` for `names` in the instances of the module's class `cls`,
// giving them places once (with `init`) when they have none yet.
template <int N>
bool find_places(layout::Places<N>& places, PyObject* cls, PyObject* const (&names)[N], bool& given,
                 pyext::OpImpl init) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  if (places.find(type, names)) return true;
  if (given) return false;
  given = true;
  give_places(cls, init);
  return places.find(type, names);
}

bool find_node_places() {
  static bool given = false;
  return find_places(node_places, g_state.node.cls, g_state.node_names, given, node_init);
}

// Where trees keep `left`, `right` and `node` among their inline values.
layout::Places<3> tree_places;

}  // namespace

bool find_tree_places() {
  static bool given = false;
  return find_places(tree_places, g_state.tree.cls, {g_names.left, g_names.right, g_names.node},
                     given, tree_init);
}

bool fill_tree_inline(PyObject* tree, PyObject* left, PyObject* right, PyObject* node) {
  return tree_places.fill(tree, {left, right, node});
}

namespace {

// Whether the node class is still as the module made it. Making a node may
// run a finaliser that changes it; then the class call's remaining steps
// run through the class as it is now (see node_of).
bool node_class_holds() { return pristine(g_state.node.cls, g_state.node); }

// A node of the module's own class with its attributes in the constructor's
// order, stored in place as the instances of the class keep them; null
// without an error when its instances keep no such places. Where the layout
// is not known, the generic attribute stores fill the node: they keep the
// values inline too, smaller and as fast as a whole dictionary. `changed`:
// the class changed while the node was made, which is returned bare.
Ref inline_node(bool is_leaf, std::initializer_list<std::pair<int, PyObject*>> values,
                bool& changed) {
  if (layout::kKnown && !find_node_places()) return nullptr;
  PyObject* items[node_attr::kCount];
  std::copy(std::begin(g_state.node_defaults), std::end(g_state.node_defaults), items);
  items[node_attr::kIsLeaf] = is_leaf ? Py_True : Py_False;
  for (const auto& [slot, value] : values) items[slot] = value;
  Ref node = new_instance(g_state.node.cls);
  if (!node) return nullptr;
  if (!node_class_holds()) {
    changed = true;
    return node;
  }
  if (node_places.fill(node.get(), items)) return node;
  for (int i = 0; i < node_attr::kCount; ++i) {
    if (PyObject_SetAttr(node.get(), g_state.node_names[i], items[i]) < 0) return nullptr;
  }
  return node;
}

// Has the collector track `attrs`, whose entries were written in place, when
// `value` may take part in a cycle: the test the runtime's own dictionary
// makes on a store. A copy of an untracked template starts untracked.
void track_for(PyObject* attrs, PyObject* value) {
  if (PyObject_GC_IsTracked(attrs) || !PyObject_IS_GC(value)) return;
  if (PyTuple_CheckExact(value) && !PyObject_GC_IsTracked(value)) return;
  PyObject_GC_Track(attrs);
}

// The attribute dictionary of a node: a copy of the template with `values`.
Ref template_attrs(bool is_leaf, std::initializer_list<std::pair<int, PyObject*>> values) {
  PyObject* base = node_template(is_leaf);
  if (base == nullptr) return nullptr;
  Ref attrs = Ref::steal(PyDict_Copy(base));
  if (!attrs) return nullptr;
  if (layout::TextEntry* entries = node_entries(attrs.get())) {
    for (const auto& [slot, value] : values) {
      Py_SETREF(entries[slot].value, Py_NewRef(value));
      track_for(attrs.get(), value);
    }
  } else {
    for (const auto& [slot, value] : values) {
      if (PyDict_SetItem(attrs.get(), g_state.node_names[slot], value) < 0) return nullptr;
    }
  }
  return attrs;
}

// A bare node given `attrs` unless the class changed while it was made.
Ref node_given(Ref attrs, bool* changed) {
  Ref node = pyext::bare_instance(reinterpret_cast<PyTypeObject*>(g_state.node.cls));
  if (!node) return nullptr;
  if (changed != nullptr && !node_class_holds()) {
    *changed = true;
    return node;
  }
  if (!pyext::rt::install_instance_dict(node.get(), std::move(attrs))) return nullptr;
  return node;
}

// As node_from_template, checking the class once the node is made; `changed`
// as for inline_node.
Ref node_with(bool is_leaf, std::initializer_list<std::pair<int, PyObject*>> values,
              bool& changed) {
  if (Ref node = inline_node(is_leaf, values, changed)) return node;
  if (PyErr_Occurred()) return nullptr;
  Ref attrs = template_attrs(is_leaf, values);
  if (!attrs) return nullptr;
  return node_given(std::move(attrs), &changed);
}

}  // namespace

Ref child_number(PyObject* node, int slot) {
  if (PyObject** values = layout::inline_values(node)) {
    if (node_places.keys != nullptr) {
      if (PyObject* number = values[node_places.index[slot]]) return Ref::borrow(number);
    }
  } else if (PyObject* attrs = pyext::rt::dict_for_attribute_reads(node)) {
    if (layout::TextEntry* entries = node_entries(attrs)) return Ref::borrow(entries[slot].value);
  }
  return get_attr(node, g_state.node_names[slot]);
}

Ref node_from_template(bool is_leaf, std::initializer_list<std::pair<int, PyObject*>> values) {
  Ref attrs = template_attrs(is_leaf, values);
  if (!attrs) return nullptr;
  return node_given(std::move(attrs), nullptr);
}

bool store_line_fields(PyObject* node, Kind kind, const Fields& f) {
  if (kind == Kind::Leaf) {
    return set_attrs(node, {{g_names.Number, f.number.get()},
                            {g_names.LeafValue, f.leaf_value.get()},
                            {g_names.Cover, f.cover.get()},
                            {g_names.IsLeaf, Py_True}});
  }
  return set_attrs(node, {{g_names.Number, f.number.get()},
                          {g_names.Feature, f.feature.get()},
                          {g_names.SplitValue, f.split_value.get()},
                          {g_names.LeftChild, f.yes.get()},
                          {g_names.RightChild, f.no.get()},
                          {g_names.Gain, f.gain.get()},
                          {g_names.Cover, f.cover.get()},
                          {g_names.IsLeaf, Py_False}});
}

Ref node_of(Kind kind, const Fields& f, CollectorPause* pause) {
  bool changed = false;
  Ref node;
  if (kind == Kind::Leaf) {
    node = node_with(true,
                     {{node_attr::kCover, f.cover.get()},
                      {node_attr::kNumber, f.number.get()},
                      {node_attr::kLeafValue, f.leaf_value.get()}},
                     changed);
  } else {
    node = node_with(false,
                     {{node_attr::kFeature, f.feature.get()},
                      {node_attr::kGain, f.gain.get()},
                      {node_attr::kCover, f.cover.get()},
                      {node_attr::kNumber, f.number.get()},
                      {node_attr::kLeftChild, f.yes.get()},
                      {node_attr::kRightChild, f.no.get()},
                      {node_attr::kSplitValue, f.split_value.get()}},
                     changed);
  }
  if (!node || !changed) return node;
  // The rest of the class call, through the class as it is now, then the
  // parser's stores: caller code, so the collector runs again first.
  if (pause != nullptr) pause->resume();
  PyTypeObject* type = Py_TYPE(node.get());
  if (type->tp_init != nullptr && type->tp_init(node.get(), g_state.empty_tuple, nullptr) < 0) {
    return nullptr;
  }
  return store_line_fields(node.get(), kind, f) ? node : nullptr;
}

}  // namespace sylvane
