// The pickled form's loader: one pass that reads a pickle, checks it and
// makes what it holds, in place of the runtime's unpickler. It accepts only
// what the runtime's pickler writes with protocol 5 (or 4) for the values
// the store keeps, and applies the rules of claims.hpp as it goes: every
// byte is read once, lengths are checked against the bytes that are really
// left, and the work each step asks of the runtime is charged before the
// step is done.
//
// Reading: from memory, or from a file descriptor through a window that
// holds a whole frame at a time; a byte string outside a frame (the pickler
// writes a large one there) is read straight into the object made for it.
// A frame is read the way the runtime's unpickler reads one: an opcode, an
// argument or a line that runs past the end of its frame is refused, and so
// are a frame that begins before the current one ends and a frame longer
// than the data left.
//
// The grammar: the opcodes of protocol 5 that the pickler writes, and only
// in its pairings. Every text, byte string, container (the empty tuple
// aside), class, object and value a call makes gets the next memo place
// right after it is made, and nothing else does. A list,
// dict or set is filled (APPEND(S), SETITEM(S), ADDITEMS) through its own
// entry while that entry is on the stack, that is before it is placed in
// anything, and an object gets its state (BUILD) once, right after it is
// made by its class; nothing else is ever changed. REDUCE calls range (of
// ints), slice, complex (of numbers) or bytearray (of a byte string, as
// protocol 4 writes one), each with as many arguments as it takes, in a
// tuple made for that call alone (never one met through the memo, nor met
// again after); NEWOBJ makes an object of a package class, of no arguments,
// so that none of the package's code runs on the file's values. POP and
// POP_MARK come only as the pickler writes a recursive tuple or frozenset:
// the items just read taken off and the tuple, made among them, taken from
// the memo instead; and POP alone as it writes a recursive slice: one met
// again while its own arguments were written, so that the value just called
// is taken off and the one made among its arguments taken from the memo.
//
// With that stack discipline a container that is still being filled can be
// referred to only from inside itself (a cycle) or by siblings above it on
// the stack, which end up inside it if it is filled again; whatever else a
// value reaches is complete when it is referred to, so the depths of
// claims.hpp are exact but where a value refers to a container that is still
// being filled, whose later growth that value does not see: a slice near
// such a cycle is counted as deep as the deepest such container has grown
// (Loader::captured_depth_), so that slices, which the runtime frees one
// inside another, never chain through cycles beyond the bound.
#include <Python.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

#include "claims.hpp"
#include "format.hpp"
#include "gil.hpp"
#include "handles.hpp"
#include "ref.hpp"
#include "runtime.hpp"
#include "store.hpp"

namespace sylvane_store {
namespace {

using pyext::Ref;

// What a value is, as far as the grammar tells values apart.
enum class Kind : std::uint8_t {
  kAtom,  // None, True, False
  kInt,
  kFloat,
  kText,
  kBytes,
  kByteArray,
  kClass,  // named by STACK_GLOBAL or an extension code
  kTuple,
  kList,
  kDict,
  kSet,
  kFrozenSet,
  kObject,  // an instance of a package class
  kRange,
  kSlice,
  kComplex,
};

// A text's word, when it names the plain built-ins' module or one of them;
// a class's, when it is one of them.
enum Word : std::uint16_t {
  kOther,
  kBuiltins,
  kRangeWord,
  kSliceWord,
  kComplexWord,
  kByteArrayWord
};

Word word_of(std::string_view text) {
  switch (text.size()) {
    case 5:
      return text == "range" ? kRangeWord : text == "slice" ? kSliceWord : kOther;
    case 7:
      return text == "complex" ? kComplexWord : kOther;
    case 8:
      return text == "builtins" ? kBuiltins : kOther;
    case 9:
      return text == "bytearray" ? kByteArrayWord : kOther;
    default:
      return kOther;
  }
}

// The built-in type a class's word names.
PyTypeObject* builtin_of(std::uint16_t word) {
  switch (word) {
    case kRangeWord:
      return &PyRange_Type;
    case kSliceWord:
      return &PySlice_Type;
    case kComplexWord:
      return &PyComplex_Type;
    case kByteArrayWord:
      return &PyByteArray_Type;
    default:
      return nullptr;
  }
}

enum Flag : std::uint16_t {
  kChangeable = 1 << 0,  // claims.hpp
  // A container still being filled: its own entry is on the stack (an
  // object: and has not been given its state).
  kOpen = 1 << 1,
  kBuilt = 1 << 2,    // an object given its state
  kInts = 1 << 3,     // a tuple of ints only
  kNumbers = 1 << 4,  // a tuple of ints and floats only
  // Reaches a container that was referred to while it was still being
  // filled: the depths recorded on the way may be of that container as it
  // was then (see Loader::captured_depth_).
  kNearCycle = 1 << 5,
  // A container referred to while it was still being filled.
  kCaptured = 1 << 6,
  // A frozenset, or a tuple or slice that holds one: comparing it with
  // another value may walk beyond its own compare walk (claims.hpp).
  kHasFrozenSet = 1 << 7,
  // A tuple a call was made of: the pickler makes each call's arguments
  // for that call alone, and never refers to them again.
  kArguments = 1 << 8,
  // What a container's item brings it beside its reach and slice depth
  // (fold() of the content, fold_entry()): an item without these, nor either
  // of those, brings nothing, and its entry, own or not, needs no settling.
  kBrought = kChangeable | kOpen | kNearCycle,
};

// What the loader knows of a value beside the value itself.
struct Value {
  // What hashing it walks, and at most what comparing it with a value of
  // equal hash walks, in items (claims.hpp).
  Cost hash_walk = 1;
  Cost compare_walk = 1;
  // 1 + the earliest memo place of a container that was still being filled
  // when this value reached it; 0: none.
  std::uint32_t reach = 0;
  std::uint16_t hash_depth = 0;
  std::uint16_t slice_depth = 0;
  // A text's or class's word; of a value near a cycle, what of the captured
  // depth (Loader::captured_depth_) its slice depth holds already. They
  // share their place, as in Kept.
  union {
    std::uint16_t word = 0;
    std::uint16_t captured_held;
  };
  Kind kind = Kind::kAtom;
  std::uint16_t flags = 0;
};

// How a whole holds a part, which decides what of the part's facts it takes
// (Loader::fold()). Whatever holds a part reaches what the part reaches, and
// is as deep in slices, and changeable or near a cycle when the part is.
enum class Holds : std::uint8_t {
  // A tuple's or frozenset's item: hashing and comparing the whole walk it,
  // hashing it a native call deeper; giving a tuple as a state refiles the
  // dicts it holds; and whether it is of ints or numbers only.
  kItem,
  // A slice's values (the tuple of its arguments): walked as a tuple's
  // items are, its hash as deep; a slice is no state, with nothing to refile.
  kArguments,
  // A list's, dict's or set's items, or an object's state: none of it is
  // hashed through the whole, nor compared by the work accounting.
  kContent,
};

// Whether a container is still being filled (kOpen): from its making until
// its own entry leaves the stack, or, an object's, until it is given its
// state. Set, cleared and read only through these, of a Value or of a memo
// place's Kept.
template <typename Facts>
void set_open(Facts& value) {
  value.flags |= kOpen;
}
template <typename Facts>
void set_complete(Facts& value) {
  value.flags &= static_cast<std::uint16_t>(~kOpen);
}
template <typename Facts>
bool is_open(const Facts& value) {
  return (value.flags & kOpen) != 0;
}

// What the loader knows of a value that has no memo place: a number, None,
// a bool, the empty tuple, or a class named by an extension code (a
// built-in's word known by the very type).
[[gnu::always_inline]] inline Value atom_value(PyObject* obj) {
  Value value;
  if (long small = 0; pyext::rt::one_digit_int(obj, &small)) {
    value.kind = Kind::kInt;
  } else if (PyLong_CheckExact(obj)) {
    value.kind = Kind::kInt;
    value.hash_walk = value.compare_walk = int_cost(_PyLong_NumBits(obj) / 8);
  } else if (PyFloat_CheckExact(obj)) {
    value.kind = Kind::kFloat;
    value.hash_walk = kFloatHashWalk;
  } else if (PyTuple_CheckExact(obj)) {
    value.kind = Kind::kTuple;  // the empty tuple
    value.hash_depth = 1;
  } else if (PyType_Check(obj)) {
    value.kind = Kind::kClass;
    for (const std::uint16_t word : {kRangeWord, kSliceWord, kComplexWord, kByteArrayWord}) {
      if (obj == reinterpret_cast<PyObject*>(builtin_of(word))) value.word = word;
    }
  }
  return value;
}

// What filing a value as a key reads of its facts (Value): `plain`, that
// it holds no frozenset (kHasFrozenSet).
struct KeyFacts {
  Cost hash_walk;
  Cost compare_walk;
  std::uint16_t hash_depth;
  bool plain;
};

// What a memo place keeps of its value's facts (Value), in 16 bytes. Those
// that may change once the value is memoized (its flags, reach and slice
// depth, what it holds near a cycle) as Value has them. Its walks and hash
// depth, fixed once it is made, packed into one word (kWalkBits,
// kDepthBits: most values walk a few items), or where they do not fit
// kApart and their index among those kept apart
// (Loader::apart_). A text's or class's word and a value's captured_held
// share their place: a text or class holds nothing, so it is never near a
// cycle, and only a value near one has a captured_held.
struct Kept {
  std::uint32_t walks;
  std::uint32_t reach;
  std::uint16_t slice_depth;
  union {
    std::uint16_t word;
    std::uint16_t captured_held;
  };
  Kind kind;
  std::uint16_t flags;
};
constexpr unsigned kWalkBits = 11;
constexpr unsigned kDepthBits = 9;
constexpr std::uint32_t kApart = std::uint32_t{1} << 31;
static_assert(2 * kWalkBits + kDepthBits == 31);

// A memo place. What few values have beside (Loader::refiling_,
// Loader::apart_) is kept apart, so that a place takes 24 bytes.
struct Place {
  using relocatable = void;
  Ref obj;
  Kept value;
};
static_assert(sizeof(Place) == 24);

// Copies the facts that a Value and a Kept both hold as they are.
template <typename From, typename To>
[[gnu::always_inline]] inline void copy_changing(const From& from, To& to) {
  to.reach = from.reach;
  to.slice_depth = from.slice_depth;
  to.word = from.word;  // or captured_held, which shares its place
  to.kind = from.kind;
  to.flags = from.flags;
}

// The stack: each entry's object and, beside it, its memo place. A value
// with a memo place is known by it; one without (a number, None, a bool, the
// empty tuple, a class named by an extension code) by its object alone. Kept
// apart, so that an entry takes 12 bytes, near the runtime's unpickler's 8.
class Stack {
 public:
  // 1 + the memo place, and whether the entry is the one its container was
  // made in, which may fill it.
  static constexpr std::uint32_t kOwn = std::uint32_t{1} << 31;
  static constexpr std::uint32_t kMostPlaces = kOwn - 2;

  // One entry, read.
  struct Entry {
    PyObject* obj;
    std::uint32_t place;  // 1 + the memo place; 0: none
    bool own;
  };

