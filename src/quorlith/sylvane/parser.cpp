// The text-dump parser: one line into a node, and the file and memory readers
// that collect the nodes of each tree, link the tree and add it to a model.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime.hpp"
#include "scanner.hpp"
#include "sylvane.hpp"

namespace sylvane {

namespace {

// ---------------------------------------------------------------------------
// Number conversions, exactly as int() and float() of a text.

Ref int_of(PyObject* text) { return Ref::steal(PyNumber_Long(text)); }
Ref float_of(PyObject* text) { return Ref::steal(PyNumber_Float(text)); }

// ASCII characters of a text object: `s` holds its characters from index
// `base` on, so that a group of `s` can be cut from the object itself.
struct Chars {
  PyObject* obj = nullptr;
  std::string_view s;
  Py_ssize_t base = 0;

  std::string_view view(scan::Group group) const {
    return s.substr(group.begin, group.end - group.begin);
  }
  Ref piece(scan::Group group) const {
    return Ref::steal(PyUnicode_Substring(obj, base + static_cast<Py_ssize_t>(group.begin),
                                          base + static_cast<Py_ssize_t>(group.end)));
  }
};

// The plain decimal forms convert natively; any other text goes through the
// runtime's own conversion, which also gives its errors.
Ref int_of(const Chars& line, scan::Group group) {
  const std::string_view digits = line.view(group);
  if (!digits.empty() && digits.size() <= 18 && scan::leading_digits(digits) == digits.size()) {
    long long value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return Ref::steal(PyLong_FromLongLong(value));
  }
  Ref text = line.piece(group);
  return text ? int_of(text.get()) : nullptr;
}

// [-] digits [. digits] [(e|E) [+|-] digits], or with no digits before the
// point but some after it.
bool plain_decimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  const std::size_t whole = scan::leading_digits(s.substr(i));
  i += whole;
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = scan::leading_digits(s.substr(i));
    i += fraction;
  }
  if (whole == 0 && fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exponent = scan::leading_digits(s.substr(i));
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == s.size();
}

// A plain decimal of at most 15 significant digits scaled by a power of ten
// up to 10^22 either way: both are exact doubles, so one multiplication or
// division gives the correctly rounded value. False for any other text.
bool short_decimal(std::string_view s, double& out) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr int kMaxPower = 22;
  constexpr int kMaxDigits = 15;
  std::size_t i = 0;
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) ++i;
  std::uint64_t mantissa = 0;
  int digits = 0;  // significant ones, from the first that is not 0
  int power = 0;
  bool any = false;
  bool fraction = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '.' && !fraction) {
      fraction = true;
      continue;
    }
    if (!scan::is_digit(s[i])) break;
    any = true;
    if (fraction) --power;
    if (mantissa == 0 && s[i] == '0') continue;
    if (++digits > kMaxDigits) return false;
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(s[i] - '0');
  }
  if (!any) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool down = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t first = i;
    int exponent = 0;
    for (; i < s.size() && scan::is_digit(s[i]); ++i) {
      if (exponent > 1000) return false;
      exponent = exponent * 10 + (s[i] - '0');
    }
    if (i == first) return false;
    power += down ? -exponent : exponent;
  }
  if (i != s.size() || power < -kMaxPower || power > kMaxPower) return false;
  const auto value = static_cast<double>(mantissa);
  const double scaled = power < 0 ? value / kPowers[-power] : value * kPowers[power];
  out = negative ? -scaled : scaled;
  return true;
}

Ref float_of(const Chars& line, scan::Group group) {
  const std::string_view text = line.view(group);
  if (double value = 0.0; short_decimal(text, value)) return Ref::steal(PyFloat_FromDouble(value));
  if (plain_decimal(text)) {
    double value = 0.0;
    // Correctly rounded, as the runtime's conversion is; out-of-range
    // values are left to the runtime.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size()) {
      return Ref::steal(PyFloat_FromDouble(value));
    }
  }
  Ref piece = line.piece(group);
  return piece ? float_of(piece.get()) : nullptr;
}

// The runtime's own layout of attribute storage, for filling the nodes and
// trees of a read (one runtime version only; elsewhere the generic calls).
namespace layout = pyext::rt::layout;

// ---------------------------------------------------------------------------
// Line matching.

