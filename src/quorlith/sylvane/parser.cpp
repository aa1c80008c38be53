// The text-dump parser: one line into a node, and the linking of a tree's
// nodes, each through the parser object, which a caller may override.
#include "parser.hpp"

#include "lines.hpp"
#include "nodes.hpp"
#include "runtime.hpp"

namespace sylvane {

namespace {

// parse_xgb_tree_node: a new node, None when the line matches neither
// pattern, null on error.
Ref parse_line(PyObject* self, PyObject* line) {
  Ref node_cls = global(g_names.XgbTreeNode);
  if (!node_cls) return nullptr;
  bool made_here = pristine(node_cls.get(), g_state.node);
  Ref node;
  if (!made_here) {
    // A class of the caller's: made first, as the line is matched after.
    node = Ref::steal(PyObject_CallNoArgs(node_cls.get()));
    if (!node) return nullptr;
  }
  Fields f;
  const Kind kind = match_line(self, line, f);
  if (kind == Kind::Error) return nullptr;
  if (kind == Kind::NoMatch) return Ref::borrow(Py_None);
  if (made_here && !pristine(node_cls.get(), g_state.node)) {
    // The matching ran caller code that changed the class: the node is the
    // one its constructor made before, given the fields through the class as
    // it is now.
    node = node_from_template(false, {});
    if (!node) return nullptr;
    made_here = false;
  }
  if (made_here) return node_of(kind, f);
  return store_line_fields(node.get(), kind, f) ? node : nullptr;
}

// ---------------------------------------------------------------------------
// Calls through the parser object, which a caller may override.

// self.<name>(arg), going straight to `native` while the attribute is still
// this module's own operation.
Ref call_own(PyObject* self, PyObject* name, PyObject* arg, pyext::OpImpl impl,
             Ref (*native)(PyObject*, PyObject*)) {
  PyObject* method = nullptr;
  const int unbound = pyext::rt::get_method(self, name, &method);
  Ref found = Ref::steal(method);
  if (!found) return nullptr;
  if (unbound && is_own_operation(found.get(), impl)) {
    return native(self, arg);
  }
  if (unbound) {
    PyObject* args[] = {self, arg};
    return Ref::steal(PyObject_Vectorcall(found.get(), args, 2, nullptr));
  }
  return Ref::steal(PyObject_CallOneArg(found.get(), arg));
}

Ref link_tree(PyObject* self, PyObject* tree);

}  // namespace

Ref parse_line_of(PyObject* self, PyObject* line) {
  return call_own(self, g_names.parse_xgb_tree_node, line, parser_parse_xgb_tree_node, parse_line);
}

Ref link_tree_of(PyObject* self, PyObject* tree) {
  return call_own(self, g_names.construct_xgb_tree, tree, parser_construct_xgb_tree, link_tree);
}

Ref new_tree(PyObject* node) {
  Ref cls = global(g_names.XgbTree);
  if (!cls) return nullptr;
  if (pristine(cls.get(), g_state.tree)) return make_tree(node);
  return Ref::steal(PyObject_CallOneArg(cls.get(), node));
}

namespace {

// construct_xgb_tree: links the subtree below `tree`, depth first, left first.
Ref link_tree(PyObject* self, PyObject* tree) {
  RecursionGuard guard(" while linking a tree");
  if (!guard.ok()) return nullptr;
  const std::pair<PyObject*, PyObject*> sides[] = {{g_names.LeftChild, g_names.left},
                                                   {g_names.RightChild, g_names.right}};
  for (const auto& [child_attr, side] : sides) {
    Ref node = get_attr(tree, g_names.node);
    if (!node) return nullptr;
    Ref number = get_attr(node.get(), child_attr);
    if (!number) return nullptr;
    if (number.get() == Py_None) continue;
    Ref table = get_attr(self, g_names.xgbNodeList);
    if (!table) return nullptr;
    Ref child_node = Ref::steal(PyObject_GetItem(table.get(), number.get()));
    if (!child_node) return nullptr;
    Ref child = new_tree(child_node.get());
    if (!child || PyObject_SetAttr(tree, side, child.get()) < 0) return nullptr;
    Ref linked = get_attr(tree, side);
    if (!linked || !link_tree_of(self, linked.get())) return nullptr;
  }
  return Ref::borrow(Py_None);
}

}  // namespace

PyObject* parser_init(Operation*, PyObject* const* params) {
  PyObject* self = params[0];
  if (PyObject_SetAttr(self, g_names._verbosity, params[1]) < 0) return nullptr;
  Ref re = global(g_names.re);
  if (!re) return nullptr;
  Ref split_re = call_method(re.get(), g_names.compile, g_state.split_pattern);
  if (!split_re || PyObject_SetAttr(self, g_names.nodeRegex, split_re.get()) < 0) return nullptr;
  Ref leaf_re = call_method(re.get(), g_names.compile, g_state.leaf_pattern);
  if (!leaf_re || PyObject_SetAttr(self, g_names.leafRegex, leaf_re.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* parser_construct_xgb_tree(Operation*, PyObject* const* params) {
  return link_tree(params[0], params[1]).release();
}

PyObject* parser_parse_xgb_tree_node(Operation*, PyObject* const* params) {
  return parse_line(params[0], params[1]).release();
}

}  // namespace sylvane