  std::size_t size() const { return objs_.size(); }
  Entry operator[](std::size_t i) const {
    return Entry{objs_[i].get(), places_[i] & ~kOwn, (places_[i] & kOwn) != 0};
  }
  Ref& ref(std::size_t i) { return objs_[i]; }
  void place(std::size_t i, std::uint32_t place) { places_[i] = (places_[i] & kOwn) | place; }
  // Pushes `obj` (not null); false with MemoryError set when there is no room.
  [[gnu::always_inline]] bool push(Ref obj, std::uint32_t place, bool own = false) {
    return places_.push(place | (own ? kOwn : 0)) &&
           (objs_.push(std::move(obj)) || (places_.forget_from(places_.size() - 1), false));
  }
  // Lets the entries from `first` on go (their objects, last first).
  void shrink_to(std::size_t first) {
    objs_.shrink_to(first);
    places_.forget_from(first);
  }
  // Ends the entries from `first` on, whose objects were handed over.
  void forget_from(std::size_t first) {
    objs_.forget_from(first);
    places_.forget_from(first);
  }

 private:
  pyext::Handles<Ref> objs_;
  pyext::Handles<std::uint32_t> places_;
};
using Entry = Stack::Entry;

// The opcodes of the pickle protocols 0 to 5.
enum Op : std::uint8_t {
  MARK = '(',
  STOP = '.',
  POP = '0',
  POP_MARK = '1',
  BININT = 'J',
  BININT1 = 'K',
  BININT2 = 'M',
  NONE = 'N',
  REDUCE = 'R',
  BINUNICODE = 'X',
  APPEND = 'a',
  BUILD = 'b',
  EMPTY_DICT = '}',
  APPENDS = 'e',
  BINGET = 'h',
  LONG_BINGET = 'j',
  EMPTY_LIST = ']',
  SETITEM = 's',
  TUPLE = 't',
  EMPTY_TUPLE = ')',
  SETITEMS = 'u',
  BINFLOAT = 'G',
  BINBYTES = 'B',
  SHORT_BINBYTES = 'C',
  PROTO = 0x80,
  NEWOBJ = 0x81,
  EXT1 = 0x82,
  EXT2 = 0x83,
  EXT4 = 0x84,
  TUPLE1 = 0x85,
  TUPLE2 = 0x86,
  TUPLE3 = 0x87,
  NEWTRUE = 0x88,
  NEWFALSE = 0x89,
  LONG1 = 0x8a,
  LONG4 = 0x8b,
  SHORT_BINUNICODE = 0x8c,
  BINUNICODE8 = 0x8d,
  BINBYTES8 = 0x8e,
  EMPTY_SET = 0x8f,
  ADDITEMS = 0x90,
  FROZENSET = 0x91,
  NEWOBJ_EX = 0x92,
  STACK_GLOBAL = 0x93,
  MEMOIZE = 0x94,
  FRAME = 0x95,
  BYTEARRAY8 = 0x96,
};

// What the opcode just read leaves owed to the next one: a memo place
// (MEMOIZE) for the value just made, or, for a slice just called, that or
// POP; a memo reference, after POP or POP_MARK.
enum Expected : std::uint8_t { kNothing, kMemoize, kMemoizeOrPop, kReference };

// Where an opcode may come: a bit for each thing the opcode before it may
// leave owed.
enum Follows : std::uint8_t {
  kFree = 1 << kNothing,
  kOwed = 1 << kMemoize,            // right after a value the pickler memoizes
  kAfterCall = 1 << kMemoizeOrPop,  // right after a slice is called
  kTakenOff = 1 << kReference,      // right after POP or POP_MARK
  kAnywhere = kFree | kOwed | kAfterCall | kTakenOff,
};

// What the loader does with an opcode (Loader::step()).
enum class Handler : std::uint8_t {
  kRefused,
  kStop,
  kNone,
  kTrue,
  kFalse,
  kInt,
  kLong,
  kFloat,
  kText,
  kBytes,
  kEmptyTuple,
  kEmpty,
  kGet,
  kMemoize,
  kFrame,
  kMark,
  kPop,
  kPopMark,
  kShortTuple,
  kMarkedCollect,
  kGlobal,
  kExtension,
  kCall,
  kChangeTop,
  kChangeMarked,
  // Where its rule does not let it come (OpRule::follows): out_of_place().
  kOutOfPlace,
  // kInt and kGet of a one-byte argument (BININT1, BINGET), the commonest
  // opcodes, told apart so that they read it with no test of the width.
  kIntOneByte,
  kGetOneByte,
};

// One opcode's rule: what is done with it, and where the grammar lets it
// come.
struct OpRule {
  Handler handler = Handler::kRefused;
  // The bytes of its fixed argument, or of its argument's length.
  std::uint8_t width = 0;
  // The entries it takes: a short tuple's items, a change's group, a call's
  // class and arguments; of a tuple made with a mark, the fewest items it
  // holds.
  std::uint8_t count = 0;
  // What it makes, collects or changes.
  Kind kind = Kind::kAtom;
  // Where it may come (Follows).
  std::uint8_t follows = kFree;
  // Why it is refused: where the pickler never writes it, or, where nothing
  // is owed, when it may not come there.
  const char* refused = "an opcode the pickler does not write";
};

// The rules of the opcodes the pickler writes with protocols 4 and 5; any
// other opcode (PROTO again among them) is refused. Every one may come where
// nothing is owed, but MEMOIZE, which comes only where a value is owed its
// memo place; after POP or POP_MARK only a memo reference or POP comes, and
// FRAME anywhere: a frame may end between a value and its MEMOIZE. Where
// POP may come, pop() narrows further: a POP follows only POPs that took
// off items (not POP_MARK, nor the POP of a slice just called), three at
// most in a row, as the pickler takes off a short tuple's items.
constexpr std::array<OpRule, 256> kOpRules = [] {
  std::array<OpRule, 256> rules;
  // Each filled in turn: of `rules{}`, GCC 12 writes some elements into the
  // object file zeroed, though it evaluates them right.
  rules.fill(OpRule{});
  rules[STOP] = {.handler = Handler::kStop};
  // Values with no memo place.
  rules[NONE] = {.handler = Handler::kNone};
  rules[NEWTRUE] = {.handler = Handler::kTrue};
  rules[NEWFALSE] = {.handler = Handler::kFalse};
  rules[BININT1] = {.handler = Handler::kInt, .width = 1};
  rules[BININT2] = {.handler = Handler::kInt, .width = 2};
  rules[BININT] = {.handler = Handler::kInt, .width = 4};
  rules[LONG1] = {.handler = Handler::kLong, .width = 1};
  rules[LONG4] = {.handler = Handler::kLong, .width = 4};
  rules[BINFLOAT] = {.handler = Handler::kFloat, .width = 8};
  rules[EMPTY_TUPLE] = {.handler = Handler::kEmptyTuple};
  // Values the pickler memoizes.
  rules[SHORT_BINUNICODE] = {.handler = Handler::kText, .width = 1};
  rules[BINUNICODE] = {.handler = Handler::kText, .width = 4};
  rules[BINUNICODE8] = {.handler = Handler::kText, .width = 8};
  rules[SHORT_BINBYTES] = {.handler = Handler::kBytes, .width = 1, .kind = Kind::kBytes};
  rules[BINBYTES] = {.handler = Handler::kBytes, .width = 4, .kind = Kind::kBytes};
  rules[BINBYTES8] = {.handler = Handler::kBytes, .width = 8, .kind = Kind::kBytes};
  rules[BYTEARRAY8] = {.handler = Handler::kBytes, .width = 8, .kind = Kind::kByteArray};
  rules[EMPTY_LIST] = {.handler = Handler::kEmpty, .kind = Kind::kList};
  rules[EMPTY_DICT] = {.handler = Handler::kEmpty, .kind = Kind::kDict};
  rules[EMPTY_SET] = {.handler = Handler::kEmpty, .kind = Kind::kSet};
  // The memo.
  rules[BINGET] = {.handler = Handler::kGet, .width = 1, .follows = kFree | kTakenOff};
  rules[LONG_BINGET] = {.handler = Handler::kGet, .width = 4, .follows = kFree | kTakenOff};
  rules[MEMOIZE] = {.handler = Handler::kMemoize,
                    .follows = kOwed | kAfterCall,
                    .refused = "a memo place for a value the pickler gives none"};
  // Frames, marks, and what is taken off.
  rules[FRAME] = {.handler = Handler::kFrame, .width = 8, .follows = kAnywhere};
  rules[MARK] = {.handler = Handler::kMark};
  rules[POP] = {.handler = Handler::kPop, .follows = kFree | kAfterCall | kTakenOff};
  rules[POP_MARK] = {.handler = Handler::kPopMark};
  // Tuples and frozensets: a tuple of one to three items without a mark.
  rules[TUPLE1] = {.handler = Handler::kShortTuple, .count = 1, .kind = Kind::kTuple};
  rules[TUPLE2] = {.handler = Handler::kShortTuple, .count = 2, .kind = Kind::kTuple};
  rules[TUPLE3] = {.handler = Handler::kShortTuple, .count = 3, .kind = Kind::kTuple};
  rules[TUPLE] = {.handler = Handler::kMarkedCollect, .count = 4, .kind = Kind::kTuple};
  rules[FROZENSET] = {.handler = Handler::kMarkedCollect, .kind = Kind::kFrozenSet};
  // Classes and calls.
  rules[STACK_GLOBAL] = {.handler = Handler::kGlobal};
  rules[EXT1] = {.handler = Handler::kExtension, .width = 1};
  rules[EXT2] = {.handler = Handler::kExtension, .width = 2};
  rules[EXT4] = {.handler = Handler::kExtension, .width = 4};
  rules[REDUCE] = {.handler = Handler::kCall, .count = 2};
  rules[NEWOBJ] = {.handler = Handler::kCall, .count = 2};
  rules[NEWOBJ_EX] = {.handler = Handler::kCall, .count = 3};
  // Changes: the entries above the container (or the mark above it) put in.
  rules[APPEND] = {.handler = Handler::kChangeTop, .count = 1, .kind = Kind::kList};
  rules[APPENDS] = {.handler = Handler::kChangeMarked, .count = 1, .kind = Kind::kList};
  rules[SETITEM] = {.handler = Handler::kChangeTop, .count = 2, .kind = Kind::kDict};
  rules[SETITEMS] = {.handler = Handler::kChangeMarked, .count = 2, .kind = Kind::kDict};
  rules[ADDITEMS] = {.handler = Handler::kChangeMarked, .count = 1, .kind = Kind::kSet};
  rules[BUILD] = {.handler = Handler::kChangeTop, .count = 1, .kind = Kind::kObject};
  return rules;
}();

// What is done with each opcode after one that leaves each Expected owed:
// its rule's handler where the rule lets it come there, else kOutOfPlace.
// One load in run()'s loop both places and dispatches an opcode.
constexpr std::array<std::array<Handler, 256>, 4> kHandlers = [] {
  std::array<std::array<Handler, 256>, 4> handlers;
  for (unsigned owed = 0; owed < handlers.size(); ++owed) {
    for (unsigned op = 0; op < 256; ++op) {
      const OpRule& rule = kOpRules[op];
      Handler handler = rule.handler;
      if (rule.width == 1 && handler == Handler::kInt) handler = Handler::kIntOneByte;
      if (rule.width == 1 && handler == Handler::kGet) handler = Handler::kGetOneByte;
      handlers[owed][op] = ((rule.follows >> owed) & 1) != 0 ? handler : Handler::kOutOfPlace;
    }
  }
  return handlers;
}();
static_assert(kMemoize < 4 && kMemoizeOrPop < 4 && kReference < 4);

// The little-endian unsigned number of `size` bytes at `at`.
template <int size>
std::uint64_t little_endian(const char* at) {
  static_assert(size == 1 || size == 2 || size == 4 || size == 8);
  using Word = std::conditional_t<
      size == 1, std::uint8_t,
      std::conditional_t<size == 2, std::uint16_t,
                         std::conditional_t<size == 4, std::uint32_t, std::uint64_t>>>;
  Word word;
  std::memcpy(&word, at, size);
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (size == 2) word = __builtin_bswap16(word);
    if constexpr (size == 4) word = __builtin_bswap32(word);
    if constexpr (size == 8) word = __builtin_bswap64(word);
  }
  return word;
}

// save_obj writes protocol 5; protocol 4, the runtime's default, writes the
// same opcodes but the byte array's.
constexpr std::uint8_t kProtocol = 5;
constexpr std::uint8_t kOlderProtocol = 4;

// Containers are told apart by the work accounting: a memo place's by its
// number, a frozenset's (whose items are filed before it has one) by a
// count of its own.
constexpr std::uint64_t kFrozenSetIds = std::uint64_t{1} << 32;

// The bytes of a pickle: in memory, or read from a file through a window.
class Input {
 public:
  // How far past what is needed the window reads: a frame's next opcode
  // and its argument at least, so that a pickle read as the pickler frames
  // it takes one read a frame, and a large byte string outside the frames
  // is read only into its object; more, up to kWindow, while opcodes come
  // outside frames.
  static constexpr std::size_t kLeast = 16;
  static constexpr std::size_t kWindow = std::size_t{64} << 10;

