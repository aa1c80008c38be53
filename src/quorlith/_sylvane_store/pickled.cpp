// The pickled form's check: one reading of a pickle, before the store's
// restricted unpickler reads it, that accepts only what the runtime's pickler
// writes with protocol 5 (or 4) for the values the store keeps, read exactly as the
// runtime's unpickler will read it from the in-memory file it is given, with
// the rules of claims.hpp applied to it. Nothing is made: the unpickler's
// stack and memo are modelled by small records.
//
// Frames: the unpickler reads a whole frame ahead and takes the next
// opcode, argument or line from what is left of it; when what it needs runs
// past the frame's end it reads that from the bytes after the frame instead
// (a memo index, say, 0 in the frame but 0x04004d00 after it). So anything
// that runs past the end of its frame is refused, as the runtime's own
// pure-Python unpickler refuses it, and so are a frame that begins before
// the current one ends and a frame longer than the data left.
//
// The grammar: the opcodes of protocol 5 that the pickler writes, and only
// in its pairings. Every text, byte string, container, class and object gets
// the next memo place right after it is made, and nothing else does. A list,
// dict or set is filled (APPEND(S), SETITEM(S), ADDITEMS) through its own
// entry while that entry is on the stack, that is before it is placed in
// anything, and an object gets its state (BUILD) once, right after it is
// made by its class; nothing else is ever changed. REDUCE calls range (of
// ints), slice or complex (of numbers), each with as many arguments as it
// takes, or a package class; NEWOBJ calls a package class. POP and POP_MARK come only as
// the pickler writes a recursive tuple or frozenset: the items just read
// taken off and the tuple, made among them, taken from the memo instead.
//
// With that stack discipline a container that is still being filled can be
// referred to only from inside itself (a cycle, which adds no depth) or by
// siblings on the stack above it; what a value reaches is otherwise complete
// when it is referred to, so depth and the cost of hashing are exact. A
// slice may not reach a container referred to while it was still being
// filled (a cycle; or, as the check cannot tell them apart, a sibling):
// slices are freed recursively, and a cycle's depth is not bounded by what
// the check sees.
#include <Python.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

#include "claims.hpp"
#include "ref.hpp"
#include "store.hpp"

namespace sylvane_store {
namespace {

using pyext::Ref;

// What a value is, as far as the grammar tells values apart.
enum class Kind : std::uint16_t {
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
enum Word : std::uint16_t { kOther, kBuiltins, kRangeWord, kSliceWord, kComplexWord };

Word word_of(std::string_view text) {
  switch (text.size()) {
    case 5:
      return text == "range" ? kRangeWord : text == "slice" ? kSliceWord : kOther;
    case 7:
      return text == "complex" ? kComplexWord : kOther;
    case 8:
      return text == "builtins" ? kBuiltins : kOther;
    default:
      return kOther;
  }
}

enum Flag : std::uint16_t {
  kChangeable = 1 << 0,  // claims.hpp
  kLoop = 1 << 1,        // reaches a container referred to while it was still being filled
  // On the stack: a list's, dict's, set's or object's own entry, not one
  // taken from the memo. In the memo: that entry is still on the stack and
  // may still be filled or given state.
  kOwn = 1 << 2,
  kOpen = kOwn,
  kInts = 1 << 4,     // a tuple of ints only
  kNumbers = 1 << 5,  // a tuple of ints and floats only
  kBuilt = 1 << 6,    // an object given its state
};

// What the check knows of a value. (No member is of a character type, so
// that the compiler may assume that writing one does not move the reader.)
struct Value {
  Cost cost;  // of hashing it; of a dict, of hashing its keys
  std::uint16_t depth;
  std::uint16_t extra;  // a tuple's or frozenset's length (saturating); a text's or class's word
  Kind kind;
  std::uint16_t flags;
};

// An entry of the unpickler's stack, and a memo place: a memo reference
// pushes a copy of its place.
struct Entry {
  Value value;
  std::uint32_t place;  // 1 + the memo place of the value; 0: none (yet)
};

// A growing array of plain records whose push takes no call on the common
// path: the model's stack and memo (most opcodes push one entry, and many
// give one memo place). Growing fails with std::bad_alloc.
template <class T>
class Records {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  Records() = default;
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;
  ~Records() { ::operator delete(items_); }

  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return items_[i]; }
  T& back() { return items_[size_ - 1]; }
  T* data() { return items_; }
  [[gnu::always_inline]] void push_back(const T& item) {
    if (size_ == room_) [[unlikely]]
      grow();
    items_[size_++] = item;
  }
  // Only ever shrinks.
  void resize(std::size_t size) { size_ = size; }
  // Room for `n` more, to be written from the pointer returned and then
  // counted in by added().
  T* room_for(std::size_t n) {
    if (room_ - size_ < n) grow(size_ + n);
    return items_ + size_;
  }
  // Room for `n` in all; the pages not yet written cost nothing.
  void reserve(std::size_t n) {
    if (room_ < n) grow(n);
  }
  void added(std::size_t n) { size_ += n; }