enum class Kind { Leaf, Split, NoMatch, Error };

// The groups of a matched line, as new values ready for the node.
struct Fields {
  Ref number, leaf_value, cover, feature, split_value, yes, no, gain;
};

// A compiled pattern that is exactly one of the two dump-line patterns, so
// that the native scanner can stand in for it.
bool is_known_pattern(PyObject* compiled, PyObject* text, PyObject*& known) {
  if (compiled == known && known != nullptr) return true;
  if (!pyext::rt::type_named(compiled, "re.Pattern")) return false;
  Ref pattern = getattr(compiled, n.pattern);
  Ref flags = getattr(compiled, n.flags);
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
  Py_XSETREF(known, Py_NewRef(compiled));
  return true;
}

bool ascii_text(PyObject* line, Chars& out) {
  if (!PyUnicode_CheckExact(line) || !PyUnicode_IS_ASCII(line)) return false;
  out = {line,
         std::string_view(static_cast<const char*>(PyUnicode_DATA(line)),
                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(line))),
         0};
  return true;
}

// Text the native scanner reads exactly as the pattern engine would.
bool scannable(const Chars& line) { return line.s.find('\n') == std::string_view::npos; }

bool scannable(PyObject* line, Chars& out) { return ascii_text(line, out) && scannable(out); }

// The characters of an ASCII line as str.strip() would leave them, without
// making the stripped text; false when the line is not plain ASCII text.
bool stripped_ascii(PyObject* line, Chars& out) {
  if (!ascii_text(line, out)) return false;
  std::size_t begin = 0;
  std::size_t end = out.s.size();
  while (begin < end && scan::is_space(out.s[begin])) ++begin;
  while (end > begin && scan::is_space(out.s[end - 1])) --end;
  out.s = out.s.substr(begin, end - begin);
  out.base = static_cast<Py_ssize_t>(begin);
  return true;
}

Kind leaf_fields(const Chars& line, Fields& f) {
  scan::Leaf m;
  if (!scan::match_leaf(line.s, m)) return Kind::NoMatch;
  f.number = int_of(line, m.number);
  if (!f.number) return Kind::Error;
  f.leaf_value = float_of(line, m.value);
  if (!f.leaf_value) return Kind::Error;
  f.cover = float_of(line, m.cover);
  return f.cover ? Kind::Leaf : Kind::Error;
}

// Feature texts met during one read, so that equal names share one text
// object (cheaper to make, and compared by identity later on).
class FeatureTexts {
 public:
  Ref get(const Chars& line, scan::Group group) {
    const auto found = known_.find(line.view(group));
    if (found != known_.end()) return Ref::borrow(found->second.get());
    Ref made = line.piece(group);
    if (!made) return nullptr;
    // The key views the text object's own characters (ASCII, as the line's),
    // which live as long as the map holds the object.
    const std::string_view key(static_cast<const char*>(PyUnicode_DATA(made.get())),
                               static_cast<std::size_t>(PyUnicode_GET_LENGTH(made.get())));
    known_.emplace(key, Ref::borrow(made.get()));
    return made;
  }

 private:
  std::unordered_map<std::string_view, Ref> known_;
};

Kind split_fields(const Chars& line, Fields& f, FeatureTexts* texts = nullptr) {
  scan::Split m;
  if (!scan::match_split(line.s, m)) return Kind::NoMatch;
  if (!(f.number = int_of(line, m.number))) return Kind::Error;
  f.feature = texts ? texts->get(line, m.feature) : line.piece(m.feature);
  if (!f.feature) return Kind::Error;
  if (!(f.split_value = float_of(line, m.split_value))) return Kind::Error;
  if (!(f.yes = int_of(line, m.yes))) return Kind::Error;
  if (!(f.no = int_of(line, m.no))) return Kind::Error;
  if (!(f.gain = float_of(line, m.gain))) return Kind::Error;
  if (!(f.cover = float_of(line, m.cover))) return Kind::Error;
  return Kind::Split;
}