  Input(const char* data, std::size_t size)
      : p_(data), limit_(data + size), base_(data), window_end_(data + size), size_(size) {}
  Input(int fd, std::size_t size) : size_(size), fd_(fd) {}
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() { ::operator delete(window_); }

  // The reading place, and the end of what may be read without asking for
  // more: the current frame's end, or the window's.
  const char* p_ = nullptr;
  const char* limit_ = nullptr;

  bool in_frame() const { return frame_; }
  // Bytes left in the file after p_.
  std::size_t left() const { return size_ - offset(); }
  std::size_t offset() const { return window_offset_ + static_cast<std::size_t>(p_ - base_); }

  // Makes `n` bytes readable at p_ outside a frame: false with `why` set
  // when the file holds fewer; false with the error set when reading fails.
  bool need(std::size_t n, const char*& why);
  // Begins a frame of `n` bytes at p_, the whole frame made readable.
  bool begin_frame(std::size_t n, const char*& why) {
    ahead_ = kLeast;
    if (!need(n, why)) return false;
    frame_ = true;
    limit_ = p_ + n;
    return true;
  }
  // The current frame has been read to its end.
  void end_frame() {
    frame_ = false;
    limit_ = window_end_;
  }
  // Copies the next `n` bytes (which the file holds) to `out`: what the
  // window holds, then the rest straight from the file.
  bool read_into(char* out, std::size_t n, const char*& why);

 private:
  // Reads into [at, at + n) from the file at `offset`, all of it.
  bool read_file(char* at, std::size_t n, std::size_t offset, const char*& why);

  const char* base_ = nullptr;  // what the file offset window_offset_ stands at
  char* window_ = nullptr;      // null in memory, where the data is base_
  const char* window_end_ = nullptr;
  std::size_t window_room_ = 0;
  std::size_t window_offset_ = 0;  // the file offset of window_ (or of the data)
  std::size_t size_;
  int fd_ = -1;
  std::size_t ahead_ = kLeast;
  bool frame_ = false;
};

bool Input::read_file(char* at, std::size_t n, std::size_t offset, const char*& why) {
  while (n > 0) {
    ssize_t got = 0;
    int error = 0;
    pyext::without_gil([&] {
      got = ::pread(fd_, at, std::min<std::size_t>(n, std::size_t{1} << 30),
                    static_cast<off_t>(offset));
      error = got < 0 ? errno : 0;
    });
    if (got < 0) {
      if (error == EINTR) {
        if (PyErr_CheckSignals() < 0) return false;
        continue;
      }
      errno = error;
      PyErr_SetFromErrno(PyExc_OSError);
      return false;
    }
    if (got == 0) {
      why = "truncated";  // the file was cut short while it was read
      return false;
    }
    at += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::size_t>(got);
  }
  return true;
}

bool Input::need(std::size_t n, const char*& why) {
  if (static_cast<std::size_t>(window_end_ - p_) >= n) return true;
  if (n > left() || fd_ < 0) {
    why = "truncated";
    return false;
  }
  // What is left of the window moves to its start, and the rest of a
  // window's worth (or of `n`) is read after it.
  const std::size_t kept = static_cast<std::size_t>(window_end_ - p_);
  const std::size_t want = std::min(left(), n + ahead_);
  ahead_ = std::min(2 * ahead_, kWindow);
  if (want > window_room_) {
    char* grown = static_cast<char*>(::operator new(want));
    if (kept != 0) std::memcpy(grown, p_, kept);
    ::operator delete(window_);
    window_ = grown;
    window_room_ = want;
  } else if (kept != 0) {
    std::memmove(window_, p_, kept);
  }
  window_offset_ = offset();
  p_ = base_ = window_;
  window_end_ = limit_ = window_ + kept;
  if (!read_file(window_ + kept, want - kept, window_offset_ + kept, why)) return false;
  window_end_ = limit_ = window_ + want;
  return true;
}

bool Input::read_into(char* out, std::size_t n, const char*& why) {
  const std::size_t held = std::min(n, static_cast<std::size_t>(window_end_ - p_));
  std::memcpy(out, p_, held);
  p_ += held;
  if (held == n) return true;
  // The window is used up: the rest comes straight from the file, and the
  // window starts again after it.
  const std::size_t at = offset();
  ahead_ = kLeast;
  if (!read_file(out + held, n - held, at, why)) return false;
  window_offset_ = at + (n - held);
  p_ = base_ = window_end_ = limit_ = window_;
  return true;
}

// A call's arguments met through the memo.
constexpr char kArgumentsAgain[] = "a call's arguments met again";

class Loader {
 public:
  Loader(Input& in, Claims& claims, Work& work, PyObject* find_class, PyObject* extension)
      : in_(in), claims_(claims), work_(work), find_class_(find_class), extension_(extension) {
    // About one memo place to every 32 bytes of a file: room made once
    // rather than moved as it grows (pages not yet written cost nothing).
    if (!memo_.reserve(in.left() / 32)) PyErr_Clear();
    for (long k = 0; k < 256; ++k) {
      // Each is the runtime's own object, whose reference it keeps too.
      const Ref small = Ref::steal(PyLong_FromLong(k));
      small_ints_[k] = small.get();
    }
    PyErr_Clear();
  }

  // Reads the whole pickle: the value it holds, or null with why() telling
  // the first thing that does not keep to the grammar and the rules, or,
  // when why() is null, an error set (a failed read, a class refused, a
  // constructor's error).
  Ref run();
  const char* why() const { return why_; }

 private:
  bool fail(const char* why) {
    why_ = why;
    return false;
  }
  const char* past_end() const {
    return in_.in_frame() ? "an argument that runs past the end of its frame" : "truncated";
  }
  // `size` bytes at `at`, read on.
  [[gnu::always_inline]] bool take(std::uint64_t size, const char*& at) {
    if (static_cast<std::uint64_t>(in_.limit_ - in_.p_) < size) [[unlikely]] {
      if (!take_more(size)) return false;
    }
    at = in_.p_;
    in_.p_ += size;
    return true;
  }
  // What take() needs when its bytes are not in the window yet.
  [[gnu::noinline]] bool take_more(std::uint64_t size) {
    if (in_.in_frame() || size > in_.left()) return fail(past_end());
    return in_.need(static_cast<std::size_t>(size), why_);
  }
  // A fixed argument: the little-endian number of `width` bytes, read on.
  template <unsigned width>
  [[gnu::always_inline]] bool number(std::uint64_t& out) {
    const char* at = nullptr;
    if (!take(width, at)) return false;
    out = little_endian<width>(at);
    return true;
  }
  // `then` called with `width` (1, 2, 4 or 8) as a constant, so that what
  // it reads is read as the width's own code.
  template <typename Then>
  [[gnu::always_inline]] static bool by_width(unsigned width, Then then) {
    // One byte first: the pickler's short forms, by far the most common.
    if (width == 1) [[likely]]
      return then.template operator()<1>();
    if (width == 2) return then.template operator()<2>();
    if (width == 4) return then.template operator()<4>();
    return then.template operator()<8>();
  }
  [[gnu::always_inline]] bool number(unsigned width, std::uint64_t& out) {
    return by_width(width, [&]<unsigned w>() { return number<w>(out); });
  }
  // A counted argument's length in `width` bytes, checked against the bytes
  // left beside what is owed.
  [[gnu::always_inline]] bool length(unsigned width, std::uint64_t& out) {
    if (!number(width, out)) return false;
    if (in_.in_frame() && out > static_cast<std::uint64_t>(in_.limit_ - in_.p_)) {
      return fail(past_end());
    }
    return claims_.fits(in_.left(), out) || fail(refused::kLength);
  }
  [[gnu::always_inline]] bool counted(unsigned width, std::string_view& out) {
    std::uint64_t n = 0;
    const char* at = nullptr;
    if (!length(width, n) || !take(n, at)) return false;
    out = std::string_view(at, static_cast<std::size_t>(n));
    return true;
  }
  // A byte string or byte array of a length read in `width` bytes.
  bool byte_string(unsigned width, bool array);
  // FRAME, its size read in `width` bytes.
  [[gnu::noinline]] bool frame(unsigned width);
  [[gnu::noinline]] bool stop();
  // PROTO 4 or 5, which the file begins with.
  bool protocol();
  // Does what the opcode `op` asks, as its rule `rule` says. Inlined into
  // run()'s loop, with the steps that make values; the others (marked
  // noinline) are called, so that the loop keeps its registers for those.
  // `handler`: kHandlers' for the opcode where it comes.
  [[gnu::always_inline]] inline bool step(Handler handler, const OpRule& rule, std::uint8_t op);
  [[gnu::always_inline]] bool binary_float() {
    static_assert(kOpRules[BINFLOAT].width == 8);
    const char* at = nullptr;
    if (!take(8, at)) return false;
    const double d = PyFloat_Unpack8(at, /*le=*/0);
    return !(d == -1.0 && PyErr_Occurred()) && push_atom(Ref::steal(PyFloat_FromDouble(d)));
  }
  // The refusal of an opcode that may not come where it does: after an
  // opcode that leaves something owed, only one whose rule lets it follow
  // that may (kHandlers).
  [[gnu::noinline]] bool out_of_place(const OpRule& rule);

