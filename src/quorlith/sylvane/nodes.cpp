// Nodes and trees of the module's own classes, made by a read and filled in
// place the way their constructors and the parser's stores would leave them.
#include <utility>

#include "nodes.hpp"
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
    const std::pair<PyObject*, PyObject*> items[] = {
        {n.Feature, g.empty_text},   {n.Gain, g.float_zero},       {n.Cover, g.float_zero},
        {n.Number, g.minus_one},     {n.LeftChild, Py_None},       {n.RightChild, Py_None},
        {n.LeafValue, g.float_zero}, {n.SplitValue, g.float_zero}, {n.IsLeaf, Py_False}};
    for (const auto& [name, value] : items) {
      if (PyDict_SetItem(attrs.get(), name, value) < 0) return nullptr;
    }
    if (is_leaf && PyDict_SetItem(attrs.get(), n.IsLeaf, Py_True) < 0) return nullptr;
    return attrs;
  });
}

// A copy of a template made whole by the runtime has its entries in the
// template's order, so a value is replaced in place, without a lookup.
layout::TextEntry* node_entries(PyObject* attrs) {
  layout::TextEntry* entries = layout::text_entries(attrs, node_attr::kCount);
  // Keys are checked at both ends: the copy came from one of the templates.
  const bool from_template = entries && entries[node_attr::kFeature].key == n.Feature &&
                             entries[node_attr::kIsLeaf].key == n.IsLeaf;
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
bool find_places(layout::Places<N>& places, PyObject* cls, PyObject* const (&names)[N],
                 bool& given, pyext::OpImpl init) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  if (places.find(type, names)) return true;
  if (given) return false;
  given = true;
  give_places(cls, init);
  return places.find(type, names);
}

bool find_node_places() {
  static bool given = false;
  return find_places(node_places, g.node.cls, g.node_names, given, node_init);
}

// Where trees keep `left`, `right` and `node` among their inline values.
layout::Places<3> tree_places;

}  // namespace

bool find_tree_places() {
  static bool given = false;
  return find_places(tree_places, g.tree.cls, {n.left, n.right, n.node}, given, tree_init);
}

bool fill_tree_inline(PyObject* tree, PyObject* left, PyObject* right, PyObject* node) {
  return tree_places.fill(tree, {left, right, node});
}

namespace {

// A node of the module's own (unchanged) class with its attributes in the
// constructor's order, stored in place as the instances of the class keep
// them; null without an error when its instances keep no such places. Where
// the layout is not known, the generic attribute stores fill the node: they
// keep the values inline too, smaller and as fast as a whole dictionary.
Ref inline_node(bool is_leaf, std::initializer_list<std::pair<int, PyObject*>> values) {
  if (layout::kKnown && !find_node_places()) return nullptr;
  PyObject* items[node_attr::kCount] = {g.empty_text, g.float_zero, g.float_zero,
                                 g.minus_one,  Py_None,      Py_None,
                                 g.float_zero, g.float_zero, is_leaf ? Py_True : Py_False};
  for (const auto& [slot, value] : values) items[slot] = value;
  Ref node = new_instance(g.node.cls);
  if (!node) return nullptr;
  if (node_places.fill(node.get(), items)) return node;
  for (int i = 0; i < node_attr::kCount; ++i) {
    if (PyObject_SetAttr(node.get(), g.node_names[i], items[i]) < 0) return nullptr;
  }
  return node;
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
  return get_attr(node, g.node_names[slot]);
}

Ref node_from_template(bool is_leaf, std::initializer_list<std::pair<int, PyObject*>> values) {
  PyObject* base = node_template(is_leaf);
  if (base == nullptr) return nullptr;
  Ref attrs = Ref::steal(PyDict_Copy(base));
  if (!attrs) return nullptr;
  if (layout::TextEntry* entries = node_entries(attrs.get())) {
    for (const auto& [slot, value] : values) Py_SETREF(entries[slot].value, Py_NewRef(value));
  } else {
    for (const auto& [slot, value] : values) {
      if (PyDict_SetItem(attrs.get(), g.node_names[slot], value) < 0) return nullptr;
    }
  }
  return pyext::instance_with_dict(reinterpret_cast<PyTypeObject*>(g.node.cls), std::move(attrs));
}

Ref node_with(bool is_leaf, std::initializer_list<std::pair<int, PyObject*>> values) {
  if (Ref node = inline_node(is_leaf, values)) return node;
  if (PyErr_Occurred()) return nullptr;
  return node_from_template(is_leaf, values);
}

Ref node_of(Kind kind, const Fields& f) {
  if (kind == Kind::Leaf) {
    return node_with(true, {{node_attr::kCover, f.cover.get()},
                            {node_attr::kNumber, f.number.get()},
                            {node_attr::kLeafValue, f.leaf_value.get()}});
  }
  return node_with(false, {{node_attr::kFeature, f.feature.get()},
                           {node_attr::kGain, f.gain.get()},
                           {node_attr::kCover, f.cover.get()},
                           {node_attr::kNumber, f.number.get()},
                           {node_attr::kLeftChild, f.yes.get()},
                           {node_attr::kRightChild, f.no.get()},
                           {node_attr::kSplitValue, f.split_value.get()}});
}

}  // namespace sylvane
