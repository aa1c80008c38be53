// Matching of dump lines: the native scanner where it gives what the
// runtime's pattern engine would, else the pattern objects themselves; the
// groups come out as the values a node takes.
#pragma once

#include <Python.h>

#include <string_view>
#include <unordered_map>

#include "chars.hpp"
#include "handles.hpp"
#include "sylvane.hpp"

namespace sylvane {

enum class Kind { Leaf, Split, NoMatch, Error };

// The groups of a matched line, as new values ready for the node.
struct Fields {
  Ref number, leaf_value, cover, feature, split_value, yes, no, gain;
};

// Feature texts met during one read, so that equal names share one text
// object (cheaper to make, and compared by identity later on).
class FeatureTexts {
 public:
  Ref get(const Chars& line, scan::Group group) {
    const auto found = known_.find(line.view(group));
    if (found != known_.end()) return Ref::borrow(found->second);
    Ref made = line.piece(group);
    if (!made || !texts_.push(made)) return nullptr;
    // The key views the text object's own characters (ASCII, as the line's),
    // which live as long as `texts_` holds the object.
    const std::string_view key(static_cast<const char*>(PyUnicode_DATA(made.get())),
                               static_cast<std::size_t>(PyUnicode_GET_LENGTH(made.get())));
    known_.emplace(key, made.get());
    return made;
  }

 private:
  pyext::Handles<Ref> texts_;
  std::unordered_map<std::string_view, PyObject*> known_;  // borrowed from texts_
};

// A compiled pattern that is exactly one of the two dump-line patterns
// (`text`), so that the native scanner can stand in for it; `known`
// remembers the last one found.
bool is_known_pattern(PyObject* compiled, PyObject* text, PyObject*& known);

// Text the native scanner reads exactly as the pattern engine would.
bool scannable(const Chars& line);
// The characters of `line` when it is such text.
bool scannable(PyObject* line, Chars& out);

// The characters of an ASCII line as str.strip() would leave them, without
// making the stripped text; false when the line is not plain ASCII text.
bool stripped_ascii(PyObject* line, Chars& out);

// The native matches of the leaf and the split pattern; `texts` shares
// equal feature names within one read.
Kind leaf_fields(const Chars& line, Fields& f);
Kind split_fields(const Chars& line, Fields& f, FeatureTexts* texts = nullptr);

// Matches with a compiled pattern object through its own `match`; the
// groups convert in the order given, `as` telling int (i), float (f) or text (t).
Kind generic_fields(PyObject* compiled, PyObject* line, const char* as, Kind kind, Fields& f);

// Tries the parser's leaf pattern, then its split pattern (so that a feature
// name containing "leaf" still reads as a split).
Kind match_line(PyObject* self, PyObject* line, Fields& f);

}  // namespace sylvane