  // The stack, its marks, and the memo.
  std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
  std::size_t above_fence() const { return stack_.size() - fence(); }
  bool underflow() { return fail("a stack underflow"); }
  bool push_mark() {
    // Each open mark owes the opcode that takes it off.
    if (!claims_.open(in_.left(), 1)) return fail("more marks than the file has bytes left");
    if (stack_.size() > 0xffffffffu) return fail("too many entries");
    marks_.push_back(static_cast<std::uint32_t>(stack_.size()));
    return true;
  }
  bool pop_mark(std::size_t& at) {
    if (marks_.empty()) return fail("no mark");
    at = marks_.back();
    marks_.pop_back();
    claims_.begin_item();
    return true;
  }
  // The refiling (refiling_) of 1 + a memo place; 0: none.
  Cost refiling_of(std::uint32_t place) const {
    return place != 0 && place <= refiling_.size() ? refiling_[place - 1] : 0;
  }
  void add_refiling(std::uint32_t place, Cost cost) {
    if (cost == 0) return;
    // Grown some thousand places at a time, not one at a time, nor to its
    // whole room (which would touch memory no place may come to need).
    if (refiling_.size() < place) {
      refiling_.resize(std::max<std::size_t>(place, refiling_.size() + kRefilingStep));
    }
    refiling_[place - 1] = add_cost(refiling_[place - 1], cost);
  }
  [[gnu::always_inline]] Value value_of(const Entry& entry) const {
    return entry.place != 0 ? value_at(entry.place) : atom_value(entry.obj);
  }
  // The facts of the value at 1 + memo place `place`.
  [[gnu::always_inline]] Value value_at(std::uint32_t place) const {
    const Kept& kept = memo_[place - 1].value;
    Value value = walks_of(kept);
    copy_changing(kept, value);
    return value;
  }
  // Of the value of `entry`, what filing it as a key reads.
  [[gnu::always_inline]] KeyFacts key_facts(const Entry& entry) const {
    if (entry.place == 0) {
      const Value value = atom_value(entry.obj);
      return {value.hash_walk, value.compare_walk, value.hash_depth, true};
    }
    const Kept& kept = memo_[entry.place - 1].value;
    const Value value = walks_of(kept);
    return {value.hash_walk, value.compare_walk, value.hash_depth,
            (kept.flags & kHasFrozenSet) == 0};
  }
  // A Value of the walks and hash depth that `kept` keeps, its other facts
  // unset.
  [[gnu::always_inline]] Value walks_of(const Kept& kept) const {
    if (kept.walks & kApart) [[unlikely]] {
      return apart_[kept.walks & ~kApart];
    }
    constexpr std::uint32_t kWalkMask = (std::uint32_t{1} << kWalkBits) - 1;
    Value value;
    value.hash_walk = kept.walks & kWalkMask;
    value.compare_walk = (kept.walks >> kWalkBits) & kWalkMask;
    value.hash_depth = static_cast<std::uint16_t>(kept.walks >> (2 * kWalkBits));
    return value;
  }
  // What the memo place of a value of the facts `value` keeps.
  [[gnu::always_inline]] Kept kept_of(const Value& value) {
    Kept kept;
    if (value.hash_walk >> kWalkBits || value.compare_walk >> kWalkBits ||
        value.hash_depth >> kDepthBits) [[unlikely]] {
      kept.walks = kApart | walks_apart(value);
    } else {
      kept.walks = value.hash_walk | value.compare_walk << kWalkBits |
                   std::uint32_t{value.hash_depth} << (2 * kWalkBits);
    }
    copy_changing(value, kept);
    return kept;
  }
  // Keeps the walks and hash depth of `value` apart: their index.
  [[gnu::noinline]] std::uint32_t walks_apart(const Value& value) {
    Value walks;
    walks.hash_walk = value.hash_walk;
    walks.compare_walk = value.compare_walk;
    walks.hash_depth = value.hash_depth;
    apart_.push_back(walks);
    return static_cast<std::uint32_t>(apart_.size() - 1);
  }
  // Whether a value brings a container that holds it anything: what
  // change() passes over where this is false.
  template <typename Facts>
  static bool brings(const Facts& value) {
    return ((value.flags & kBrought) | value.reach | value.slice_depth) != 0;
  }
  // The earliest container still being filled that `reach` names; 0: none.
  std::uint32_t still_open(std::uint32_t reach) const {
    return reach != 0 && is_open(memo_[reach - 1].value) ? reach : 0;
  }
  // Folds into `whole` what its part `part` brings it, as `holds` says the
  // whole holds it.
  // `whole` a Value, or with Holds::kContent a memo place's Kept; `part` a
  // Value, or with Holds::kContent a Kept, whose walks that holding takes
  // nothing of.
  template <typename HeldFacts, typename WholeFacts>
  [[gnu::always_inline]] inline void fold(const HeldFacts& part, WholeFacts& whole,
                                          Holds holds) const;
  // Folds into `whole` the value `value` of its part `entry`: a reference to
  // a container still being filled captures that container's depth so far.
  template <typename HeldFacts>
  [[gnu::always_inline]] inline void fold_entry(const Entry& entry, const HeldFacts& value,
                                                Value& whole, Holds holds);
  // fold_entry() of a container's item `entry`, of the facts `item` its
  // memo place keeps, but for its walks: all a container's content brings
  // it (Holds::kContent), or what a tuple's or frozenset's item brings it
  // beside its walks, depth and kind.
  [[gnu::always_inline]] void take_content(const Entry& entry, const Kept& item, Value& taken) {
    fold_entry(entry, item, taken, Holds::kContent);
  }
  // The earlier of two containers still being filled, as 1 + their memo
  // places; 0: none.
  static std::uint32_t earliest(std::uint32_t a, std::uint32_t b) {
    return a == 0 ? b : b == 0 ? a : std::min(a, b);
  }
  // Notes that `into` is near a cycle through a part whose slice depth holds
  // `counted` of the captured depth: the least such part's is what it holds.
  template <typename Facts>
  static void near(std::uint16_t counted, Facts& into) {
    into.captured_held =
        (into.flags & kNearCycle) ? std::min(into.captured_held, counted) : counted;
    into.flags |= kNearCycle;
  }
  void capture(std::uint32_t place) {
    Kept& container = memo_[place - 1].value;
    container.flags |= kCaptured;
    captured_depth_ = std::max(captured_depth_, container.slice_depth);
  }
  // An entry with no memo place.
  [[gnu::always_inline]] bool push_atom(Ref obj) {
    return obj && settled_below_marks() && stack_.push(std::move(obj), 0);
  }
  // An int of the BININT opcodes; 0 to 255, the runtime's own small ints.
  [[gnu::always_inline]] bool push_int(long value) {
    if (static_cast<unsigned long>(value) < std::size(small_ints_) && small_ints_[value]) {
      return push_atom(Ref::borrow(small_ints_[value]));
    }
    return push_atom(Ref::steal(PyLong_FromLong(value)));
  }
  // Whether one more entry below every mark can still be taken into a value
  // by the bytes left: an opcode outside a mark's batch takes at most three
  // entries into one, and STOP wants one.
  [[gnu::always_inline]] bool settled_below_marks() {
    return !marks_.empty() || stack_.size() <= 2 * in_.left() ||
           fail("more entries than the file has bytes left to take");
  }
  // Pushes a value that the pickler gives the next memo place, and reads
  // the MEMOIZE that gives it, when it comes at once (a frame may end first).
  // `own`: a container's own entry, which may fill it. `called`: made by a
  // call, which may be taken off instead (a recursive slice).
  [[gnu::always_inline]] bool push_made(Ref obj, const Value& value, bool own = false,
                                        bool called = false) {
    if (!obj || !stack_.push(std::move(obj), 0, own)) return false;
    expect_ = called ? kMemoizeOrPop : kMemoize;
    if (in_.p_ != in_.limit_ && static_cast<std::uint8_t>(*in_.p_) == MEMOIZE) {
      ++in_.p_;
      expect_ = kNothing;
      return memoize(value);
    }
    made_ = value;
    return true;
  }
  // MEMOIZE, which comes only where the value just made is owed its memo
  // place (its rule): the value takes it.
  bool memoize_owed() {
    expect_ = kNothing;
    if (!memoize(made_)) return false;
    add_refiling(static_cast<std::uint32_t>(memo_.size()), made_refiling_);
    made_refiling_ = 0;
    return true;
  }
  // The value on top, of what `value` says, takes the next memo place.
  [[gnu::always_inline]] inline bool memoize(const Value& value);
  // The entries from `first` on leave the stack: a container's own entry
  // among them is no longer filled.
  void settle(std::size_t first) {
    for (std::size_t i = first; i < stack_.size(); ++i) {
      const Entry e = stack_[i];
      if (e.own) set_complete(memo_[e.place - 1].value);
    }
  }
  void drop_from(std::size_t first) {
    settle(first);
    stack_.shrink_to(first);
  }