 private:
  // Room for twice as many, and for `least` at least.
  [[gnu::noinline]] void grow(std::size_t least = 0) {
    const std::size_t room = std::max({std::size_t{64}, 2 * room_, least});
    if (room > PY_SSIZE_T_MAX / sizeof(T)) throw std::bad_alloc();
    T* grown = static_cast<T*>(::operator new(room * sizeof(T)));
    if (size_ != 0) std::memcpy(grown, items_, size_ * sizeof(T));
    ::operator delete(items_);
    items_ = grown;
    room_ = room;
  }

  T* items_ = nullptr;
  std::size_t size_ = 0;
  std::size_t room_ = 0;
};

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

// Memo places are numbered from 1 in 32 bits.
constexpr std::size_t kMostPlaces = 0xfffffffeu;

// At most this many entries of a run are read in one go.
constexpr std::size_t kRun = 1024;

// The size of an int's or float's opcode with its argument; 0: another
// opcode.
constexpr auto kNumberSize = [] {
  std::array<std::uint8_t, 256> size{};
  size[BININT1] = 2;
  size[BININT2] = 3;
  size[BININT] = 5;
  size[BINFLOAT] = 9;
  return size;
}();

class PickleCheck {
 public:
  // `extension`, when not null, answers an extension code with the
  // (module, name) it stands for, or raises.
  PickleCheck(const char* data, std::size_t size, Claims& claims, PyObject* extension)
      : p_(data), end_(data + size), limit_(end_), claims_(claims), extension_(extension) {
    // About one memo place to every 16 bytes of a file: room made once
    // rather than copied as it grows.
    nodes_.reserve(size / 16);
  }

  // Reads the whole pickle: true when it keeps to the grammar and the rules,
  // else false with why() telling the first thing that does not, or, when
  // why() is null, the error an extension code's lookup raised set.
  bool run();
  const char* why() const { return why_; }

 private:
  bool fail(const char* why) {
    why_ = why;
    return false;
  }

  // Reading. What is left to read is the current frame while any of it is
  // left, else the file.
  bool take(std::uint64_t size, const char*& at) {
    if (!claims_.fits(static_cast<std::size_t>(limit_ - p_), size)) return fail(past_end());
    at = p_;
    p_ += size;
    return true;
  }
  // A little-endian number of `size` bytes.
  template <int size>
  bool number(std::uint64_t& out) {
    const char* at = nullptr;
    if (!take(size, at)) return false;
    out = little_endian<size>(at);
    return true;
  }
  // A fixed-size argument, skipped.
  bool skip(std::size_t size) {
    if (static_cast<std::size_t>(limit_ - p_) < size) return fail(past_end());
    p_ += size;
    return true;
  }
  // A one-byte argument.
  bool byte(std::uint64_t& out) {
    if (p_ == limit_) return fail(past_end());
    out = static_cast<std::uint8_t>(*p_++);
    return true;
  }
  const char* past_end() const {
    return frame_end_ != nullptr ? "an argument that runs past the end of its frame" : "truncated";
  }
  // At the end of what is left to read: the next frame's opcodes, when a
  // frame has ended there; else the file is cut short.
  bool frame_ended() {
    if (frame_end_ == nullptr || p_ == end_) return fail("truncated");
    frame_end_ = nullptr;
    limit_ = end_;
    return true;
  }
  // A counted argument: its length in `size` bytes, then that many bytes.
  template <int size>
  [[gnu::always_inline]] bool counted(std::string_view& out) {
    std::uint64_t length = 0;
    if (!number<size>(length)) return false;
    const char* at = nullptr;
    if (!take(length, at)) return false;
    out = std::string_view(at, static_cast<std::size_t>(length));
    return true;
  }
  bool frame();
  bool stop();
  // Whether `op` may come next: only MEMOIZE after a value the pickler
  // memoizes, only a memo reference after POP or POP_MARK.
  bool may_follow(std::uint8_t op) {
    if (expect_ == kMemoize) {
      return op == MEMOIZE || fail("a value the pickler gives a memo place, without one");
    }
    return op == BINGET || op == LONG_BINGET || op == POP ||
           fail("entries taken off that no recursive tuple replaces");
  }

