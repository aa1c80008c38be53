// Matching of dump lines.
#include "lines.hpp"

#include <string_view>

#include "numbers.hpp"
#include "runtime.hpp"

namespace sylvane {

namespace {

// Gives a view of the line's own characters, starting at offset 0, for exact str objects that are
// ASCII only. Subclasses and non-ASCII text return false, so the caller uses the pattern object
// instead.
bool ascii_text(PyObject* line, Chars& out) {
  if (!PyUnicode_CheckExact(line) || !PyUnicode_IS_ASCII(line)) return false;
  out = {line,
         std::string_view(static_cast<const char*>(PyUnicode_DATA(line)),
                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(line))),
         0};
  return true;
}

}  // namespace

bool is_known_pattern(PyObject* compiled, PyObject* text, PyObject*& known) {
  // An object identical to the last one accepted is taken at once, without reading its attributes
  // again.
  if (compiled == known && known != nullptr) return true;
  if (!pyext::rt::is_runtime_type(compiled, "re.Pattern")) return false;
  Ref pattern = get_attr(compiled, g_names.pattern);
  Ref flags = get_attr(compiled, g_names.flags);
  // Missing attributes are cleared and count as an unknown pattern, so matching falls back to the
  // pattern object rather than failing.
  if (!pattern || !flags) {
    PyErr_Clear();
    return false;
  }
  // A text pattern compiled without options carries only the Unicode flag.
  constexpr long kUnicodeFlag = 32;
  if (!PyUnicode_CheckExact(pattern.get()) || PyUnicode_Compare(pattern.get(), text) != 0 ||
      !PyLong_CheckExact(flags.get()) || PyLong_AsLong(flags.get()) != kUnicodeFlag) {
    PyErr_Clear();
    return false;
  }
  // Releases the previously cached pattern and keeps a new reference to this one.
  Py_XSETREF(known, Py_NewRef(compiled));
  return true;
}

// Any line containing a newline is sent to the pattern engine rather than the native scanner.
bool scannable(const Chars& line) { return line.s.find('\n') == std::string_view::npos; }

bool scannable(PyObject* line, Chars& out) { return ascii_text(line, out) && scannable(out); }

bool stripped_ascii(PyObject* line, Chars& out) {
  if (!ascii_text(line, out)) return false;
  std::size_t begin = 0;
  std::size_t end = out.s.size();
  while (begin < end && scan::is_space(out.s[begin])) ++begin;
  while (end > begin && scan::is_space(out.s[end - 1])) --end;
  // For "  3:x " this leaves the view "3:x" with base 2, the number of leading characters dropped.
  out.s = out.s.substr(begin, end - begin);
  out.base = static_cast<Py_ssize_t>(begin);
  return true;
}

Kind leaf_fields(const Chars& line, Fields& f) {
  scan::Leaf m;
  // Only a scanner rejection gives NoMatch; a matched line whose group fails to convert gives
  // Error.
  if (!scan::match_leaf(line.s, m)) return Kind::NoMatch;
  f.number = int_of(line, m.number);
  if (!f.number) return Kind::Error;
  f.leaf_value = float_of(line, m.value);
  if (!f.leaf_value) return Kind::Error;
  f.cover = float_of(line, m.cover);
  return f.cover ? Kind::Leaf : Kind::Error;
}

Kind split_fields(const Chars& line, Fields& f, FeatureTexts* texts) {
  scan::Split m;
  if (!scan::match_split(line.s, m)) return Kind::NoMatch;
  if (!(f.number = int_of(line, m.number))) return Kind::Error;
  // With `texts`, equal feature names reuse one text object; without it, each line makes its own.
  f.feature = texts ? texts->get(line, m.feature) : line.piece(m.feature);
  if (!f.feature) return Kind::Error;
  if (!(f.split_value = float_of(line, m.split_value))) return Kind::Error;
  if (!(f.yes = int_of(line, m.yes))) return Kind::Error;
  if (!(f.no = int_of(line, m.no))) return Kind::Error;
  if (!(f.gain = float_of(line, m.gain))) return Kind::Error;
  if (!(f.cover = float_of(line, m.cover))) return Kind::Error;
  return Kind::Split;
}

Kind generic_fields(PyObject* compiled, PyObject* line, const char* as, Kind kind, Fields& f) {
  Ref match = call_method(compiled, g_names.match, line);
  if (!match) return Kind::Error;
  // A failed call gives Error and a None result gives NoMatch, so the caller can go on to the
  // split pattern.
  if (match.get() == Py_None) return Kind::NoMatch;
  Ref* leaf_slots[] = {&f.number, &f.leaf_value, &f.cover};
  Ref* split_slots[] = {&f.number, &f.feature, &f.split_value, &f.yes, &f.no, &f.gain, &f.cover};
  Ref** slots = kind == Kind::Leaf ? leaf_slots : split_slots;
  // The length of `as` sets how many groups are read, and group i+1 fills slot i. With "iff",
  // group 1 becomes the int `number`, and groups 2 and 3 become the floats `leaf_value` and
  // `cover`.
  for (int i = 0; as[i] != '\0'; ++i) {
    Ref index = Ref::steal(PyLong_FromLong(i + 1));
    if (!index) return Kind::Error;
    Ref text = call_method(match.get(), g_names.group, index.get());
    if (!text) return Kind::Error;
    *slots[i] = as[i] == 'i' ? int_of(text.get()) : as[i] == 'f' ? float_of(text.get()) : text;
    if (!*slots[i]) return Kind::Error;
  }
  return kind;
}

Kind match_line(PyObject* self, PyObject* line, Fields& f) {
  Chars chars;
  const bool native = scannable(line, chars);
  Ref leaf_re = get_attr(self, g_names.leafRegex);
  if (!leaf_re) return Kind::Error;
  // Each pattern is checked on its own, so a replaced leaf pattern still lets the split pattern
  // use the native scanner.
  Kind kind = native && is_known_pattern(leaf_re.get(), g_state.leaf_pattern, g_state.known_leaf_re)
                  ? leaf_fields(chars, f)
                  : generic_fields(leaf_re.get(), line, "iff", Kind::Leaf, f);
  // Error and Leaf both return here, so the split pattern is read only after a leaf NoMatch.
  if (kind != Kind::NoMatch) return kind;
  Ref split_re = get_attr(self, g_names.nodeRegex);
  if (!split_re) return Kind::Error;
  return native && is_known_pattern(split_re.get(), g_state.split_pattern, g_state.known_split_re)
             ? split_fields(chars, f)
             : generic_fields(split_re.get(), line, "itfiiff", Kind::Split, f);
}

}  // namespace sylvane
