// The pickled form's pre-pass: one reading of a pickle, before the store's
// restricted unpickler reads it, that follows the stream exactly as the
// runtime's unpickler will read it from the in-memory file it is given, and
// applies the rules of claims.hpp to it.
//
// Frames: the unpickler reads a whole frame ahead and takes the next
// opcode, argument or line from what is left of it; when what it needs runs
// past the frame's end it reads that from the bytes after the frame instead
// (a memo index, say, 0 in the frame but 0x04004d00 after it). So anything
// that runs past the end of its frame is refused, as the runtime's own
// pure-Python unpickler refuses it, and so are a frame that begins before
// the current one ends and a frame longer than the data left.
//
// The unpickler's stack and mark stack are modelled, each entry with how
// deeply it nests and whether it is another reference to an object met
// before (pushed by GET or DUP): no entry may nest beyond the bound, no
// change (APPEND(S), SETITEM(S), ADDITEMS, BUILD) may reach an object
// through such a reference or reach anything but a container or an object
// the file made (the pickler writes neither; the first would let a container
// grow after it was placed in another, the second would change a class),
// and, when the file is read for a merge, no changeable object may be taken
// from the memo or duplicated. Nothing is made: the model is a few small
// vectors.
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "claims.hpp"
#include "store.hpp"

namespace sylvane_store {
namespace {

// What an entry of the unpickler's stack stands for.
enum class Kind : std::uint8_t {
  kValue,      // None, a bool, a number, a byte string
  kText,       // a str
  kByteArray,  // changeable, and holds no object
  kCallable,   // a class or function named by the file
  kTuple,
  kList,
  kDict,
  kSet,
  kFrozenSet,
  kObject,  // made by calling a callable
};

// The texts that name the plain built-ins whose objects cannot change.
enum class Word : std::uint8_t { kOther, kBuiltins, kPlainBuiltin };

Word word_of(std::string_view text) {
  if (text == "builtins") return Word::kBuiltins;
  if (text == "complex" || text == "range" || text == "slice") return Word::kPlainBuiltin;
  return Word::kOther;
}

struct Entry {
  std::uint32_t depth = 0;  // 0: holds no object; else 1 + its deepest item
  std::uint32_t node = 0;   // 1 + its index among the objects given memo places or aliases
  Kind kind = Kind::kValue;
  bool changeable = false;
  bool alias = false;        // pushed by GET or DUP
  Word word = Word::kOther;  // a text's; kPlainBuiltin on a callable: one of those built-ins
};

// The opcodes of the pickle protocols 0 to 5.
enum Op : std::uint8_t {
  MARK = '(',
  STOP = '.',
  POP = '0',
  POP_MARK = '1',
  DUP = '2',
  FLOAT = 'F',
  INT = 'I',
  BININT = 'J',
  BININT1 = 'K',
  LONG = 'L',
  BININT2 = 'M',
  NONE = 'N',
  PERSID = 'P',
  BINPERSID = 'Q',
  REDUCE = 'R',
  STRING = 'S',
  BINSTRING = 'T',
  SHORT_BINSTRING = 'U',
  UNICODE = 'V',
  BINUNICODE = 'X',
  APPEND = 'a',
  BUILD = 'b',
  GLOBAL = 'c',
  DICT = 'd',
  EMPTY_DICT = '}',
  APPENDS = 'e',
  GET = 'g',
  BINGET = 'h',
  INST = 'i',
  LONG_BINGET = 'j',
  LIST = 'l',
  EMPTY_LIST = ']',
  OBJ = 'o',
  PUT = 'p',
  BINPUT = 'q',
  LONG_BINPUT = 'r',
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
  NEXT_BUFFER = 0x97,
  READONLY_BUFFER = 0x98,
};

constexpr int kHighestProtocol = 5;

class PickleCheck {
 public:
  PickleCheck(const char* data, std::size_t size, Claims& claims)
      : p_(data), end_(data + size), claims_(claims) {}

  // Reads up to STOP: true when the stream keeps to the rules, else false
  // with why() telling the first thing that does not.
  bool run();
  const char* why() const { return why_; }

 private:
  bool fail(const char* why) {
    why_ = why;
    return false;
  }