// Matches with a compiled pattern object through its own `match`; the
// groups convert in the order given, `as` telling int (i), float (f) or text (t).
Kind generic_fields(PyObject* compiled, PyObject* line, const char* as, Kind kind, Fields& f) {
  Ref match = call_method(compiled, n.match, line);
  if (!match) return Kind::Error;
  if (match.get() == Py_None) return Kind::NoMatch;
  Ref* leaf_slots[] = {&f.number, &f.leaf_value, &f.cover};
  Ref* split_slots[] = {&f.number, &f.feature, &f.split_value, &f.yes, &f.no, &f.gain, &f.cover};
  Ref** slots = kind == Kind::Leaf ? leaf_slots : split_slots;
  for (int i = 0; as[i] != '\0'; ++i) {
    Ref index = Ref::steal(PyLong_FromLong(i + 1));
    if (!index) return Kind::Error;
    Ref text = call_method(match.get(), n.group, index.get());
    if (!text) return Kind::Error;
    *slots[i] = as[i] == 'i' ? int_of(text.get()) : as[i] == 'f' ? float_of(text.get()) : text;
    if (!*slots[i]) return Kind::Error;
  }
  return kind;
}

// Tries the leaf pattern, then the split pattern (so that a feature name
// containing "leaf" still reads as a split).
Kind match_line(PyObject* self, PyObject* line, Fields& f) {
  Chars chars;
  const bool native = scannable(line, chars);
  Ref leaf_re = getattr(self, n.leafRegex);
  if (!leaf_re) return Kind::Error;
  Kind kind = native && is_known_pattern(leaf_re.get(), g.leaf_pattern, g.known_leaf_re)
                  ? leaf_fields(chars, f)
                  : generic_fields(leaf_re.get(), line, "iff", Kind::Leaf, f);
  if (kind != Kind::NoMatch) return kind;
  Ref split_re = getattr(self, n.nodeRegex);
  if (!split_re) return Kind::Error;
  return native && is_known_pattern(split_re.get(), g.split_pattern, g.known_split_re)
             ? split_fields(chars, f)
             : generic_fields(split_re.get(), line, "itfiiff", Kind::Split, f);
}

// The attributes of a node as its constructor leaves them, in their order,
// with `is_leaf` set. Holds only atoms, so it and its copies stay untracked by
// the collector.
PyObject* node_template(bool is_leaf) {
  static PyObject* made[2] = {nullptr, nullptr};
  if (made[is_leaf] != nullptr) return made[is_leaf];
  Ref minus_one = Ref::steal(PyLong_FromLong(-1));
  Ref attrs = Ref::steal(PyDict_New());
  if (!minus_one || !attrs) return nullptr;
  const std::pair<PyObject*, PyObject*> items[] = {
      {n.Feature, g.empty_text},   {n.Gain, g.float_zero},      {n.Cover, g.float_zero},
      {n.Number, minus_one.get()}, {n.LeftChild, Py_None},      {n.RightChild, Py_None},
      {n.LeafValue, g.float_zero}, {n.SplitValue, g.float_zero}, {n.IsLeaf, Py_False}};
  for (const auto& [name, value] : items) {
    if (PyDict_SetItem(attrs.get(), name, value) < 0) return nullptr;
  }
  if (is_leaf && PyDict_SetItem(attrs.get(), n.IsLeaf, Py_True) < 0) return nullptr;
  made[is_leaf] = attrs.release();
  return made[is_leaf];
}

// Where each attribute stands in a node's attribute dictionary, in the
// constructor's order.
enum NodeSlot { kFeature, kGain, kCover, kNumber, kLeftChild, kRightChild, kLeafValue, kSplitValue,
                kIsLeaf, kNodeSlots };

// The node's attribute names in that order (interned at start-up).
using NodeNames = PyObject* const[kNodeSlots];
const NodeNames& node_names() {
  static NodeNames names = {n.Feature,   n.Gain,       n.Cover,  n.Number,    n.LeftChild,
                            n.RightChild, n.LeafValue, n.SplitValue, n.IsLeaf};
  return names;
}

PyObject* node_slot_name(int slot) { return node_names()[slot]; }

// A copy of a template made whole by the runtime has its entries in the
// template's order, so a value is replaced in place, without a lookup.
layout::TextEntry* node_entries(PyObject* attrs) {
  layout::TextEntry* entries = layout::text_entries(attrs, kNodeSlots);
  // Keys are checked at both ends: the copy came from one of the templates.
  return entries && entries[0].key == n.Feature && entries[kIsLeaf].key == n.IsLeaf ? entries
                                                                                     : nullptr;
}