  // The stack. Above the last mark stands a batch (a list's, dict's or
  // set's items, a tuple's or frozenset's); `batch_` sums up every entry
  // pushed there since the mark. Nothing there is taken off but into
  // another entry there, deeper and with the flags of what it took, so the
  // summary is that of the entries left, and a list takes its batch from
  // it without reading the items again.
  struct Summary {
    std::uint16_t depth = 0;
    std::uint16_t flags = 0;
    void add(const Value& value) {
      depth = std::max(depth, value.depth);
      flags |= value.flags;
    }
  };
  struct Mark {
    std::size_t at;
    Summary outer;  // of the batch below this mark
  };
  std::size_t fence() const { return fence_; }
  void push_mark() {
    marks_.push_back(Mark{stack_.size(), batch_});
    fence_ = stack_.size();
    batch_ = Summary{};
  }
  // Pushes an entry and sums it up.
  [[gnu::always_inline]] void push_entry(const Entry& entry) {
    batch_.add(entry.value);
    stack_.push_back(entry);
  }
  std::size_t above_fence() const { return stack_.size() - fence(); }
  bool underflow() { return fail("a stack underflow"); }
  // The position of the last mark, which is taken off.
  // `batch`: the summary of the entries above it.
  bool pop_mark(std::size_t& at, Summary& batch) {
    if (marks_.empty()) return fail("no mark");
    at = marks_.back().at;
    batch = batch_;
    batch_ = marks_.back().outer;
    marks_.pop_back();
    fence_ = marks_.empty() ? 0 : marks_.back().at;
    return true;
  }
  bool pop_mark(std::size_t& at) {
    Summary batch;
    return pop_mark(at, batch);
  }
  // An int, a float, None, a bool or a class: nothing to sum up.
  bool push(Kind kind, Cost cost = 1, std::uint16_t extra = 0) {
    stack_.push_back(Entry{Value{cost, 0, extra, kind, 0}, 0});
    return true;
  }
  // Pushes a value that the pickler gives the next memo place, and reads
  // the MEMOIZE that gives it, when it comes at once (a frame may end first).
  bool push_memoized(const Value& value) {
    if (!claims_.within(value.depth)) return fail(refused::kNesting);
    push_entry(Entry{value, 0});
    if (p_ != limit_ && static_cast<std::uint8_t>(*p_) == MEMOIZE) {
      ++p_;
      return memoize();
    }
    expect_ = kMemoize;
    return true;
  }
  bool push_text(std::string_view text) {
    return push_memoized(Value{1, 0, word_of(text), Kind::kText, 0});
  }
  bool push_empty(Kind kind) {
    return push_memoized(Value{1, 1, 0, kind, static_cast<std::uint16_t>(kChangeable | kOwn)});
  }
  // The entries from `first` on are let go of by the stack: a container's
  // own entry among them is no longer filled.
  void settle(std::size_t first) {
    for (std::size_t i = first; i < stack_.size(); ++i) {
      const Entry& e = stack_[i];
      if ((e.value.flags & kOwn) && e.place != 0) nodes_[e.place - 1].value.flags &= ~kOpen;
    }
  }
  void drop_from(std::size_t first) {
    settle(first);
    stack_.resize(first);
  }
  // The entries from `first` on (`count` of them) made into one tuple or
  // frozenset; inline, so that a tuple of one to three unrolls.
  [[gnu::always_inline]] bool collect(Kind kind, std::size_t first, std::size_t count);
  bool global();
  bool extension(int size);
  // REDUCE (`args` the tuple above the class), NEWOBJ and NEWOBJ_EX.
  bool call(Op op);
  // A change (APPEND(S), SETITEM(S), ADDITEMS, BUILD) that puts the entries
  // from `first` on into the container or object at `first - 1`.
  // `batch`, when given, sums up those entries.
  bool change(Kind kind, std::size_t first, std::size_t group, const Summary* batch = nullptr);
  bool change_marked(Kind kind, std::size_t group);
  // The top `count` entries put into the container or object below them.
  bool change_top(Kind kind, std::size_t count) {
    return above_fence() > count ? change(kind, stack_.size() - count, count) : underflow();
  }
  bool pop();
  bool pop_marked();
  [[gnu::always_inline]] bool memoize();
  // A memo reference; the common case inline, the rest in referred().
  [[gnu::always_inline]] bool get(std::uint64_t index) {
    if (index < nodes_.size() && popped_ == 0) [[likely]] {
      const Entry& node = nodes_[static_cast<std::size_t>(index)];
      if (!(node.value.flags & kOpen) && claims_.may_share(node.value.flags & kChangeable)) {
        push_entry(node);
        return true;
      }
    }
    return referred(index);
  }
  bool referred(std::uint64_t index);
  // The pickler writes a batch of a list's items one after another: a run of
  // memo references, or of ints and floats, that follows one is read here
  // in one go, as the loop would read it.
  void more_references();
  void more_numbers();
  // Short texts, each with its memo place, one after another (a batch of
  // names, say).
  bool more_texts();
  void numbers_run() {
    if (p_ != limit_ && kNumberSize[static_cast<std::uint8_t>(*p_)] != 0) more_numbers();
  }
  // Whether the entries taken off by POP or POP_MARK are the items of the
  // recursive tuple or frozenset `node`, which takes their place.
  bool replaces_popped(const Entry& node);