  // The bytes left in what the next read takes from: the current frame
  // while any of it is left, else the file.
  std::size_t left() {
    if (frame_end_ != nullptr && p_ == frame_end_) frame_end_ = nullptr;
    return static_cast<std::size_t>((frame_end_ != nullptr ? frame_end_ : end_) - p_);
  }
  bool take(std::uint64_t size, const char*& at) {
    if (!claims_.fits(left(), size)) {
      return fail(frame_end_ != nullptr ? "an argument that runs past the end of its frame"
                                        : "truncated");
    }
    at = p_;
    p_ += size;
    return true;
  }
  // A little-endian number of `size` bytes.
  bool number(int size, std::uint64_t& out) {
    const char* at = nullptr;
    if (!take(static_cast<std::uint64_t>(size), at)) return false;
    out = 0;
    for (int i = size - 1; i >= 0; --i) out = out << 8 | static_cast<std::uint8_t>(at[i]);
    return true;
  }
  // A counted argument: its length in `size` bytes, then that many bytes.
  bool counted(int size, bool is_signed, std::string_view* text = nullptr) {
    std::uint64_t length = 0;
    if (!number(size, length)) return false;
    if (is_signed && size == 4 && (length & 0x80000000u)) return fail("a negative length");
    const char* at = nullptr;
    if (!take(length, at)) return false;
    if (text != nullptr) *text = std::string_view(at, static_cast<std::size_t>(length));
    return true;
  }
  // A text line, without its end: the whole line lies in what is left.
  bool line(std::string_view& out) {
    const std::size_t size = left();
    const void* found = std::memchr(p_, '\n', size);
    if (found == nullptr) {
      return fail(frame_end_ != nullptr ? "a line that runs past the end of its frame"
                                        : "truncated");
    }
    const char* newline = static_cast<const char*>(found);
    out = std::string_view(p_, static_cast<std::size_t>(newline - p_));
    p_ = newline + 1;
    return true;
  }
  // A memo index written as a text line, as the pickler writes it: digits.
  bool index_line(std::uint64_t& out) {
    std::string_view digits;
    if (!line(digits)) return false;
    if (digits.empty() || digits.size() > 18) return fail("a bad memo index");
    out = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return fail("a bad memo index");
      out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  }
  bool frame();