// Where nodes keep their attributes among their inline values.
layout::Places<kNodeSlots> node_places;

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
  return find_places(node_places, g.node.cls, node_names(), given, node_init);
}

// Where trees keep `left`, `right` and `node` among their inline values.
layout::Places<3> tree_places;

bool find_tree_places() {
  static bool given = false;
  return find_places(tree_places, g.tree.cls, {n.left, n.right, n.node}, given, tree_init);
}

// A node of the module's own (unchanged) class with its attributes in the
// constructor's order, stored in place as the instances of the class keep
// them; null without an error when its instances keep no such places. Where
// the layout is not known, the generic attribute stores fill the node: they
// keep the values inline too, smaller and as fast as a whole dictionary.
Ref inline_node(bool is_leaf, std::initializer_list<std::pair<int, PyObject*>> values) {
  static PyObject* const minus_one = PyLong_FromLong(-1);  // a lasting small integer
  if (minus_one == nullptr || (layout::kKnown && !find_node_places())) return nullptr;
  PyObject* items[kNodeSlots] = {g.empty_text, g.float_zero, g.float_zero,
                                 minus_one,    Py_None,      Py_None,
                                 g.float_zero, g.float_zero, is_leaf ? Py_True : Py_False};
  for (const auto& [slot, value] : values) items[slot] = value;
  Ref node = new_instance(g.node.cls);
  if (!node) return nullptr;
  if (node_places.fill(node.get(), items)) return node;
  for (int i = 0; i < kNodeSlots; ++i) {
    if (PyObject_SetAttr(node.get(), node_slot_name(i), items[i]) < 0) return nullptr;
  }
  return node;
}

// A child number of a node made by this module's read (`slot`: kLeftChild
// or kRightChild), read where the node keeps it.
Ref child_number(PyObject* node, int slot) {
  if (PyObject** values = layout::inline_values(node)) {
    if (node_places.keys != nullptr) {
      if (PyObject* number = values[node_places.index[slot]]) return Ref::borrow(number);
    }
  } else if (PyObject* attrs = pyext::rt::dict_for_attribute_reads(node)) {
    if (layout::TextEntry* entries = node_entries(attrs)) return Ref::borrow(entries[slot].value);
  }
  return getattr(node, node_slot_name(slot));
}

// A node of the module's own (unchanged) class holding `values` in the
// attribute order: its attribute dictionary is made whole, as a copy of the
// template with the values replaced, and installed on a bare instance.
Ref node_with(bool is_leaf, std::initializer_list<std::pair<int, PyObject*>> values) {
  if (Ref node = inline_node(is_leaf, values)) return node;
  if (PyErr_Occurred()) return nullptr;
  PyObject* base = node_template(is_leaf);
  if (base == nullptr) return nullptr;
  Ref attrs = Ref::steal(PyDict_Copy(base));
  if (!attrs) return nullptr;
  if (layout::TextEntry* entries = node_entries(attrs.get())) {
    for (const auto& [slot, value] : values) Py_SETREF(entries[slot].value, Py_NewRef(value));
  } else {
    for (const auto& [slot, value] : values) {
      if (PyDict_SetItem(attrs.get(), node_slot_name(slot), value) < 0) return nullptr;
    }
  }
  return pyext::instance_with_dict(reinterpret_cast<PyTypeObject*>(g.node.cls), std::move(attrs));
}

// A node of the module's own class with the fields of a matched line, as the
// constructor and the parser's stores would leave it.
Ref node_of(Kind kind, const Fields& f) {
  if (kind == Kind::Leaf) {
    return node_with(true, {{kCover, f.cover.get()},
                            {kNumber, f.number.get()},
                            {kLeafValue, f.leaf_value.get()}});
  }
  return node_with(false, {{kFeature, f.feature.get()},
                           {kGain, f.gain.get()},
                           {kCover, f.cover.get()},
                           {kNumber, f.number.get()},
                           {kLeftChild, f.yes.get()},
                           {kRightChild, f.no.get()},
                           {kSplitValue, f.split_value.get()}});
}