  const char* p_;
  const char* end_;
  const char* limit_;                // the frame's end while a frame is read, else end_
  const char* frame_end_ = nullptr;  // while a frame is being read
  Claims& claims_;
  PyObject* extension_;
  Records<Entry> stack_;
  std::vector<Mark> marks_;
  std::size_t fence_ = 0;  // where the last mark stands; 0: none
  Summary batch_;
  Records<Entry> nodes_;  // the memo
  // The tuples and frozensets in cycles: their items' counts and places, and
  // (in order) their places with 1 + where those start.
  std::vector<std::uint32_t> items_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cyclic_;
  // What the next opcode must be: MEMOIZE, for the value just made; a memo
  // reference, after POP or POP_MARK.
  enum Expected : std::uint8_t { kNothing, kMemoize, kReference };
  std::uint8_t expect_ = kNothing;
  // The cyclic tuple or frozenset just made: 1 + where its items start.
  std::uint32_t made_items_ = 0;
  // Entries taken off by POP (0: none) or POP_MARK (kMarked), and their
  // places in stack order.
  static constexpr std::uint8_t kMarked = 0xff;
  std::uint8_t popped_ = 0;
  std::vector<std::uint32_t> popped_places_;
  const char* why_ = nullptr;
};

bool PickleCheck::frame() {
  std::uint64_t size = 0;
  if (!number<8>(size)) return false;
  if (frame_end_ != nullptr && p_ != frame_end_) {
    return fail("a frame that begins before the current frame ends");
  }
  if (!claims_.fits(static_cast<std::size_t>(end_ - p_), size)) {
    return fail("a frame longer than the data left");
  }
  frame_end_ = limit_ = p_ + size;
  return true;
}

inline bool PickleCheck::collect(Kind kind, std::size_t first, std::size_t count) {
  const bool tuple = kind == Kind::kTuple;
  const Entry* items = stack_.data() + first;
  std::uint16_t deepest = 0;
  std::uint16_t flags = 0;
  std::uint32_t kinds = 0;
  Cost cost = 1;
  for (std::size_t i = 0; i < count; ++i) {
    const Value& item = items[i].value;
    deepest = std::max(deepest, item.depth);
    flags |= item.flags;
    kinds |= std::uint32_t{1} << static_cast<unsigned>(item.kind);
    // Making a frozenset hashes its items; hashing a tuple, every time.
    if (!tuple && !claims_.hash(item.cost)) return fail(refused::kWork);
    cost = add_cost(cost, item.cost);
  }
  constexpr std::uint32_t kInt = std::uint32_t{1} << static_cast<unsigned>(Kind::kInt);
  constexpr std::uint32_t kFloat = std::uint32_t{1} << static_cast<unsigned>(Kind::kFloat);
  const std::uint16_t numbers = (kinds & ~kInt) == 0              ? kInts | kNumbers
                                : (kinds & ~(kInt | kFloat)) == 0 ? kNumbers
                                                                  : 0;
  Value made{tuple ? cost : add_cost(1, count),  // a frozenset keeps its hash
             static_cast<std::uint16_t>(deepest + 1),
             static_cast<std::uint16_t>(std::min<std::size_t>(count, 0xffff)), kind,
             static_cast<std::uint16_t>((flags & (kChangeable | kLoop)) | numbers)};
  if (flags & kLoop) {
    // It may be the inner copy of a recursive tuple or frozenset: its count,
    // then its items' places.
    if (count >= kUnbounded || items_.size() >= kUnbounded - count) return fail(refused::kLength);
    made_items_ = static_cast<std::uint32_t>(items_.size() + 1);
    items_.push_back(static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) items_.push_back(items[i].place);
  }
  if (flags & kOwn) settle(first);
  stack_.resize(first);
  return push_memoized(made);
}

bool PickleCheck::global() {
  if (above_fence() < 2) return underflow();
  const Value& module = stack_[stack_.size() - 2].value;
  const Value& name = stack_.back().value;
  if (module.kind != Kind::kText || name.kind != Kind::kText) {
    return fail("a class named by something other than texts");
  }
  const std::uint16_t word = module.extra == kBuiltins && name.extra != kBuiltins ? name.extra : 0;
  drop_from(stack_.size() - 2);
  return push_memoized(Value{1, 0, word, Kind::kClass, 0});
}

bool PickleCheck::extension(int size) {
  std::uint64_t code = 0;
  if (!(size == 1 ? number<1>(code) : size == 2 ? number<2>(code) : number<4>(code))) return false;
  if (extension_ == nullptr) return fail("an extension code");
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
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(named.get(), k), &length);
    if (text == nullptr) return false;
    words[k] = word_of(std::string_view(text, static_cast<std::size_t>(length)));
  }
  const std::uint16_t word = words[0] == kBuiltins && words[1] != kBuiltins ? words[1] : 0;
  return push(Kind::kClass, 1, word);
}

