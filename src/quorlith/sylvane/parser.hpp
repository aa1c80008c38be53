// What the dump readers take from the parser: its steps, called through the
// parser object as a caller may have overridden them.
#pragma once

#include <Python.h>

#include "sylvane.hpp"

namespace sylvane {

// self.parse_xgb_tree_node(line)
Ref parse_line_of(PyObject* self, PyObject* line);
// self.construct_xgb_tree(tree)
Ref link_tree_of(PyObject* self, PyObject* tree);
// XgbTree(node), with the class bound in the module now.
Ref new_tree(PyObject* node);

}  // namespace sylvane