// parse_xgb_tree_node: a new node, None when the line matches neither
// pattern, null on error.
Ref parse_line(PyObject* self, PyObject* line) {
  Ref node_cls = global(n.XgbTreeNode);
  if (!node_cls) return nullptr;
  const bool made_here = pristine(node_cls.get(), g.node);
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
  if (made_here) return node_of(kind, f);
  const bool ok = kind == Kind::Leaf ? set_attrs(node.get(), {{n.Number, f.number.get()},
                                                              {n.LeafValue, f.leaf_value.get()},
                                                              {n.Cover, f.cover.get()},
                                                              {n.IsLeaf, Py_True}})
                                     : set_attrs(node.get(), {{n.Number, f.number.get()},
                                                              {n.Feature, f.feature.get()},
                                                              {n.SplitValue, f.split_value.get()},
                                                              {n.LeftChild, f.yes.get()},
                                                              {n.RightChild, f.no.get()},
                                                              {n.Gain, f.gain.get()},
                                                              {n.Cover, f.cover.get()},
                                                              {n.IsLeaf, Py_False}});
  return ok ? node : nullptr;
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
  if (unbound && Py_TYPE(found.get()) == pyext::operation_type() &&
      reinterpret_cast<Operation*>(found.get())->impl == impl) {
    return native(self, arg);
  }
  if (unbound) {
    PyObject* args[] = {self, arg};
    return Ref::steal(PyObject_Vectorcall(found.get(), args, 2, nullptr));
  }
  return Ref::steal(PyObject_CallOneArg(found.get(), arg));
}

Ref link_tree(PyObject* self, PyObject* tree);

Ref parse_line_of(PyObject* self, PyObject* line) {
  return call_own(self, n.parse_xgb_tree_node, line, parser_parse_xgb_tree_node, parse_line);
}

Ref link_tree_of(PyObject* self, PyObject* tree) {
  return call_own(self, n.construct_xgb_tree, tree, parser_construct_xgb_tree, link_tree);
}

Ref new_tree(PyObject* node) {
  Ref cls = global(n.XgbTree);
  if (!cls) return nullptr;
  if (pristine(cls.get(), g.tree)) return make_tree(node);
  return Ref::steal(PyObject_CallOneArg(cls.get(), node));
}