bool PickleCheck::call(Op op) {
  const std::size_t taken = op == NEWOBJ_EX ? 3 : 2;
  if (above_fence() < taken) return underflow();
  const std::size_t at = stack_.size() - taken;
  const Value& cls = stack_[at].value;
  const Value& args = stack_[at + 1].value;
  if (cls.kind != Kind::kClass || args.kind != Kind::kTuple) {
    return fail("a call of something other than a class with a tuple");
  }
  Value made{1, std::max<std::uint16_t>(args.depth, 1), 0, Kind::kObject, 0};
  if (op == NEWOBJ_EX) {
    const Value& named = stack_[at + 2].value;
    if (named.kind != Kind::kDict) return fail("named arguments that are not a dict");
    made.depth = std::max(made.depth, named.depth);
    made.flags |= named.flags & kLoop;
  }
  if (op != REDUCE || cls.extra == kOther) {
    // An instance of a package class, as its class makes it.
    if (cls.extra != kOther) return fail("a built-in made as an object");
    made.flags |= kChangeable | kOwn | (args.flags & kLoop);
  } else if (cls.extra == kRangeWord) {
    if (args.extra < 1 || args.extra > 3 || !(args.flags & kInts)) {
      return fail("a range of other than one to three ints");
    }
    made.kind = Kind::kRange;
  } else if (cls.extra == kComplexWord) {
    if (args.extra < 1 || args.extra > 2 || !(args.flags & kNumbers)) {
      return fail("a complex of other than one or two numbers");
    }
    made.kind = Kind::kComplex;
  } else if (cls.extra == kSliceWord) {
    if (args.extra < 1 || args.extra > 3) return fail("a slice of other than one to three values");
    if (args.flags & kLoop) return fail("a slice that reaches a container still being filled");
    // Hashing a slice (3.12 and later) hashes its values, as a tuple's.
    made.kind = Kind::kSlice;
    made.cost = args.cost;
    made.flags = args.flags & kChangeable;
  } else {
    return fail("a call of a built-in the store does not name");
  }
  drop_from(at);
  return push_memoized(made);
}

bool PickleCheck::change(Kind kind, std::size_t first, std::size_t group, const Summary* batch) {
  if (first == 0 || first - 1 < fence()) return underflow();
  // The pickler ends a dict or set of a whole number of batches with an
  // empty one.
  const std::size_t count = stack_.size() - first;
  if (count % group != 0) return fail("a change of odd items");
  Entry& target = stack_[first - 1];
  Value& into = target.value;
  if (into.kind != kind || !(into.flags & kOwn) || (into.flags & kBuilt) || target.place == 0) {
    return fail("a change the pickler does not write");
  }
  const Entry* items = stack_.data() + first;
  Summary taken;
  if (batch != nullptr) {
    taken = *batch;
  } else {
    for (std::size_t i = 0; i < count; ++i) taken.add(items[i].value);
  }
  if (kind != Kind::kList) {
    // A dict or set hashes its keys; an object's state is filed again.
    for (std::size_t i = 0; i < count; i += kind == Kind::kDict ? 2 : 1) {
      if (!claims_.hash(items[i].value.cost)) return fail(refused::kWork);
      if (kind == Kind::kDict) into.cost = add_cost(into.cost, items[i].value.cost);
    }
  }
  if (count != 0) {
    if (!claims_.within(std::uint64_t{taken.depth} + 1)) return fail(refused::kNesting);
    into.depth = std::max<std::uint16_t>(into.depth, static_cast<std::uint16_t>(taken.depth + 1));
    into.flags |= taken.flags & (kChangeable | kLoop);
  }
  if (kind == Kind::kObject) into.flags |= kBuilt;
  if (taken.flags & kOwn) settle(first);
  stack_.resize(first);
  batch_.add(into);
  // The memo place sees the container as it is now, still open (kOpen is
  // kOwn); an object given its state is complete.
  Entry& node = nodes_[target.place - 1];
  node.value = into;
  if (kind == Kind::kObject) node.value.flags &= ~kOpen;
  return true;
}