  // A text or an int of a length read in `width` bytes.
  // A text of a length read in `width` bytes: called, one copy a width,
  // so that run()'s loop stays small enough to keep the other steps inlined.
  template <unsigned width>
  [[gnu::noinline]] bool text();
  bool long_int(unsigned width);
  bool empty(Kind kind);
  // The entries from `first` on (`count` of them) made into one tuple or
  // frozenset.
  [[gnu::noinline]] bool collect(Kind kind, std::size_t first, std::size_t count);
  // TUPLE1 to TUPLE3: the `n` entries above the mark made into a tuple.
  bool collect_top(std::size_t n) {
    return above_fence() >= n ? collect(Kind::kTuple, stack_.size() - n, n) : underflow();
  }
  // TUPLE or FROZENSET: the entries above the mark, at least as many as the
  // rule's count, made into one.
  bool collect_marked(const OpRule& rule) {
    std::size_t mark = 0;
    return pop_mark(mark) &&
           (stack_.size() - mark >= rule.count || fail("a short tuple written with a mark")) &&
           collect(rule.kind, mark, stack_.size() - mark);
  }
  [[gnu::noinline]] bool global();
  // A class named by an extension code read in `width` bytes.
  [[gnu::noinline]] bool extension(unsigned width);
  // REDUCE (`args` the tuple above the class), NEWOBJ and NEWOBJ_EX, of the
  // `taken` entries on top.
  [[gnu::noinline]] bool call(Op op, std::size_t taken);
  bool builtin_call(std::uint16_t word, const Value& args, PyObject* args_tuple, Value& made);
  // A change (APPEND(S), SETITEM(S), ADDITEMS, BUILD) that puts the entries
  // from `first` on into the container or object at `first - 1`.
  [[gnu::noinline]] bool change(Kind kind, std::size_t first, std::size_t group);
  // Puts the entries from `first` on into `into`, the container or object
  // at memo place `place` (a list's batch of more than one aside).
  bool fill(Kind kind, const Ref& into, std::uint32_t place, std::size_t first);
  // What the items taken into the container at `place` bring it.
  void pass_on(std::uint32_t place, Value taken, Kind kind);
  bool change_marked(Kind kind, std::size_t group) {
    std::size_t at = 0;
    return pop_mark(at) && change(kind, at, group);
  }
  bool change_top(Kind kind, std::size_t count) {
    return above_fence() > count ? change(kind, stack_.size() - count, count) : underflow();
  }
  // Files `key` in the container numbered `container` (`target` a dict to
  // set it in with `item`, or a set or frozenset to add it to), charging its
  // hashing and its comparisons with the earlier keys that share its hash;
  // `added`, given for a frozenset's item: what it adds to the frozenset's
  // compare walk (Work::file_key).
  // Inlined up to the keys whose hash no file can steer, which go straight
  // in; the others are filed out of line (file_steered()).
  [[gnu::always_inline]] bool file(PyObject* target, std::uint64_t container, const Entry& key,
                                   PyObject* item, std::uint64_t* added, Py_hash_t foreseen) {
    const KeyFacts facts = key_facts(key);
    if (added != nullptr) *added = facts.compare_walk;
    // Hashing it recurses through its tuples (and slices) with no guard.
    if (facts.hash_depth > bound_) return fail(refused::kNesting);
    if (!work_.hash(facts.hash_walk)) return fail(refused::kWork);
    if (!collides_at_will(key.obj)) {
      return (item != nullptr ? PyDict_SetItem(target, key.obj, item)
                              : PySet_Add(target, key.obj)) == 0;
    }
    return file_steered(target, container, key.obj, facts, item, added, foreseen);
  }
  // file() of a key whose hash a file may steer, its hashing charged.
  [[gnu::noinline]] bool file_steered(PyObject* target, std::uint64_t container, PyObject* key,
                                      KeyFacts key_value, PyObject* item, std::uint64_t* added,
                                      Py_hash_t foreseen);
  // Files the keys from `first` on before `end`, `step` apart (a dict's
  // each followed by its item), in `target`, the container numbered
  // `container`; `walk`, given for a frozenset: its compare walk, which
  // each item adds to.
  bool file_batch(PyObject* target, std::uint64_t container, std::size_t first, std::size_t end,
                  std::size_t step, Cost* walk);
  // Fetches ahead the places of the runtime's own table of `target` that
  // the first kForeseen keys at `first`, `first + step`, ... before `end`
  // will be filed at: those whose hash is a few steps of the runtime's own
  // (a float, an int of at most three digits), hashed here and not again
  // when filed (foreseen_hash()). Whether it did: a table of fewer than
  // kForeseenFrom keys once the batch is in stays in the cache, and
  // fetching its places ahead would only cost.
  bool foresee_keys(PyObject* target, std::size_t first, std::size_t end, std::size_t step);
  // The key at `at` (before `end`) likewise, kForeseen keys ahead of the one
  // being filed: near enough that its place is still in the cache.
  void foresee_key(PyObject* target, std::size_t at, std::size_t end);
  static constexpr std::size_t kForeseen = 16;
  static constexpr std::size_t kForeseenFrom = 4096;
  // Ints of more digits are not hashed ahead: their hashing walks them.
  static constexpr std::size_t kForeseenDigits = 3;
  // The hash of the key at `at` found ahead in this batch, or -1.
  Py_hash_t foreseen_hash(std::size_t at, PyObject* key) const {
    const Foreseen& ahead = foreseen_[at % kForeseenRoom];
    return ahead.key == key && ahead.batch == batches_ ? ahead.hash : -1;
  }
  // BUILD: the object's state, as the runtime's unpickler gives it.
  // Filing the state's keys again asks what filing them in the state's own
  // dicts asked, which the state's refiling holds (charged by fill()); each
  // key copied is charged before it is copied (copies_charged()).
  bool build(PyObject* obj, Ref state);
  // Charges copying the `keys` keys of a state into an object, by inserts
  // into its dict or (`attribute`) by setting them: each insert, interning a
  // text key (both ways intern it, comparing it with an equal text interned
  // before), and the memory each key keeps there. The file holds the state
  // once, whatever number of objects it is given to, so none of it is paid
  // for by the file's bytes. Charged before the first is copied, memory
  // first (what most such files run out of), each key as a text of less
  // than 256 bytes: what more a key asks, as it is copied (copied_charged()).
  bool copies_charged(Py_ssize_t keys, bool attribute) {
    const auto n = static_cast<std::uint64_t>(keys);
    const std::uint64_t price =
        (attribute ? Work::kSetAttrPrice : Work::kInsertPrice) + Work::kComparePrice;
    if (!work_.keep(n * Work::kKeptPerKey)) return fail(refused::kMemory);
    return work_.charge(n * price) || fail(refused::kWork);
  }
  // Charges what more than copies_charged() charged for `keys` keys the
  // `copied`th key of the state asks: a text of 256 bytes or more, whose
  // interning compares further bytes; a key beyond `keys` (one a finaliser
  // added while the state was being copied), all of it.
  bool copied_charged(PyObject* key, Py_ssize_t copied, Py_ssize_t keys, bool attribute) {
    if (copied > keys) return copies_charged(1, attribute) && copied_charged(key, 1, 1, attribute);
    if (!PyUnicode_CheckExact(key)) return true;
    const auto bytes = static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(key)) * PyUnicode_KIND(key);
    if (bytes < 256) return true;
    return work_.charge(Work::kComparePrice * (text_cost(bytes) - 1)) || fail(refused::kWork);
  }
  [[gnu::noinline]] bool pop();
  [[gnu::noinline]] bool pop_marked();
  // A memo reference: a place beyond the memo, or one after POP or
  // POP_MARK, checked out of line.
  [[gnu::always_inline]] bool get(std::uint64_t index) {
    if (index >= memo_.size() || taken_off_ != TakenOff::kNothing) [[unlikely]] {
      if (!rare_reference(index)) return false;
    }
    const Place& node = memo_[static_cast<std::size_t>(index)];
    // One test of the flags that may refuse it, then which.
    if (node.value.flags & refused_again_) [[unlikely]] {
      if (!claims_.may_share(node.value.flags & kChangeable)) return fail(refused::kShared);
      if (node.value.flags & kArguments) return fail(kArgumentsAgain);
    }
    if (brings(node.value)) bringing_top_ = stack_.size() + 1;
    return settled_below_marks() && stack_.push(node.obj, static_cast<std::uint32_t>(index + 1));
  }
  // Of a memo reference that get() does not take at once: its place given,
  // and what POP or POP_MARK took off replaced by its value.
  bool rare_reference(std::uint64_t index);
  // Whether the entries taken off by POP or POP_MARK are the items of the
  // recursive tuple or frozenset at memo place `place`, which takes their
  // place.
  bool replaces_popped(std::uint32_t place, const Kept& node);

  Input& in_;
  Claims& claims_;
  Work& work_;
  PyObject* find_class_;
  PyObject* extension_;
  Stack stack_;
  std::vector<std::uint32_t> marks_;
  pyext::Handles<Place> memo_;
  // The tuples and frozensets in cycles: their items' counts and places, and
  // (in order) their places with 1 + where those start.
  std::vector<std::uint32_t> items_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cyclic_;
  // What the next opcode is owed (Expected).
  std::uint8_t expect_ = kNothing;
  Value made_;  // of the value waiting for its MEMOIZE
  // Of a dict, or a tuple holding dicts, by 1 + its memo place (none past
  // the end): the units of work filing its keys took, which giving it to an
  // object as its state asks for again. `made_refiling_`: that of the tuple
  // or frozenset waiting for its MEMOIZE; 0 for any other value.
  std::vector<Cost> refiling_;
  static constexpr std::size_t kRefilingStep = 4096;
  Cost made_refiling_ = 0;
  // The walks and hash depths that a memo place's Kept cannot hold.
  std::vector<Value> apart_;
  // The cyclic tuple or frozenset just made: 1 + where its items start.
  std::uint32_t made_items_ = 0;
  // What waits for the recursive value that replaces it: entries taken off
  // by POP (kPopped, as many as popped_places_ holds) or POP_MARK (kMarked),
  // their places in stack order in popped_places_; or the slice just called
  // (kCalled), of the kind in made_.
  enum class TakenOff : std::uint8_t { kNothing, kPopped, kMarked, kCalled };
  TakenOff taken_off_ = TakenOff::kNothing;
  std::vector<std::uint32_t> popped_places_;
  std::uint64_t frozensets_ = 0;
  // The hashes of the keys found ahead (foresee_key()), by their places on
  // the stack, each for the batch it was found in: the stack holds the key
  // until the batch is filed.
  struct Foreseen {
    PyObject* key = nullptr;
    Py_hash_t hash = -1;
    std::uint64_t batch = 0;
  };
  static constexpr std::size_t kForeseenRoom = 4 * kForeseen;
  Foreseen foreseen_[kForeseenRoom];
  std::uint64_t batches_ = 0;
  // The runtime's small ints 0 to 255, borrowed (it keeps them for its
  // life); null where making one failed.
  PyObject* small_ints_[256] = {};
  // The deepest slice depth of any container referred to while it was still
  // being filled, as it is now. A value that captured such a container
  // recorded its depth as it was then, and may reach all it has grown to
  // since: a slice near a cycle counts it again on top of its own depth, so
  // that a chain of cycles, each hiding the depth below it, adds up.
  std::uint16_t captured_depth_ = 0;
  const std::uint32_t bound_ = pickled_nesting_bound();
  // The flags of a value that a memo reference to it may be refused for.
  const std::uint16_t refused_again_ =
      static_cast<std::uint16_t>(kArguments | (claims_.unshared() ? kChangeable : 0));
  const char* why_ = nullptr;
  bool stopped_ = false;  // STOP read, and what it found right
  // 1 + the stack index of the last entry with a memo place pushed that
  // brings something (brings()); 0: none. Every such entry still on the
  // stack stands at or below it: whatever was pushed after it stands above
  // it, and only a container's own entry, which brings from its making,
  // changes what it brings while it is on the stack.
  std::size_t bringing_top_ = 0;
};

template <typename HeldFacts, typename WholeFacts>
inline void Loader::fold(const HeldFacts& part, WholeFacts& whole, Holds holds) const {
  if constexpr (std::is_same_v<HeldFacts, Value> && std::is_same_v<WholeFacts, Value>) {
    if (holds != Holds::kContent) {
      whole.hash_walk = add_cost(whole.hash_walk, part.hash_walk);
      whole.compare_walk = add_cost(whole.compare_walk, part.compare_walk);
      whole.hash_depth = std::max(whole.hash_depth, part.hash_depth);
      whole.flags |= part.flags & kHasFrozenSet;
    }
    if (holds == Holds::kItem) {
      if (part.kind != Kind::kInt) whole.flags &= static_cast<std::uint16_t>(~kInts);
      if (part.kind != Kind::kInt && part.kind != Kind::kFloat) {
        whole.flags &= static_cast<std::uint16_t>(~kNumbers);
      }
    }
  }
  whole.slice_depth = std::max(whole.slice_depth, part.slice_depth);
  whole.flags |= part.flags & kChangeable;
  if (part.flags & kNearCycle) near(part.captured_held, whole);
  whole.reach = earliest(whole.reach, still_open(part.reach));
}

template <typename HeldFacts>
inline void Loader::fold_entry(const Entry& entry, const HeldFacts& value, Value& whole,
                               Holds holds) {
  fold(value, whole, holds);
  if (entry.place != 0 && !entry.own && is_open(value)) {
    capture(entry.place);
    near(0, whole);
    whole.reach = earliest(whole.reach, entry.place);
  }
}

bool Loader::frame(unsigned width) {
  std::uint64_t size = 0;
  if (!number(width, size)) return false;
  if (in_.in_frame() && in_.p_ != in_.limit_) {
    return fail("a frame that begins before the current frame ends");
  }
  if (in_.in_frame()) in_.end_frame();
  if (size > in_.left()) return fail("a frame longer than the data left");
  return in_.begin_frame(static_cast<std::size_t>(size), why_);
}

inline bool Loader::memoize(const Value& value) {
  if (memo_.size() >= Stack::kMostPlaces) return fail("too many memo places");
  const auto place = static_cast<std::uint32_t>(memo_.size() + 1);
  const std::size_t top = stack_.size() - 1;
  stack_.place(top, place);
  if (brings(value)) bringing_top_ = top + 1;
  if (made_items_ != 0) cyclic_.emplace_back(place, made_items_);
  made_items_ = 0;
  return memo_.push(Place{stack_.ref(top), kept_of(value)});
}