// construct_xgb_tree: links the subtree below `tree`, depth first, left first.
Ref link_tree(PyObject* self, PyObject* tree) {
  RecursionGuard guard(" while linking a tree");
  if (!guard.ok()) return nullptr;
  const std::pair<PyObject*, PyObject*> sides[] = {{n.LeftChild, n.left}, {n.RightChild, n.right}};
  for (const auto& [child_attr, side] : sides) {
    Ref node = getattr(tree, n.node);
    if (!node) return nullptr;
    Ref number = getattr(node.get(), child_attr);
    if (!number) return nullptr;
    if (number.get() == Py_None) continue;
    Ref table = getattr(self, n.xgbNodeList);
    if (!table) return nullptr;
    Ref child_node = Ref::steal(PyObject_GetItem(table.get(), number.get()));
    if (!child_node) return nullptr;
    Ref child = new_tree(child_node.get());
    if (!child || PyObject_SetAttr(tree, side, child.get()) < 0) return nullptr;
    Ref linked = getattr(tree, side);
    if (!linked || !link_tree_of(self, linked.get())) return nullptr;
  }
  return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------------------
// The readers.

int compare(PyObject* a, PyObject* b, int op) { return PyObject_RichCompareBool(a, b, op); }

// self._verbosity >= level
int verbosity_at_least(PyObject* self, PyObject* level) {
  Ref verbosity = getattr(self, n._verbosity);
  if (!verbosity) return -1;
  Ref answer = Ref::steal(PyObject_RichCompare(verbosity.get(), level, Py_GE));
  return answer ? PyObject_IsTrue(answer.get()) : -1;
}

bool new_node_table(PyObject* self) {
  Ref table = Ref::steal(PyDict_New());
  return table && PyObject_SetAttr(self, n.xgbNodeList, table.get()) == 0;
}

// Whether some node number in the table is not 0 (a lone node 0, a tree of
// one leaf, does not count).
int table_has_tree(PyObject* self) {
  Ref table = getattr(self, n.xgbNodeList);
  if (!table) return -1;
  Ref iter = Ref::steal(PyObject_GetIter(table.get()));
  if (!iter) return -1;
  while (Ref number = Ref::steal(PyIter_Next(iter.get()))) {
    Ref differs = Ref::steal(PyObject_RichCompare(number.get(), g.zero, Py_NE));
    const int answer = differs ? PyObject_IsTrue(differs.get()) : -1;
    if (answer != 0) return answer;
  }
  return PyErr_Occurred() ? -1 : 0;
}

bool store_node(PyObject* self, PyObject* node) {
  Ref table = getattr(self, n.xgbNodeList);
  if (!table) return false;
  Ref number = getattr(node, n.Number);
  return number && PyObject_SetItem(table.get(), number.get(), node) == 0;
}

// Wraps node 0, links it and appends it to the model.
bool close_tree(PyObject* self, PyObject* model) {
  Ref table = getattr(self, n.xgbNodeList);
  if (!table) return false;
  Ref root_node = Ref::steal(PyObject_GetItem(table.get(), g.zero));
  if (!root_node) return false;
  Ref tree = new_tree(root_node.get());
  if (!tree || !link_tree_of(self, tree.get())) return false;
  return static_cast<bool>(call_method(model, n.add_tree, tree.get()));
}

Ref new_model(PyObject* self) {
  Ref cls = global(n.XgbModel);
  if (!cls) return nullptr;
  Ref verbosity = getattr(self, n._verbosity);
  if (!verbosity) return nullptr;
  return Ref::steal(PyObject_CallOneArg(cls.get(), verbosity.get()));
}

// Whitespace-stripped text, as str.strip() gives it.
Ref stripped(PyObject* line) {
  if (!PyUnicode_CheckExact(line)) return call_method(line, n.strip);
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
    return PyUnicode_Tailmatch(line, n.booster, 0, PY_SSIZE_T_MAX, -1) > 0;
  }
  const int truth = PyObject_IsTrue(line);
  if (truth <= 0) return truth < 0 ? -1 : 1;
  Ref starts = Ref::steal(PyObject_CallMethod(line, "startswith", "O", n.booster));
  return starts ? PyObject_IsTrue(starts.get()) : -1;
}

// Writes "Constructing tree #<count>\n" to sys.stdout.
bool report_tree(PyObject* count) {
  Ref sys = global(n.sys);
  if (!sys) return false;
  Ref out = getattr(sys.get(), n.stdout);
  Ref text = Ref::steal(PyUnicode_FromFormat("Constructing tree #%S\n", count));
  return out && text && call_method(out.get(), n.write, text.get());
}

bool print_line(const char* text) {
  Ref print = global(n.print);
  Ref message = Ref::steal(PyUnicode_FromString(text));
  return print && message && Ref::steal(PyObject_CallOneArg(print.get(), message.get()));
}

// Closes a tree of the file reader: counts it, reports it at verbosity 2.
bool close_counted_tree(PyObject* self, PyObject* model, Ref& count) {
  count = Ref::steal(PyNumber_Add(count.get(), g.one));
  if (!count) return false;
  const int loud = verbosity_at_least(self, g.two);
  if (loud < 0 || (loud && !report_tree(count.get()))) return false;
  return close_tree(self, model);
}

// Whether obj.name is still the module's own operation `impl`.
bool own_method(PyObject* obj, PyObject* name, pyext::OpImpl impl) {
  PyObject* method = nullptr;
  const int unbound = pyext::rt::get_method(obj, name, &method);
  Ref found = Ref::steal(method);
  PyErr_Clear();
  return unbound && found && Py_TYPE(found.get()) == pyext::operation_type() &&
         reinterpret_cast<Operation*>(found.get())->impl == impl;
}