bool PickleCheck::change_marked(Kind kind, std::size_t group) {
  std::size_t at = 0;
  Summary batch;
  return pop_mark(at, batch) && change(kind, at, group, &batch);
}

bool PickleCheck::pop() {
  if (above_fence() < 1) return underflow();
  if (popped_ == kMarked || popped_ == 3) return fail("a POP the pickler does not write");
  popped_places_.insert(popped_places_.begin(), stack_.back().place);
  ++popped_;
  expect_ = kReference;
  drop_from(stack_.size() - 1);
  return true;
}

bool PickleCheck::pop_marked() {
  if (popped_ != 0) return fail("a POP_MARK the pickler does not write");
  std::size_t at = 0;
  if (!pop_mark(at)) return false;
  popped_places_.clear();
  for (std::size_t i = at; i < stack_.size(); ++i) popped_places_.push_back(stack_[i].place);
  popped_ = kMarked;
  expect_ = kReference;
  drop_from(at);
  return true;
}

bool PickleCheck::replaces_popped(const Entry& node) {
  const auto found = std::lower_bound(cyclic_.begin(), cyclic_.end(),
                                      std::pair<std::uint32_t, std::uint32_t>{node.place, 0});
  if (found == cyclic_.end() || found->first != node.place) return false;
  const auto items = items_.begin() + (found->second - 1);
  const std::size_t count = *items;
  const Kind kind = node.value.kind;
  const bool fits = popped_ == kMarked
                        ? kind == Kind::kFrozenSet || (kind == Kind::kTuple && count > 3)
                        : kind == Kind::kTuple && count == std::size_t{popped_};
  return fits && popped_places_.size() == count &&
         std::equal(popped_places_.begin(), popped_places_.end(), items + 1);
}

inline bool PickleCheck::memoize() {
  if (nodes_.size() >= kMostPlaces) return fail("too many memo places");
  Entry& top = stack_.back();
  top.place = static_cast<std::uint32_t>(nodes_.size() + 1);
  // A container's own entry makes its place open (kOpen is kOwn).
  nodes_.push_back(top);
  if (made_items_ != 0) cyclic_.emplace_back(top.place, made_items_);
  made_items_ = 0;
  return true;
}

bool PickleCheck::referred(std::uint64_t index) {
  if (index >= nodes_.size()) return fail("a memo place never given");
  const Entry& node = nodes_[static_cast<std::size_t>(index)];
  if (popped_ != 0) {
    if (!replaces_popped(node)) return fail("entries taken off that no recursive tuple replaces");
    popped_ = 0;
    popped_places_.clear();
    expect_ = kNothing;
  }
  Entry e = node;
  if (e.value.flags & kOpen) {
    // Still being filled: a cycle, or a sibling's reference.
    e.value.flags = static_cast<std::uint16_t>((e.value.flags & ~kOpen) | kLoop);
    e.value.depth = 0;
  }
  if (!claims_.may_share(e.value.flags & kChangeable)) return fail(refused::kShared);
  push_entry(e);
  return true;
}

// The runs below read each opcode's argument at a fixed size, so that where
// the next opcode starts does not wait for the last one to be looked at.