template <unsigned width>
bool Loader::text() {
  std::string_view bytes;
  if (!counted(width, bytes)) return false;
  Ref obj = Ref::steal(
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass"));
  if (!obj) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return false;
    PyErr_Clear();
    return fail("invalid text");
  }
  Value value;
  value.compare_walk = text_cost(bytes.size());
  value.word = word_of(bytes);
  value.kind = Kind::kText;
  return push_made(std::move(obj), value);
}

bool Loader::byte_string(unsigned width, bool array) {
  std::uint64_t n = 0;
  if (!length(width, n)) return false;
  const auto count = static_cast<Py_ssize_t>(n);
  Ref obj = Ref::steal(array ? PyByteArray_FromStringAndSize(nullptr, count)
                             : PyBytes_FromStringAndSize(nullptr, count));
  if (!obj) return false;
  char* out = array ? PyByteArray_AS_STRING(obj.get()) : PyBytes_AS_STRING(obj.get());
  if (n != 0 && !in_.read_into(out, static_cast<std::size_t>(n), why_)) return false;
  Value value;
  value.compare_walk = text_cost(n);
  value.kind = array ? Kind::kByteArray : Kind::kBytes;
  value.flags = array ? kChangeable : 0;
  return push_made(std::move(obj), value);
}

bool Loader::long_int(unsigned width) {
  std::string_view bytes;
  if (!counted(width, bytes) || !(bytes.size() < 0x80000000u || fail("a negative length"))) {
    return false;
  }
  Ref obj = Ref::steal(
      bytes.empty() ? PyLong_FromLong(0)
                    : _PyLong_FromByteArray(reinterpret_cast<const unsigned char*>(bytes.data()),
                                            bytes.size(), /*little_endian=*/1, /*is_signed=*/1));
  return push_atom(std::move(obj));
}

bool Loader::empty(Kind kind) {
  Ref obj = Ref::steal(kind == Kind::kList   ? PyList_New(0)
                       : kind == Kind::kDict ? PyDict_New()
                                             : PySet_New(nullptr));
  Value value;
  value.kind = kind;
  value.flags = kChangeable;
  set_open(value);
  return push_made(std::move(obj), value, /*own=*/true);
}

// The hash of `key`, an int of one digit's without a call: it hashes to
// itself (but -1, which hashes to -2).
Py_hash_t hash_of(PyObject* key) {
  if (long small = 0; pyext::rt::one_digit_int(key, &small)) return small == -1 ? -2 : small;
  return PyObject_Hash(key);
}

bool Loader::file_steered(PyObject* target, std::uint64_t container, PyObject* key,
                          KeyFacts key_value, PyObject* item, std::uint64_t* added,
                          Py_hash_t foreseen) {
  const bool dict = item != nullptr;
  const Py_hash_t hash = foreseen != -1 ? foreseen : hash_of(key);
  if (hash == -1) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    return fail("an unhashable key");
  }
  // Whether the container holds a key of its hash already, asked of its own
  // table: the places the runtime is about to probe for it.
  const std::int64_t held =
      dict ? pyext::rt::layout::dict_keys_of_hash(target, hash)
           : static_cast<std::int64_t>(pyext::rt::set_items_of_hash(target, hash));
  const bool plain = key_value.plain;
  if (const char* why =
          held >= 0 ? work_.file_held_key(container, hash, key_value.compare_walk, plain, added,
                                          held != 0)
                    : work_.file_key(container, hash, key_value.compare_walk, plain, added)) {
    return fail(why);
  }
  if (dict) return pyext::rt::dict_set_known_hash(target, key, item, hash) == 0;
  // A set hashes its item again.
  return work_.hash(key_value.hash_walk) ? PySet_Add(target, key) == 0 : fail(refused::kWork);
}

bool Loader::file_batch(PyObject* target, std::uint64_t container, std::size_t first,
                        std::size_t end, std::size_t step, Cost* walk) {
  const bool ahead = foresee_keys(target, first, end, step);
  for (std::size_t i = first; i < end; i += step) {
    if (ahead) foresee_key(target, i + step * kForeseen, end);
    // Read again: filing may run code that changes the stack's records.
    const Entry key = stack_[i];
    std::uint64_t added = 0;
    if (!file(target, container, key, step == 2 ? stack_[i + 1].obj : nullptr,
              walk != nullptr ? &added : nullptr, ahead ? foreseen_hash(i, key.obj) : -1)) {
      return false;
    }
    if (walk != nullptr) *walk = add_cost(*walk, added);
  }
  return true;
}

bool Loader::foresee_keys(PyObject* target, std::size_t first, std::size_t end, std::size_t step) {
  ++batches_;
  const std::size_t keys = (end - first) / step;
  const auto held = static_cast<std::size_t>(PyDict_CheckExact(target) ? PyDict_GET_SIZE(target)
                                                                       : PySet_GET_SIZE(target));
  // One key is filed at once: nothing to fetch ahead of it.
  if (keys <= 1 || held + keys < kForeseenFrom) return false;
  for (std::size_t k = 0; k < kForeseen; ++k) foresee_key(target, first + k * step, end);
  return true;
}

void Loader::foresee_key(PyObject* target, std::size_t at, std::size_t end) {
  if (at >= end) return;
  PyObject* key = stack_[at].obj;
  if (PyLong_CheckExact(key)) {
    // An int of one digit hashes to itself, and such keys mostly come in
    // runs whose places the cache holds already.
    const std::size_t digits = pyext::rt::int_digits(key);
    if (digits <= 1 || digits > kForeseenDigits) return;
  } else if (!PyFloat_CheckExact(key)) {
    return;
  }
  const Py_hash_t hash = hash_of(key);
  foreseen_[at % kForeseenRoom] = {key, hash, batches_};
  // The runtime's own place for it, which filing it reads first.
  if (PyDict_CheckExact(target)) {
    pyext::rt::layout::foresee_dict_place(target, hash);
  } else {
    pyext::rt::foresee_set_place(target, hash);
  }
}

bool Loader::collect(Kind kind, std::size_t first, std::size_t count) {
  const bool tuple = kind == Kind::kTuple;
  Value made;
  made.kind = kind;
  // The items' walks, depths and kinds, folded apart from what they bring
  // beside (into `made`), so that the loop keeps them in registers.
  Value items;
  items.flags = kInts | kNumbers;  // until an item is of another kind
  Cost refiling = 0;
  bool settles = false;
  for (std::size_t i = first; i < first + count; ++i) {
    const Entry entry = stack_[i];
    if (entry.place == 0) {
      // A number, None, a bool, the empty tuple or a class: it reaches
      // nothing, so only its walks, depth and kind are folded in (inlined
      // apart, where those of its facts that are zero fold to nothing).
      fold(atom_value(entry.obj), items, Holds::kItem);
      continue;
    }
    // Its walks, depth and kind, folded apart from the rest, which only a
    // value that brings something has (brings()): a text, or a tuple of
    // texts and numbers, reaches nothing, is never filled, and has no
    // refiling (only a dict has, and what holds one, which is changeable).
    const Kept& kept = memo_[entry.place - 1].value;
    Value walks = walks_of(kept);
    walks.kind = kept.kind;
    walks.flags = kept.flags & kHasFrozenSet;
    fold(walks, items, Holds::kItem);
    if (!brings(kept)) continue;
    take_content(entry, kept, made);
    refiling = add_cost(refiling, refiling_of(entry.place));
    settles = settles || entry.own;
  }
  made.hash_walk = items.hash_walk;
  made.compare_walk = items.compare_walk;
  made.flags |= items.flags;
  // Hashing a tuple hashes its items a native call deeper (bounded where it
  // is hashed); a frozenset's items were hashed as it was made, and its own
  // hash is kept.
  made.hash_depth = tuple ? deeper(items.hash_depth) : 1;
  if (made.reach != 0) {
    // It may be the inner copy of a recursive tuple or frozenset: its count,
    // then its items' places.
    if (count >= kUnbounded || items_.size() >= kUnbounded - count) return fail(refused::kLength);
    made_items_ = static_cast<std::uint32_t>(items_.size() + 1);
    items_.push_back(static_cast<std::uint32_t>(count));
    for (std::size_t i = first; i < first + count; ++i) {
      items_.push_back(stack_[i].place);
    }
  }
  Ref obj;
  if (tuple) {
    obj = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!obj) return false;
    for (std::size_t i = 0; i < count; ++i) {
      PyTuple_SET_ITEM(obj.get(), static_cast<Py_ssize_t>(i), stack_.ref(first + i).release());
    }
  } else {
    obj = Ref::steal(PyFrozenSet_New(nullptr));
    if (!obj) return false;
    const std::uint64_t id = kFrozenSetIds + ++frozensets_;
    // Its hash is kept once made; comparing it looks its items up, each
    // adding its part (claims.hpp).
    made.hash_walk = 1;
    made.compare_walk = 1;
    made.flags |= kHasFrozenSet;
    if (!file_batch(obj.get(), id, first, first + count, 1, &made.compare_walk)) return false;
  }
  if (settles) settle(first);
  if (tuple) {
    stack_.forget_from(first);
  } else {
    stack_.shrink_to(first);
  }
  // A tuple's own entry is the one a call may be made of.
  if (!push_made(std::move(obj), made, /*own=*/tuple)) return false;
  // Its refiling goes with its memo place, now or at its MEMOIZE.
  if (expect_ == kNothing) {
    add_refiling(static_cast<std::uint32_t>(memo_.size()), refiling);
  } else {
    made_refiling_ = refiling;
  }
  return true;
}

bool Loader::global() {
  if (above_fence() < 2) return underflow();
  const Entry module_entry = stack_[stack_.size() - 2];
  const Entry name_entry = stack_[stack_.size() - 1];
  const Value module = value_of(module_entry);
  const Value name = value_of(name_entry);
  if (module.kind != Kind::kText || name.kind != Kind::kText) {
    return fail("a class named by something other than texts");
  }
  const std::uint16_t word = module.word == kBuiltins && name.word != kBuiltins ? name.word : 0;
  PyObject* args[] = {module_entry.obj, name_entry.obj};
  if (!work_.charge(Work::kCallPrice)) return fail(refused::kWork);
  Ref cls = Ref::steal(PyObject_Vectorcall(find_class_, args, 2, nullptr));
  if (!cls) return false;
  drop_from(stack_.size() - 2);
  Value value;
  value.kind = Kind::kClass;
  value.word = word;
  return push_made(std::move(cls), value);
}