// A file read in which no code of a caller's can run: the parser, the model,
// their classes and the node and tree classes as the module made them, a
// plain text file, plain limits and a verbosity below the per-tree messages.
bool quiet_read(PyObject* self, PyObject* file, PyObject* max_trees, PyObject* model) {
  if (Py_TYPE(self) != reinterpret_cast<PyTypeObject*>(g.parser.cls) ||
      !pristine(g.parser.cls, g.parser) ||
      Py_TYPE(model) != reinterpret_cast<PyTypeObject*>(g.model.cls) ||
      !pristine(g.model.cls, g.model) ||
      !pyext::rt::type_named(file, "_io.TextIOWrapper") ||
      !PyLong_CheckExact(max_trees)) {
    return false;
  }
  Ref node_cls = global(n.XgbTreeNode);
  Ref tree_cls = global(n.XgbTree);
  Ref verbosity = getattr(self, n._verbosity);
  Ref leaf_re = getattr(self, n.leafRegex);
  Ref split_re = getattr(self, n.nodeRegex);
  Ref trees = getattr(model, n.XgbTrees);
  PyErr_Clear();
  int overflow = 0;
  return node_cls && pristine(node_cls.get(), g.node) && tree_cls &&
         pristine(tree_cls.get(), g.tree) && verbosity && PyLong_CheckExact(verbosity.get()) &&
         PyLong_AsLongAndOverflow(verbosity.get(), &overflow) < 2 && overflow == 0 && leaf_re &&
         is_known_pattern(leaf_re.get(), g.leaf_pattern, g.known_leaf_re) && split_re &&
         is_known_pattern(split_re.get(), g.split_pattern, g.known_split_re) && trees &&
         PyList_CheckExact(trees.get()) &&
         own_method(self, n.parse_xgb_tree_node, parser_parse_xgb_tree_node) &&
         own_method(self, n.construct_xgb_tree, parser_construct_xgb_tree) &&
         own_method(model, n.add_tree, model_add_tree);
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
    return table && PyObject_SetAttr(self, n.xgbNodeList, table.get()) == 0;
  }

  // The line's node, stored under its number; None when the line matches
  // no pattern. The line is already stripped.
  Ref add_line(PyObject* line) {
    Chars chars;
    if (scannable(line, chars)) return add_chars(chars);
    Fields f;
    Kind kind = generic_fields(g.known_leaf_re, line, "iff", Kind::Leaf, f);
    if (kind == Kind::NoMatch) {
      kind = generic_fields(g.known_split_re, line, "itfiiff", Kind::Split, f);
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
  std::vector<Spare> spare_trees;
  std::size_t next_spare = 0;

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
    if (find_tree_places() && !(spare = new_instance(g.tree.cls))) return nullptr;
    Ref node = node_of(kind, f);
    if (!node || PyDict_SetItem(table.get(), f.number.get(), node.get()) < 0) return nullptr;
    if (spare) spare_trees.push_back({node.get(), std::move(spare)});
    return node;
  }

  // A tree as its constructor and the linking would leave it: its three
  // attributes stored in place, in their order.
  Ref tree_of(PyObject* node, PyObject* left, PyObject* right, Ref tree) {
    if (!find_tree_places()) return make_tree(node, left, right);
    if (!tree && !(tree = new_instance(g.tree.cls))) return nullptr;
    if (tree_places.fill(tree.get(), {left, right, node})) return tree;
    if (!set_attrs(tree.get(), {{n.left, left}, {n.right, right}, {n.node, node}})) return nullptr;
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
      Ref number = child_number(node, kLeftChild + i);
      if (!number) return nullptr;
      if (number.get() == Py_None) continue;
      PyObject* child = PyDict_GetItemWithError(table.get(), number.get());
      if (!child) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, number.get());
        return nullptr;
      }
      sides[i] = linked(child);
      if (!sides[i]) return nullptr;
    }
    return tree_of(node, sides[0].get(), sides[1].get(), std::move(spare));
  }

  bool close_tree() {
    PyObject* root = PyDict_GetItemWithError(table.get(), g.zero);
    if (!root) {
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, g.zero);
      return false;
    }
    Ref tree = linked(root);
    spare_trees.clear();
    next_spare = 0;
    return tree && PyList_Append(trees.get(), tree.get()) == 0;
  }
};