  // The stack.
  std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
  bool above_fence(std::size_t count) const { return stack_.size() - fence() >= count; }
  bool underflow() { return fail("a stack underflow"); }
  // The position of the last mark, which is taken off.
  bool pop_mark(std::size_t& at) {
    if (marks_.empty()) return fail("no mark");
    at = marks_.back();
    marks_.pop_back();
    return true;
  }
  std::uint32_t depth(const Entry& e) const {
    return e.node != 0 ? nodes_[e.node - 1].depth : e.depth;
  }
  bool push(Kind kind, bool changeable = false, Word word = Word::kOther) {
    stack_.push_back(Entry{0, 0, kind, changeable, false, word});
    return true;
  }
  // Pushes a container or object whose deepest item is `deepest` levels deep.
  bool push_made(Kind kind, std::uint64_t deepest, bool changeable) {
    if (!claims_.within(deepest + 1)) return fail(refused::kNesting);
    stack_.push_back(
        Entry{static_cast<std::uint32_t>(deepest + 1), 0, kind, changeable, false, Word::kOther});
    return true;
  }
  // The deepest of the entries from `first` on, and whether any is changeable.
  std::uint64_t deepest(std::size_t first, bool& changeable) const {
    std::uint64_t most = 0;
    for (std::size_t i = first; i < stack_.size(); ++i) {
      most = std::max<std::uint64_t>(most, depth(stack_[i]));
      changeable = changeable || stack_[i].changeable;
    }
    return most;
  }
  // The entries from `first` on made into one container of `kind`.
  bool collect(Kind kind, std::size_t first) {
    bool changeable = kind == Kind::kList || kind == Kind::kDict || kind == Kind::kSet;
    const std::uint64_t most = deepest(first, changeable);
    stack_.resize(first);
    return push_made(kind, most, changeable);
  }
  bool collect_marked(Kind kind) {
    std::size_t at = 0;
    return pop_mark(at) && collect(kind, at);
  }
  // An object made by calling the entry at `callable` with the entries after
  // it, which are the arguments themselves (OBJ) or, when `packed`, a tuple
  // of them and a dict of named ones (REDUCE, NEWOBJ, NEWOBJ_EX): the object
  // holds what it was given, one level below it. An object of a plain
  // built-in is changeable only through what it was given; any other is.
  bool call(std::size_t callable, bool packed) {
    const Entry& made_by = stack_[callable];
    const bool plain = made_by.kind == Kind::kCallable && made_by.word == Word::kPlainBuiltin;
    bool given_changeable = false;
    std::uint64_t most = deepest(callable + 1, given_changeable);
    if (packed && most > 0) --most;
    stack_.resize(callable);
    return push_made(Kind::kObject, most, !plain || given_changeable);
  }
  bool call_top(std::size_t count) {
    return above_fence(count) ? call(stack_.size() - count, true) : underflow();
  }
  bool global(std::string_view module, std::string_view name) {
    const bool plain = word_of(module) == Word::kBuiltins && word_of(name) == Word::kPlainBuiltin;
    return push(Kind::kCallable, false, plain ? Word::kPlainBuiltin : Word::kOther);
  }
  // A change to the container at `target` that puts in it items nesting
  // `deepest` levels deep.
  bool change(std::size_t target, std::uint64_t deepest, bool changeable);
  // The top `count` entries put into the container below them.
  bool change_top(std::size_t count) {
    if (!above_fence(count + 1)) return underflow();
    bool changeable = false;
    const std::uint64_t most = deepest(stack_.size() - count, changeable);
    stack_.resize(stack_.size() - count);
    return change(stack_.size() - 1, most, changeable);
  }
  // Items from the last mark on put into the container below the mark, in
  // groups of `group` (SETITEMS: key and value).
  bool change_marked(std::size_t group);
  // The node that the entry at `at` shares with its memo places and aliases.
  std::uint32_t node_of(std::size_t at) {
    Entry& e = stack_[at];
    if (e.node == 0) {
      nodes_.push_back(e);
      e.node = static_cast<std::uint32_t>(nodes_.size());
    }
    return e.node;
  }
  bool put(std::uint64_t index);
  bool get(std::uint64_t index);
  bool dup();