bool Loader::extension(unsigned width) {
  std::uint64_t code = 0;
  if (!number(width, code)) return false;
  if (extension_ == nullptr) return fail("an extension code");
  // Its lookup, then the class lookup.
  if (!work_.charge(2 * Work::kCallPrice)) return fail(refused::kWork);
  Ref number = Ref::steal(PyLong_FromUnsignedLongLong(code));
  Ref named = number ? Ref::steal(PyObject_CallOneArg(extension_, number.get())) : nullptr;
  if (!named) return false;
  if (!PyTuple_CheckExact(named.get()) || PyTuple_GET_SIZE(named.get()) != 2 ||
      !PyUnicode_CheckExact(PyTuple_GET_ITEM(named.get(), 0)) ||
      !PyUnicode_CheckExact(PyTuple_GET_ITEM(named.get(), 1))) {
    PyErr_SetString(PyExc_TypeError, "an extension code's lookup answered no (module, name)");
    return false;
  }
  Word words[2];
  for (int k = 0; k < 2; ++k) {
    Py_ssize_t size = 0;
    const char* chars = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(named.get(), k), &size);
    if (chars == nullptr) return false;
    words[k] = word_of(std::string_view(chars, static_cast<std::size_t>(size)));
  }
  const std::uint16_t word = words[0] == kBuiltins && words[1] != kBuiltins ? words[1] : 0;
  Ref cls =
      Ref::steal(PyObject_Vectorcall(find_class_, &PyTuple_GET_ITEM(named.get(), 0), 2, nullptr));
  // Such a class has no memo place: it is known by what it is, which must
  // be what its name says.
  if (cls && word != kOther && cls.get() != reinterpret_cast<PyObject*>(builtin_of(word))) {
    return fail("a built-in's name bound to another object");
  }
  return push_atom(std::move(cls));
}

// What making the two tuples that compare two slices walks, in the items of
// Value::compare_walk (a tuple of three small values walks 4).
constexpr Cost kSliceTuples = 6;

// The digits (of 30 bits) of an int, as the runtime's arithmetic walks them.
std::uint64_t digits_of(PyObject* number) { return _PyLong_NumBits(number) / 30 + 1; }

bool Loader::builtin_call(std::uint16_t word, const Value& args, PyObject* args_tuple,
                          Value& made) {
  const Py_ssize_t count = PyTuple_GET_SIZE(args_tuple);
  if (word == kRangeWord) {
    if (count < 1 || count > 3 || !(args.flags & kInts)) {
      return fail("a range of other than one to three ints");
    }
    // Its length: the difference of the bounds divided by the step, kept;
    // and hashing or comparing it walks its numbers.
    std::uint64_t longest = 0;
    std::uint64_t all = 0;
    for (Py_ssize_t k = 0; k < count; ++k) {
      const std::uint64_t digits = digits_of(PyTuple_GET_ITEM(args_tuple, k));
      longest = std::max(longest, digits);
      all += digits;
    }
    const std::uint64_t step = count == 3 ? digits_of(PyTuple_GET_ITEM(args_tuple, 2)) : 1;
    if (longest > 2) {
      if (!work_.charge(Work::kComparePrice * all + longest * step)) return fail(refused::kWork);
      if (!work_.keep(4 * longest + 32)) return fail(refused::kMemory);
    }
    made.kind = Kind::kRange;
    made.hash_walk = add_cost(kRangeHashWalk, all);
    made.compare_walk = add_cost(kRangeCompareWalk, all);
    return true;
  }
  if (word == kComplexWord) {
    if (count < 1 || count > 2 || !(args.flags & kNumbers)) {
      return fail("a complex of other than one or two numbers");
    }
    // Making it converts its parts, walking them as hashing them does.
    if (!work_.hash(args.hash_walk)) return fail(refused::kWork);
    made.kind = Kind::kComplex;
    made.hash_walk = kComplexHashWalk;
    return true;
  }
  if (word == kByteArrayWord) {
    // As protocol 4 writes a byte array: of one byte string, or of nothing.
    if (count > 1 || (count == 1 && !PyBytes_CheckExact(PyTuple_GET_ITEM(args_tuple, 0)))) {
      return fail("a byte array of other than a byte string");
    }
    const std::uint64_t size = count == 1 ? PyBytes_GET_SIZE(PyTuple_GET_ITEM(args_tuple, 0)) : 0;
    if (!work_.keep(size)) return fail(refused::kMemory);
    if (!work_.charge(size / 16)) return fail(refused::kWork);
    made.kind = Kind::kByteArray;
    made.flags = kChangeable;
    return true;
  }
  // A slice: call() passes only the four built-ins.
  if (count < 1 || count > 3) return fail("a slice of other than one to three values");
  // Hashing a slice (3.12 on) walks its values as a tuple's hash does;
  // freeing it frees its values a native call deeper. Near a cycle, what
  // it reaches may have grown since its depth was recorded: it counts the
  // deepest captured container too, as deep as it is now, once along each
  // chain of slices (a slice below that counted it counted it as it was).
  made.kind = Kind::kSlice;
  // Comparing two slices makes a tuple of each one's values and compares
  // those: what the tuples walk, and the making of two tuples (about as
  // much again as walking a tuple of three small values).
  made.hash_walk = 0;
  made.compare_walk = kSliceTuples;
  fold(args, made, Holds::kArguments);
  std::uint32_t below = args.slice_depth;
  if (args.flags & kNearCycle) {
    below += captured_depth_ - std::min(captured_depth_, args.captured_held);
    made.captured_held = captured_depth_;
  }
  made.slice_depth = deeper(std::min<std::uint32_t>(below, kDeepest));
  return made.slice_depth <= bound_ || fail(refused::kNesting);
}

bool Loader::call(Op op, std::size_t taken) {
  if (above_fence() < taken) return underflow();
  const std::size_t at = stack_.size() - taken;
  const Value cls = value_of(stack_[at]);
  const Entry args_entry = stack_[at + 1];
  const Value args = value_of(args_entry);
  if (cls.kind != Kind::kClass || args.kind != Kind::kTuple) {
    return fail("a call of something other than a class with a tuple");
  }
  PyObject* const cls_obj = stack_[at].obj;
  PyObject* const args_obj = args_entry.obj;
  // The pickler makes each call's arguments for that call alone: a tuple
  // just made (or the empty tuple, which has no memo place), never one met
  // through the memo, and never met again after.
  if (args_entry.place != 0 && !args_entry.own) return fail(kArgumentsAgain);
  if (args_entry.place != 0) memo_[args_entry.place - 1].value.flags |= kArguments;
  Ref obj;
  if (cls.word == kOther) {
    // An instance of a package class, as the pickler writes every one: made
    // by NEWOBJ of no arguments, so that none of the class's own code runs
    // on the file's values (its state comes by BUILD).
    if (op != NEWOBJ) return fail("an object made otherwise than by NEWOBJ");
    if (PyTuple_GET_SIZE(args_obj) != 0) return fail("an object made of arguments");
    if (!PyType_Check(cls_obj)) return fail("a class argument that is not a type");
    auto* type = reinterpret_cast<PyTypeObject*>(cls_obj);
    if (type->tp_new == nullptr) return fail("a class that makes no instances");
    obj = Ref::steal(type->tp_new(type, args_obj, nullptr));
    if (!obj) return false;
    Value made;
    made.kind = Kind::kObject;
    made.flags = kChangeable;
    set_open(made);
    // A class and its tuple of arguments: nothing being filled to settle.
    stack_.shrink_to(at);
    return push_made(std::move(obj), made, /*own=*/true);
  }
  if (op != REDUCE) return fail("a built-in made as an object");
  // A built-in of the store's: the very type, whatever a caller bound.
  PyTypeObject* builtin = builtin_of(cls.word);
  if (builtin == nullptr) return fail("a call of a built-in the store does not name");
  if (cls_obj != reinterpret_cast<PyObject*>(builtin)) {
    return fail("a built-in's name bound to another object");
  }
  Value made;
  if (!builtin_call(cls.word, args, args_obj, made)) return false;
  obj = Ref::steal(PyObject_Call(cls_obj, args_obj, nullptr));
  if (!obj) return false;
  stack_.shrink_to(at);
  return push_made(std::move(obj), made, /*own=*/false, /*called=*/made.kind == Kind::kSlice);
}

bool Loader::build(PyObject* obj, Ref state) {
  PyObject* found = nullptr;
  const int has = pyext::rt::lookup_attr_optional(obj, g_names.hooks[3], &found);
  Ref setstate = Ref::steal(found);
  if (has < 0) return false;
  if (has > 0)
    return static_cast<bool>(Ref::steal(PyObject_CallOneArg(setstate.get(), state.get())));
  Ref slotstate;
  if (PyTuple_Check(state.get()) && PyTuple_GET_SIZE(state.get()) == 2) {
    slotstate = Ref::borrow(PyTuple_GET_ITEM(state.get(), 1));
    state = Ref::borrow(PyTuple_GET_ITEM(state.get(), 0));
  }
  if (state.get() != Py_None) {
    if (!PyDict_Check(state.get())) return fail("state is not a dictionary");
    Ref dict = Ref::steal(PyObject_GetAttr(obj, g_names.dict));
    if (!dict) return false;
    const Py_ssize_t keys = PyDict_GET_SIZE(state.get());
    if (!copies_charged(keys, /*attribute=*/false)) return false;
    Py_ssize_t pos = 0;
    Py_ssize_t copied = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(state.get(), &pos, &key, &item)) {
      // Held: filing may run a finaliser that changes the state.
      Ref held_key = Ref::borrow(key);
      Ref held_item = Ref::borrow(item);
      if (!copied_charged(held_key.get(), ++copied, keys, /*attribute=*/false)) return false;
      if (PyUnicode_CheckExact(held_key.get())) {
        // Instance attribute names are interned, as the unpickler interns them.
        PyObject* interned = held_key.release();
        PyUnicode_InternInPlace(&interned);
        held_key = Ref::steal(interned);
      }
      if (PyObject_SetItem(dict.get(), held_key.get(), held_item.get()) < 0) return false;
    }
  }
  if (slotstate) {
    if (!PyDict_Check(slotstate.get())) return fail("slot state is not a dictionary");
    const Py_ssize_t keys = PyDict_GET_SIZE(slotstate.get());
    if (!copies_charged(keys, /*attribute=*/true)) return false;
    Py_ssize_t pos = 0;
    Py_ssize_t copied = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(slotstate.get(), &pos, &key, &item)) {
      Ref held_key = Ref::borrow(key);
      Ref held_item = Ref::borrow(item);
      if (!copied_charged(held_key.get(), ++copied, keys, /*attribute=*/true) ||
          PyObject_SetAttr(obj, held_key.get(), held_item.get()) < 0) {
        return false;
      }
    }
  }
  return true;
}

bool Loader::change(Kind kind, std::size_t first, std::size_t group) {
  if (first == 0 || first - 1 < fence()) return underflow();
  const std::size_t count = stack_.size() - first;
  // The pickler ends a dict or set of a whole number of batches with an
  // empty one.
  if (count % group != 0) return fail("a change of odd items");
  const Entry target = stack_[first - 1];
  if (!target.own || target.place == 0 || memo_[target.place - 1].value.kind != kind ||
      (memo_[target.place - 1].value.flags & kBuilt)) {
    return fail("a change the pickler does not write");
  }
  const std::uint32_t place = target.place;
  // What the items bring: only a value with a memo place brings anything.
  Value taken;
  bool settles = false;
  // Whether an entry from `first` on may bring anything: when none was
  // pushed bringing something, no item's memo place is read.
  const bool may_bring = bringing_top_ > first;
  const auto take_in = [&](const Entry& entry) {
    if (entry.place == 0) return;
    const Kept& item = memo_[entry.place - 1].value;
    // A text, a byte string, a class, a tuple of such (complete, whatever its
    // entry): nothing to bring, nothing to settle.
    if (!brings(item)) return;
    take_content(entry, item, taken);
    settles = settles || entry.own;
  };
  // Held: filing runs code (a key's hash, a finaliser) that may change anything.
  const Ref into = stack_.ref(first - 1);
  bool ok = true;
  bool handed_over = false;
  if (kind == Kind::kList && count > 1) {
    // A batch goes in at once: its items handed over to a tuple the list
    // is extended by.
    Ref batch = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!batch) return false;
    for (std::size_t i = 0; i < count; ++i) {
      if (may_bring) take_in(stack_[first + i]);
      PyTuple_SET_ITEM(batch.get(), static_cast<Py_ssize_t>(i), stack_.ref(first + i).release());
    }
    handed_over = true;
    const Py_ssize_t end = PyList_GET_SIZE(into.get());
    ok = PyList_SetSlice(into.get(), end, end, batch.get()) == 0;
  } else if (may_bring) {
    for (std::size_t i = first; i < stack_.size(); ++i) take_in(stack_[i]);
  }
  if (!ok || !fill(kind, into, place, first)) return false;
  // Before the items settle: what they reach is still being filled.
  pass_on(place, taken, kind);
  if (settles) settle(first);
  if (handed_over) {
    stack_.forget_from(first);
  } else {
    stack_.shrink_to(first);
  }
  return true;
}