// Reads the lines of an open file; returns the model, None, or null.
Ref read_lines(PyObject* self, PyObject* file, PyObject* max_trees, PyObject* model) {
  std::optional<Quiet> quiet;
  if (quiet_read(self, file, max_trees, model)) {
    quiet.emplace(Quiet{self, getattr(self, n.xgbNodeList), getattr(model, n.XgbTrees), {}});
    if (!quiet->table || !quiet->trees) return nullptr;
  }
  CollectorPause pause(quiet.has_value());
  Ref count = Ref::borrow(g.zero);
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
      count = Ref::steal(PyNumber_Add(count.get(), g.one));
      if (!count || !quiet->close_tree() || !quiet->new_table()) return nullptr;
    } else if (!close_counted_tree(self, model, count) || !new_node_table(self)) {
      return nullptr;
    }
    const int limit = compare(count.get(), max_trees, Py_EQ);
    if (limit < 0) return nullptr;
    if (limit) {
      pause.resume();
      const int told = verbosity_at_least(self, g.one);
      if (told < 0 || (told && !print_line("maxTrees reached"))) return nullptr;
      return Ref::borrow(model);
    }
  }
  if (PyErr_Occurred()) return nullptr;
  const int has_tree = table_has_tree(self);
  if (has_tree <= 0) return has_tree < 0 ? nullptr : Ref::borrow(model);
  // A limit of 0, like a negative one, keeps every tree, the last one too.
  int unlimited = compare(max_trees, g.zero, Py_LE);
  if (unlimited < 0) return nullptr;
  const int below = unlimited ? 1 : compare(count.get(), max_trees, Py_LT);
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

PyObject* parser_init(Operation*, PyObject* const* params) {
  PyObject* self = params[0];
  if (PyObject_SetAttr(self, n._verbosity, params[1]) < 0) return nullptr;
  Ref re = global(n.re);
  if (!re) return nullptr;
  Ref split_re = call_method(re.get(), n.compile, g.split_pattern);
  if (!split_re || PyObject_SetAttr(self, n.nodeRegex, split_re.get()) < 0) return nullptr;
  Ref leaf_re = call_method(re.get(), n.compile, g.leaf_pattern);
  if (!leaf_re || PyObject_SetAttr(self, n.leafRegex, leaf_re.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* parser_construct_xgb_tree(Operation*, PyObject* const* params) {
  return link_tree(params[0], params[1]).release();
}

PyObject* parser_parse_xgb_tree_node(Operation*, PyObject* const* params) {
  return parse_line(params[0], params[1]).release();
}

PyObject* parser_get_xgb_model_from_file(Operation*, PyObject* const* params) {
  PyObject* self = params[0];
  Ref model = new_model(self);
  if (!model || !new_node_table(self)) return nullptr;
  Ref open = global(n.open);
  Ref mode = Ref::steal(PyUnicode_FromString("r"));
  if (!open || !mode) return nullptr;
  Ref file = Ref::steal(PyObject_CallFunctionObjArgs(open.get(), params[1], mode.get(), nullptr));
  if (!file) return nullptr;
  // As a `with` block: the file is left through __exit__ whichever way the
  // read ends.
  Ref entered = Ref::steal(PyObject_CallMethod(file.get(), "__enter__", nullptr));
  if (!entered) return nullptr;
  Ref result = read_lines(self, entered.get(), params[2], model.get());
  if (!result) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) PyException_SetTraceback(value, traceback);
    Ref exc_type = Ref::steal(type);
    Ref exc = Ref::steal(value);
    Ref exc_tb = Ref::steal(traceback);
    Ref suppress = Ref::steal(PyObject_CallMethod(file.get(), "__exit__", "OOO", exc_type.get(),
                                                  exc.get(), exc_tb ? exc_tb.get() : Py_None));
    if (!suppress) return nullptr;
    const int quiet = PyObject_IsTrue(suppress.get());
    if (quiet < 0) return nullptr;
    if (!quiet) {
      PyErr_Restore(exc_type.release(), exc.release(), exc_tb.release());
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
  Ref count = Ref::borrow(g.zero);
  Ref trees = Ref::steal(PyObject_GetIter(params[1]));
  if (!trees) return nullptr;
  while (Ref text = Ref::steal(PyIter_Next(trees.get()))) {
    if (!new_node_table(self)) return nullptr;
    Ref pieces = call_method(text.get(), n.split, g.newline);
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
    count = Ref::steal(PyNumber_Add(count.get(), g.one));
    if (!count || !close_tree(self, model.get())) return nullptr;
    const int limit = compare(count.get(), max_trees, Py_EQ);
    if (limit < 0) return nullptr;
    if (limit) break;
  }
  if (PyErr_Occurred()) return nullptr;
  return model.release();
}

}  // namespace sylvane