void PickleCheck::more_references() {
  if (popped_ != 0 || claims_.unshared()) return;
  const char* p = p_;
  const char* const limit = limit_;
  const Entry* const nodes = nodes_.data();
  const std::size_t places = nodes_.size();
  Summary batch = batch_;  // kept here meanwhile: the entries written could alias it
  for (;;) {
    Entry* const first = stack_.room_for(kRun);
    Entry* const last = first + kRun;
    Entry* out = first;
    // A run of one-byte memo indexes, then one of four-byte ones.
    while (out != last && limit - p >= 2 && static_cast<std::uint8_t>(p[0]) == BINGET) {
      const std::size_t index = static_cast<std::uint8_t>(p[1]);
      if (index >= places || (nodes[index].value.flags & kOpen)) break;
      batch.add(nodes[index].value);
      *out++ = nodes[index];
      p += 2;
    }
    while (out != last && limit - p >= 5 && static_cast<std::uint8_t>(p[0]) == LONG_BINGET) {
      const std::size_t index = little_endian<4>(p + 1);
      if (index >= places || (nodes[index].value.flags & kOpen)) break;
      batch.add(nodes[index].value);
      *out++ = nodes[index];
      p += 5;
    }
    stack_.added(static_cast<std::size_t>(out - first));
    if (out == first) break;
  }
  batch_ = batch;
  p_ = p;
}

void PickleCheck::more_numbers() {
  const char* p = p_;
  const char* const limit = limit_;
  for (;;) {
    const auto op = static_cast<std::uint8_t>(*p);
    const std::ptrdiff_t size = kNumberSize[op];
    if (size == 0) break;
    const Entry number{Value{1, 0, 0, op == BINFLOAT ? Kind::kFloat : Kind::kInt, 0}, 0};
    Entry* const first = stack_.room_for(kRun);
    Entry* const last = first + kRun;
    Entry* out = first;
    while (out != last && limit - p >= size && static_cast<std::uint8_t>(*p) == op) {
      *out++ = number;
      p += size;
    }
    stack_.added(static_cast<std::size_t>(out - first));
    if (out == first || p == limit) break;
  }
  p_ = p;
}

bool PickleCheck::more_texts() {
  if (expect_ != kNothing) return true;
  const char* p = p_;
  const char* const limit = limit_;
  // A text nests nothing and sets no flag: the batch's summary stays.
  while (limit - p >= 3 && static_cast<std::uint8_t>(p[0]) == SHORT_BINUNICODE) {
    const std::size_t length = static_cast<std::uint8_t>(p[1]);
    if (static_cast<std::size_t>(limit - p) < length + 3 ||
        static_cast<std::uint8_t>(p[length + 2]) != MEMOIZE) {
      break;
    }
    if (nodes_.size() >= kMostPlaces) return fail("too many memo places");
    const Value text{1, 0, word_of(std::string_view(p + 2, length)), Kind::kText, 0};
    const Entry entry{text, static_cast<std::uint32_t>(nodes_.size() + 1)};
    stack_.push_back(entry);
    nodes_.push_back(entry);
    p += length + 3;
    p_ = p;
  }
  return true;
}

bool PickleCheck::stop() {
  if (stack_.size() != 1 || !marks_.empty()) return fail("a stack not of one value at the end");
  if (p_ != end_) return fail("data after the end");
  return true;
}