bool Loader::fill(Kind kind, const Ref& into, std::uint32_t place, std::size_t first) {
  bool ok = true;
  if (kind == Kind::kList) {
    if (stack_.size() - first == 1) ok = PyList_Append(into.get(), stack_[first].obj) == 0;
  } else if (kind == Kind::kDict) {
    // The work of filing a dict's keys, which an object given it as its
    // state asks for again.
    const std::uint64_t before = work_.used();
    ok = file_batch(into.get(), place, first, stack_.size(), 2, nullptr);
    add_refiling(place, work_.used() - before);
  } else if (kind == Kind::kSet) {
    ok = file_batch(into.get(), place, first, stack_.size(), 1, nullptr);
  } else {
    ok = (work_.charge_counted(refiling_of(stack_[first].place)) || fail(refused::kWork)) &&
         build(into.get(), stack_.ref(first));
  }
  return ok;
}

void Loader::pass_on(std::uint32_t place, Value taken, Kind kind) {
  Kept& node = memo_[place - 1].value;
  // Items that reach the container itself (a cycle) bring it nothing more.
  if (taken.reach == place) taken.reach = 0;
  fold(taken, node, Holds::kContent);
  // A container captured while it was being filled passes on what it has
  // grown to since.
  if (node.flags & kCaptured) captured_depth_ = std::max(captured_depth_, node.slice_depth);
  // An object given its state is complete.
  if (kind == Kind::kObject) {
    node.flags |= kBuilt;
    set_complete(node);
  }
}

bool Loader::pop() {
  if (expect_ == kMemoizeOrPop) {
    // The slice just called, met again among its arguments: the pickler
    // refers to the one made there instead. It was never filed or placed.
    taken_off_ = TakenOff::kCalled;
    expect_ = kReference;
    stack_.shrink_to(stack_.size() - 1);
    return true;
  }
  if (above_fence() < 1) return underflow();
  if (taken_off_ > TakenOff::kPopped || popped_places_.size() >= 3) {
    return fail("a POP the pickler does not write");
  }
  popped_places_.insert(popped_places_.begin(), stack_[stack_.size() - 1].place);
  taken_off_ = TakenOff::kPopped;
  expect_ = kReference;
  drop_from(stack_.size() - 1);
  return true;
}

bool Loader::pop_marked() {
  if (taken_off_ != TakenOff::kNothing) return fail("a POP_MARK the pickler does not write");
  std::size_t at = 0;
  if (!pop_mark(at)) return false;
  popped_places_.clear();
  for (std::size_t i = at; i < stack_.size(); ++i) {
    popped_places_.push_back(stack_[i].place);
  }
  taken_off_ = TakenOff::kMarked;
  expect_ = kReference;
  drop_from(at);
  return true;
}

bool Loader::replaces_popped(std::uint32_t place, const Kept& node) {
  if (taken_off_ == TakenOff::kCalled) {
    // The pickler refers to the very slice, made among the arguments: one of
    // the same kind (only slices are called with arguments that can reach
    // them, and a slice is complete once made).
    return node.kind == made_.kind;
  }
  const auto found = std::lower_bound(cyclic_.begin(), cyclic_.end(),
                                      std::pair<std::uint32_t, std::uint32_t>{place, 0});
  if (found == cyclic_.end() || found->first != place) return false;
  const auto items = items_.begin() + (found->second - 1);
  const std::size_t count = *items;
  const bool fits = taken_off_ == TakenOff::kMarked
                        ? node.kind == Kind::kFrozenSet || (node.kind == Kind::kTuple && count > 3)
                        : node.kind == Kind::kTuple && count == popped_places_.size();
  return fits && popped_places_.size() == count &&
         std::equal(popped_places_.begin(), popped_places_.end(), items + 1);
}

bool Loader::rare_reference(std::uint64_t index) {
  if (index >= memo_.size()) return fail("a memo place never given");
  const auto place = static_cast<std::uint32_t>(index + 1);
  if (!replaces_popped(place, memo_[static_cast<std::size_t>(index)].value)) {
    return fail("entries taken off that no recursive value replaces");
  }
  taken_off_ = TakenOff::kNothing;
  popped_places_.clear();
  expect_ = kNothing;
  return true;
}

bool Loader::stop() {
  if (stack_.size() != 1 || !marks_.empty()) return fail("a stack not of one value at the end");
  if (in_.p_ != in_.limit_ || in_.left() != 0) return fail("data after the end");
  return true;
}

bool Loader::protocol() {
  const char* at = nullptr;
  if (!take(2, at) || static_cast<std::uint8_t>(at[0]) != PROTO ||
      (static_cast<std::uint8_t>(at[1]) != kProtocol &&
       static_cast<std::uint8_t>(at[1]) != kOlderProtocol)) {
    if (why_ == nullptr && !PyErr_Occurred()) fail("not a pickle of protocol 4 or 5");
    return false;
  }
  return true;
}

Ref Loader::run() {
  if (!protocol()) return nullptr;
  for (;;) {
    if (in_.p_ == in_.limit_) [[unlikely]] {
      if (in_.in_frame()) in_.end_frame();
      if (in_.p_ == in_.limit_ && !in_.need(1, why_)) return nullptr;
    }
    const auto op = static_cast<std::uint8_t>(*in_.p_++);
    if (!step(kHandlers[expect_][op], kOpRules[op], op)) [[unlikely]]
      return stopped_ ? std::move(stack_.ref(0)) : nullptr;
  }
}

bool Loader::out_of_place(const OpRule& rule) {
  if (expect_ == kNothing) return fail(rule.refused);
  if (expect_ == kReference) return fail("entries taken off that no recursive value replaces");
  return fail("a value the pickler gives a memo place, without one");
}

bool Loader::step(Handler handler, const OpRule& rule, std::uint8_t op) {
  switch (handler) {
    case Handler::kNone:
      return push_atom(Ref::borrow(Py_None));
    case Handler::kTrue:
      return push_atom(Ref::borrow(Py_True));
    case Handler::kFalse:
      return push_atom(Ref::borrow(Py_False));
    case Handler::kInt:
      // BININT's four bytes are signed; BININT1's and BININT2's read alike.
      return by_width(rule.width, [this]<unsigned width>() {
        std::uint64_t n = 0;
        return number<width>(n) &&
               push_int(static_cast<std::int32_t>(static_cast<std::uint32_t>(n)));
      });
    case Handler::kIntOneByte: {
      std::uint64_t n = 0;
      return number<1>(n) && push_int(static_cast<long>(n));
    }
    case Handler::kLong:
      return long_int(rule.width);
    case Handler::kFloat:
      return binary_float();
    case Handler::kText:
      // Its length read as the width's own code.
      return by_width(rule.width, [this]<unsigned width>() { return text<width>(); });
    case Handler::kBytes:
      return byte_string(rule.width, rule.kind == Kind::kByteArray);
    case Handler::kEmptyTuple:
      return push_atom(Ref::steal(PyTuple_New(0)));
    case Handler::kEmpty:
      return empty(rule.kind);
    case Handler::kGet: {
      // LONG_BINGET: BINGET is kGetOneByte.
      static_assert(kOpRules[LONG_BINGET].width == 4 && kOpRules[BINGET].width == 1);
      std::uint64_t index = 0;
      return number<4>(index) && get(index);
    }
    case Handler::kGetOneByte: {
      std::uint64_t index = 0;
      return number<1>(index) && get(index);
    }
    case Handler::kMemoize:
      return memoize_owed();
    case Handler::kFrame:
      return frame(rule.width);
    case Handler::kMark:
      return push_mark();
    case Handler::kPop:
      return pop();
    case Handler::kPopMark:
      return pop_marked();
    case Handler::kShortTuple:
      return collect_top(rule.count);
    case Handler::kMarkedCollect:
      return collect_marked(rule);
    case Handler::kGlobal:
      return global();
    case Handler::kExtension:
      return extension(rule.width);
    case Handler::kCall:
      return call(static_cast<Op>(op), rule.count);
    case Handler::kChangeTop:
      return change_top(rule.kind, rule.count);
    case Handler::kChangeMarked:
      return change_marked(rule.kind, rule.count);
    case Handler::kStop:
      // The end is told apart from a failure where run() tests for both,
      // so that no other opcode pays a test for it.
      stopped_ = stop();
      return false;
    case Handler::kOutOfPlace:
      return out_of_place(rule);
    case Handler::kRefused:
      break;
    default:  // every rule names one of the handlers above
      __builtin_unreachable();
  }
  return fail(rule.refused);
}

}  // namespace

PyObject* load_pickle(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 5 || (!PyBytes_CheckExact(args[0]) && !PyLong_CheckExact(args[0]))) {
    PyErr_SetString(PyExc_TypeError,
                    "load_pickle(source: bytes | int, error, unshared, find_class, extension)");
    return nullptr;
  }
  const int unshared = PyObject_IsTrue(args[2]);
  if (unshared < 0) return nullptr;
  // Held: finding a class runs Python code.
  const Ref source = Ref::borrow(args[0]);
  const Ref error = Ref::borrow(args[1]);
  const Ref find_class = Ref::borrow(args[3]);
  const Ref extension = Ref::borrow(args[4] != Py_None ? args[4] : nullptr);
  std::size_t size = 0;
  int fd = -1;
  if (PyBytes_CheckExact(source.get())) {
    size = static_cast<std::size_t>(PyBytes_GET_SIZE(source.get()));
  } else {
    const long number = PyLong_AsLong(source.get());
    if (number == -1 && PyErr_Occurred()) return nullptr;
    if (number < 0 || number > INT_MAX) {
      PyErr_SetString(PyExc_ValueError, "not a file descriptor");
      return nullptr;
    }
    fd = static_cast<int>(number);
    struct stat st{};
    if (::fstat(fd, &st) < 0) return PyErr_SetFromErrno(PyExc_OSError);
    size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  }
  Input in = fd < 0 ? Input(PyBytes_AS_STRING(source.get()), size) : Input(fd, size);
  Claims claims(unshared != 0);
  Work work(size);
  Loader loader(in, claims, work, find_class.get(), extension.get());
  Ref loaded = loader.run();
  g_last_work = work.used();
  if (!loaded && loader.why() != nullptr) {
    if (PyErr_Occurred()) PyErr_Clear();
    PyErr_Format(error.get(), "damaged object file: %s", loader.why());
  }
  return loaded.release();
}

}  // namespace sylvane_store
