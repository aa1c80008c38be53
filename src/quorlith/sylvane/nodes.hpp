// Nodes and trees of the module's own classes, made by a read and filled in
// place the way their constructors and the parser's stores would leave them.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <utility>

#include "lines.hpp"
#include "sylvane.hpp"

namespace sylvane {

// The places of a tree's attributes among the inline values of the tree
// class's instances, found (again) when the class's shared names changed;
// false when its instances keep no such places.
bool find_tree_places();
// Fills a fresh tree's empty inline values once find_tree_places answered
// true; false (nothing stored) when this tree keeps none.
bool fill_tree_inline(PyObject* tree, PyObject* left, PyObject* right, PyObject* node);

// A child number of a node made by this module's read (`slot`: kLeftChild
// or kRightChild), read where the node keeps it.
Ref child_number(PyObject* node, int slot);

// A node of the module's own class, as it is now, holding `values` (by
// node_attr::Index) in the attribute order: its attribute dictionary is made
// whole, as a copy of the template with the values replaced, and installed
// on a bare instance (no attribute store of the class runs).
Ref node_from_template(bool is_leaf, std::initializer_list<std::pair<int, PyObject*>> values);

// The fields of a matched line stored on `node` through its class, in the
// order of the parser's stores.
bool store_line_fields(PyObject* node, Kind kind, const Fields& f);

// A node of the module's own (unchanged) class with the fields of a matched
// line, as the constructor and the parser's stores would leave it, filled in
// place. When a finaliser run by the node's allocation changed the class,
// the node gets the constructor the class has now and the parser's stores,
// with the collector `pause` (if any) ended first.
Ref node_of(Kind kind, const Fields& f, CollectorPause* pause = nullptr);

}  // namespace sylvane