bool PickleCheck::run() {
  const char* at = nullptr;
  if (!take(2, at) || static_cast<std::uint8_t>(at[0]) != PROTO ||
      (static_cast<std::uint8_t>(at[1]) != kProtocol &&
       static_cast<std::uint8_t>(at[1]) != kOlderProtocol)) {
    return fail("not a pickle of protocol 4 or 5");
  }
  for (;;) {
    if (p_ == limit_ && !frame_ended()) return false;
    const auto op = static_cast<std::uint8_t>(*p_++);
    if (expect_ != kNothing && op != FRAME && !may_follow(op)) [[unlikely]]
      return false;
    std::uint64_t n = 0;
    std::size_t mark = 0;
    std::string_view text;
    bool ok = true;
    switch (op) {
      case FRAME:
        ok = frame();
        break;
      case STOP:
        return stop();
      case MARK:
        push_mark();
        break;
      case POP:
        ok = pop();
        break;
      case POP_MARK:
        ok = pop_marked();
        break;

      case NONE:
      case NEWTRUE:
      case NEWFALSE:
        ok = push(Kind::kAtom);
        break;
      case BININT1:
        ok = skip(1) && push(Kind::kInt);
        numbers_run();
        break;
      case BININT2:
        ok = skip(2) && push(Kind::kInt);
        numbers_run();
        break;
      case BININT:
        ok = skip(4) && push(Kind::kInt);
        numbers_run();
        break;
      case LONG1:
      case LONG4:
        ok = (op == LONG1 ? counted<1>(text) : counted<4>(text)) &&
             (op == LONG1 || text.size() < 0x80000000u || fail("a negative length")) &&
             push(Kind::kInt, add_cost(1, text.size() / 8));
        break;
      case BINFLOAT:
        ok = skip(8) && push(Kind::kFloat);
        numbers_run();
        break;
      case SHORT_BINUNICODE:
        ok = counted<1>(text) && push_text(text) && more_texts();
        break;
      case BINUNICODE:
        ok = counted<4>(text) && push_text(text);
        break;
      case BINUNICODE8:
        ok = counted<8>(text) && push_text(text);
        break;
      case SHORT_BINBYTES:
        ok = counted<1>(text) && push_memoized(Value{1, 0, 0, Kind::kBytes, 0});
        break;
      case BINBYTES:
        ok = counted<4>(text) && push_memoized(Value{1, 0, 0, Kind::kBytes, 0});
        break;
      case BINBYTES8:
        ok = counted<8>(text) && push_memoized(Value{1, 0, 0, Kind::kBytes, 0});
        break;
      case BYTEARRAY8:
        ok = counted<8>(text) && push_memoized(Value{1, 0, 0, Kind::kByteArray, kChangeable});
        break;

      case EMPTY_TUPLE:
        push_entry(Entry{Value{1, 1, 0, Kind::kTuple, 0}, 0});
        break;
      case TUPLE1:
        ok = above_fence() >= 1 ? collect(Kind::kTuple, stack_.size() - 1, 1) : underflow();
        break;
      case TUPLE2:
        ok = above_fence() >= 2 ? collect(Kind::kTuple, stack_.size() - 2, 2) : underflow();
        break;
      case TUPLE3:
        ok = above_fence() >= 3 ? collect(Kind::kTuple, stack_.size() - 3, 3) : underflow();
        break;
      case TUPLE:
        ok = pop_mark(mark) &&
             (stack_.size() - mark > 3 || fail("a short tuple written with a mark")) &&
             collect(Kind::kTuple, mark, stack_.size() - mark);
        break;
      case FROZENSET:
        ok = pop_mark(mark) && collect(Kind::kFrozenSet, mark, stack_.size() - mark);
        break;
      case EMPTY_LIST:
        ok = push_empty(Kind::kList);
        break;
      case EMPTY_DICT:
        ok = push_empty(Kind::kDict);
        break;
      case EMPTY_SET:
        ok = push_empty(Kind::kSet);
        break;

      case STACK_GLOBAL:
        ok = global();
        break;
      case EXT1:
        ok = extension(1);
        break;
      case EXT2:
        ok = extension(2);
        break;
      case EXT4:
        ok = extension(4);
        break;
      case REDUCE:
      case NEWOBJ:
      case NEWOBJ_EX:
        ok = call(static_cast<Op>(op));
        break;

      case APPEND:
        ok = change_top(Kind::kList, 1);
        break;
      case APPENDS:
        ok = change_marked(Kind::kList, 1);
        break;
      case SETITEM:
        ok = change_top(Kind::kDict, 2);
        break;
      case SETITEMS:
        ok = change_marked(Kind::kDict, 2);
        break;
      case ADDITEMS:
        ok = change_marked(Kind::kSet, 1);
        break;
      case BUILD:
        ok = change_top(Kind::kObject, 1);
        break;

      case MEMOIZE:
        // A MEMOIZE that follows its value at once is read with it.
        ok = expect_ == kMemoize ? (expect_ = kNothing, memoize())
                                 : fail("a memo place for a value the pickler gives none");
        break;
      case BINGET:
        ok = byte(n) && get(n);
        if (ok) more_references();
        break;
      case LONG_BINGET:
        ok = number<4>(n) && get(n);
        if (ok) more_references();
        break;

      default:
        return fail("an opcode the pickler does not write");
    }
    if (!ok) return false;
  }
}

}  // namespace

PyObject* check_pickle(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 3 || nargs > 4 || !PyBytes_CheckExact(args[0])) {
    PyErr_SetString(PyExc_TypeError, "check_pickle(data: bytes, error, unshared, extension=None)");
    return nullptr;
  }
  const int unshared = PyObject_IsTrue(args[2]);
  if (unshared < 0) return nullptr;
  // Held: looking an extension code up runs Python code.
  const Ref data = Ref::borrow(args[0]);
  const Ref error = Ref::borrow(args[1]);
  const Ref extension = Ref::borrow(nargs > 3 && args[3] != Py_None ? args[3] : nullptr);
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.get()));
  Claims claims(pickled_nesting_bound(), unshared != 0, size);
  PickleCheck check(PyBytes_AS_STRING(data.get()), size, claims, extension.get());
  if (!check.run()) {
    if (check.why() != nullptr) PyErr_Format(error.get(), "damaged object file: %s", check.why());
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace sylvane_store