  const char* p_;
  const char* end_;
  const char* frame_end_ = nullptr;  // while a frame is being read
  Claims& claims_;
  std::vector<Entry> stack_;
  std::vector<std::size_t> marks_;
  std::vector<Entry> nodes_;         // what memo places and aliases refer to
  std::vector<std::uint32_t> memo_;  // memo place -> node, 0: none
  std::size_t places_given_ = 0;
  const char* why_ = nullptr;
};

bool PickleCheck::frame() {
  std::uint64_t size = 0;
  if (!number(8, size)) return false;
  left();  // ends the current frame when it is read to its end
  if (frame_end_ != nullptr) {
    return fail("a frame that begins before the current frame ends");
  }
  if (!claims_.fits(static_cast<std::size_t>(end_ - p_), size)) {
    return fail("a frame longer than the data left");
  }
  frame_end_ = p_ + size;
  return true;
}

bool PickleCheck::change(std::size_t target, std::uint64_t deepest, bool changeable) {
  Entry& e = stack_[target];
  if (e.alias) return fail("a change to an object through a second reference");
  if (e.kind != Kind::kList && e.kind != Kind::kDict && e.kind != Kind::kSet &&
      e.kind != Kind::kObject) {
    return fail("a change to something that is not a container the file made");
  }
  const std::uint64_t now = std::max<std::uint64_t>(depth(e), deepest + 1);
  if (!claims_.within(now)) return fail(refused::kNesting);
  e.depth = static_cast<std::uint32_t>(now);
  e.changeable = e.changeable || changeable;
  if (e.node != 0) {
    nodes_[e.node - 1].depth = e.depth;
    nodes_[e.node - 1].changeable = e.changeable;
  }
  return true;
}

bool PickleCheck::change_marked(std::size_t group) {
  std::size_t at = 0;
  if (!pop_mark(at)) return false;
  if (at == 0 || at - 1 < fence()) return underflow();
  if ((stack_.size() - at) % group != 0) return fail("an odd number of items for SETITEMS");
  bool changeable = false;
  const std::uint64_t most = deepest(at, changeable);
  if (!change(at - 1, most, changeable)) return false;
  stack_.resize(at);
  return true;
}

bool PickleCheck::put(std::uint64_t index) {
  if (!above_fence(1)) return underflow();
  if (!Claims::new_place(index, places_given_)) return fail("a memo place out of order");
  const std::uint32_t node = node_of(stack_.size() - 1);
  if (index >= memo_.size()) memo_.resize(static_cast<std::size_t>(index) + 1, 0);
  std::uint32_t& place = memo_[static_cast<std::size_t>(index)];
  if (place == 0) ++places_given_;
  place = node;
  return true;
}

bool PickleCheck::get(std::uint64_t index) {
  if (index >= memo_.size() || memo_[static_cast<std::size_t>(index)] == 0) {
    return fail("a memo place never given");
  }
  const std::uint32_t node = memo_[static_cast<std::size_t>(index)];
  Entry e = nodes_[node - 1];
  if (!claims_.may_share(e.changeable)) return fail(refused::kShared);
  e.node = node;
  e.alias = true;
  stack_.push_back(e);
  return true;
}

bool PickleCheck::dup() {
  if (!above_fence(1)) return underflow();
  if (!claims_.may_share(stack_.back().changeable)) return fail(refused::kShared);
  const std::uint32_t node = node_of(stack_.size() - 1);
  Entry e = stack_.back();
  e.node = node;
  e.alias = true;
  stack_.push_back(e);
  return true;
}

bool PickleCheck::run() {
  for (;;) {
    const char* at = nullptr;
    if (!take(1, at)) return false;
    std::uint64_t n = 0;
    std::size_t mark = 0;
    std::string_view text, name;
    bool ok = true;
    switch (static_cast<std::uint8_t>(*at)) {
      case PROTO:
        ok = number(1, n) && (n <= kHighestProtocol || fail("an unknown protocol"));
        break;
      case FRAME:
        ok = frame();
        break;
      case STOP:
        return above_fence(1) || underflow();
      case MARK:
        marks_.push_back(stack_.size());
        break;
      case POP:
        if (above_fence(1)) {
          stack_.pop_back();
        } else {
          ok = !marks_.empty() ? (marks_.pop_back(), true) : underflow();
        }
        break;
      case POP_MARK:
        ok = pop_mark(mark) && (stack_.resize(mark), true);
        break;
      case DUP:
        ok = dup();
        break;

      case NONE:
      case NEWTRUE:
      case NEWFALSE:
        ok = push(Kind::kValue);
        break;
      case INT:
      case LONG:
      case FLOAT:
      case STRING:
        ok = line(text) && push(Kind::kValue);
        break;
      case BININT1:
        ok = number(1, n) && push(Kind::kValue);
        break;
      case BININT2:
        ok = number(2, n) && push(Kind::kValue);
        break;
      case BININT:
        ok = number(4, n) && push(Kind::kValue);
        break;
      case BINFLOAT:
        ok = number(8, n) && push(Kind::kValue);
        break;
      case LONG1:
      case SHORT_BINSTRING:
      case SHORT_BINBYTES:
        ok = counted(1, false) && push(Kind::kValue);
        break;
      case LONG4:
      case BINSTRING:
        ok = counted(4, true) && push(Kind::kValue);
        break;
      case BINBYTES:
        ok = counted(4, false) && push(Kind::kValue);
        break;
      case BINBYTES8:
        ok = counted(8, false) && push(Kind::kValue);
        break;
      case BYTEARRAY8:
        ok = counted(8, false) && push(Kind::kByteArray, true);
        break;
      case UNICODE:
        ok = line(text) && push(Kind::kText, false, word_of(text));
        break;
      case SHORT_BINUNICODE:
        ok = counted(1, false, &text) && push(Kind::kText, false, word_of(text));
        break;
      case BINUNICODE:
        ok = counted(4, false, &text) && push(Kind::kText, false, word_of(text));
        break;
      case BINUNICODE8:
        ok = counted(8, false, &text) && push(Kind::kText, false, word_of(text));
        break;

      case EMPTY_TUPLE:
        ok = push_made(Kind::kTuple, 0, false);
        break;
      case EMPTY_LIST:
        ok = push_made(Kind::kList, 0, true);
        break;
      case EMPTY_DICT:
        ok = push_made(Kind::kDict, 0, true);
        break;
      case EMPTY_SET:
        ok = push_made(Kind::kSet, 0, true);
        break;
      case TUPLE1:
      case TUPLE2:
      case TUPLE3: {
        const std::size_t count = static_cast<std::uint8_t>(*at) - TUPLE1 + 1;
        ok = above_fence(count) ? collect(Kind::kTuple, stack_.size() - count) : underflow();
        break;
      }
      case TUPLE:
        ok = collect_marked(Kind::kTuple);
        break;
      case LIST:
        ok = collect_marked(Kind::kList);
        break;
      case FROZENSET:
        ok = collect_marked(Kind::kFrozenSet);
        break;
      case DICT:
        ok = !marks_.empty() && (stack_.size() - marks_.back()) % 2 != 0
                 ? fail("an odd number of items for DICT")
                 : collect_marked(Kind::kDict);
        break;

      case GLOBAL:
        ok = line(text) && line(name) && global(text, name);
        break;
      case STACK_GLOBAL:
        if (!above_fence(2)) {
          ok = underflow();
        } else {
          const Entry& module = stack_[stack_.size() - 2];
          const Entry& qualname = stack_.back();
          const bool plain = module.kind == Kind::kText && module.word == Word::kBuiltins &&
                             qualname.kind == Kind::kText && qualname.word == Word::kPlainBuiltin;
          stack_.resize(stack_.size() - 2);
          ok = push(Kind::kCallable, false, plain ? Word::kPlainBuiltin : Word::kOther);
        }
        break;
      case EXT1:
        ok = number(1, n) && push(Kind::kCallable);
        break;
      case EXT2:
        ok = number(2, n) && push(Kind::kCallable);
        break;
      case EXT4:
        ok = number(4, n) && push(Kind::kCallable);
        break;
      case REDUCE:
      case NEWOBJ:
        ok = call_top(2);
        break;
      case NEWOBJ_EX:
        ok = call_top(3);
        break;
      case OBJ:
        ok = pop_mark(mark) && (stack_.size() > mark || underflow()) && call(mark, false);
        break;
      case INST:
        ok = line(text) && line(name) && global(text, name) && pop_mark(mark);
        if (ok) {
          // The class goes below its arguments, as OBJ has it.
          const Entry cls = stack_.back();
          stack_.pop_back();
          stack_.insert(stack_.begin() + static_cast<std::ptrdiff_t>(mark), cls);
          ok = call(mark, false);
        }
        break;

      case APPEND:
      case BUILD:
        ok = change_top(1);
        break;
      case SETITEM:
        ok = change_top(2);
        break;
      case APPENDS:
      case ADDITEMS:
        ok = change_marked(1);
        break;
      case SETITEMS:
        ok = change_marked(2);
        break;

      case PUT:
        ok = index_line(n) && put(n);
        break;
      case BINPUT:
        ok = number(1, n) && put(n);
        break;
      case LONG_BINPUT:
        ok = number(4, n) && put(n);
        break;
      case MEMOIZE:
        ok = put(places_given_);
        break;
      case GET:
        ok = index_line(n) && get(n);
        break;
      case BINGET:
        ok = number(1, n) && get(n);
        break;
      case LONG_BINGET:
        ok = number(4, n) && get(n);
        break;

      case PERSID:
      case BINPERSID:
        return fail("a persistent id");
      case NEXT_BUFFER:
      case READONLY_BUFFER:
        return fail("an out-of-band buffer");
      default:
        return fail("an unknown opcode");
    }
    if (!ok) return false;
  }
}

}  // namespace

PyObject* check_pickle(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3 || !PyBytes_CheckExact(args[0])) {
    PyErr_SetString(PyExc_TypeError, "check_pickle(data: bytes, error, unshared)");
    return nullptr;
  }
  const int unshared = PyObject_IsTrue(args[2]);
  if (unshared < 0) return nullptr;
  Claims claims(pickled_nesting_bound(), unshared != 0);
  PickleCheck check(PyBytes_AS_STRING(args[0]), static_cast<std::size_t>(PyBytes_GET_SIZE(args[0])),
                    claims);
  if (!check.run()) {
    PyErr_Format(args[1], "damaged object file: %s", check.why());
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace sylvane_store
