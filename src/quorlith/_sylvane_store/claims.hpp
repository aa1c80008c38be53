// What a stored file may claim, and what work it may ask of the runtime, in
// either of its forms: the rules that the packed form's reader and the
// pickled form's loader both apply, so that neither makes more than the file
// holds, nor makes the runtime work or keep memory beyond a fixed multiple
// of the file's size.
//
// - Lengths: a counted argument (a text, a byte string, a number's digits)
//   lies within the bytes left to read.
// - Claims: whatever is still owed at one moment (the items of a packed
//   container, one closing opcode for each open mark of a pickle) takes at
//   least one byte each, so all of it together never exceeds the bytes left.
//   A count that would break that is refused before anything is made for it.
// - Depth, only where the runtime recurses without a guard (comparing,
//   printing and freeing lists, dicts, sets, tuples and objects are guarded,
//   or go through the trashcan): hashing a tuple hashes its items, and from
//   3.12 a slice's values, each a native call deeper (hash depth), which is
//   bounded where a value is hashed (a key, a set's or frozenset's item),
//   so that a chain of tuples nothing hashes loads at any depth; and freeing
//   a slice frees its values a native call deeper (slice depth), bounded
//   wherever a slice is made. Both are counted through every reference, a
//   shared value at its full depth, against pickled_nesting_bound().
// - Work (Work): what the runtime really does with what the file makes, as
//   it does it, in three costs kept apart. Hashing: a tuple's and a slice's
//   hash walks their items every time, a range's makes a tuple, while a
//   text's, byte string's and frozenset's hash is kept once made (hash
//   walk). Comparing: the runtime compares only keys of one container whose
//   full hashes are equal, so at most kMostSharing keys of a dict, set or
//   frozenset may share one hash, and each comparison is charged at a bound
//   computed from the parts (compare walk; Work::file_key). Building: a
//   constructor's arithmetic (a range of big ints divides them) and the
//   memory it keeps (a range's length, a byte array's copy), a call of the
//   store's class lookup, and an object given a state filing its keys again
//   and copying each into the object, with the memory each copy keeps there.
//   Each is charged before it is done, against a budget of a fixed multiple
//   of the file's size above a floor, both set in time; a file that asks for
//   more is refused before the work is done (docs/store.md lists every
//   operation with where it is charged).
// - Sharing: when a merge reads the file, one changeable object reached from
//   two places is refused (a merge adds a part's records into records it
//   keeps, so a shared one would be added to itself). Lists, dicts, sets,
//   byte arrays and objects are changeable; so is a tuple or frozenset that
//   holds a changeable item. Texts, numbers, classes and the fixed-size
//   built-ins (complex, range, slice) of unchangeable values are not.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "format.hpp"
#include "store.hpp"

namespace sylvane_store {

// The deepest hash or slice nesting that a file may hold: what the runtime's
// own pickler can write at the current settings (3.11: the recursion limit;
// 3.12 and 3.13: the runtime's fixed budget for native recursion), never
// less than the packed form's bound, so that what the store writes loads,
// and never more than kNestingCeiling.
std::uint32_t pickled_nesting_bound();

// Beyond this even a raised recursion limit does not let a file nest: deeper
// tuples would take the runtime's unguarded hashing past a thread's stack.
constexpr std::uint32_t kNestingCeiling = 10000;

// What hashing or comparing a value walks, in items visited (hash walk,
// compare walk): 1 for a small number or a text, 1 + its items' for a
// tuple. Saturates at kUnbounded, which no budget pays.
using Cost = std::uint32_t;
constexpr Cost kUnbounded = 0xffffffffu;
inline Cost add_cost(Cost a, std::uint64_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum >= kUnbounded ? kUnbounded : static_cast<Cost>(sum);
}
// An int of `bytes` bytes: hashing or comparing it reads every digit.
inline Cost int_cost(std::uint64_t bytes) { return add_cost(1, bytes / 8); }
// A text or byte string of `bytes` bytes, compared with an equal one (its
// hash walks its bytes once, which the file holds, and is kept).
inline Cost text_cost(std::uint64_t bytes) { return add_cost(1, bytes / 256); }
// What hashing a float, a complex number and a range walks, measured
// against hashing a small int (1) on 3.11 to 3.13: a float's and each of a
// complex number's parts take the runtime's float hash; a range makes a
// tuple of its length, start and step and hashes that, walking their digits
// too. Comparing two ranges compares those three ints.
constexpr Cost kFloatHashWalk = 3;
constexpr Cost kComplexHashWalk = 5;
constexpr Cost kRangeHashWalk = 18;
constexpr Cost kRangeCompareWalk = 3;
// Comparing two values walks at most the geometric mean of their compare
// walks (sqrt(B_v * B_w)): for numbers, texts, ranges and objects, and
// tuples and slices of them, the smaller of the two is enough, since
// comparing stops at the first items that differ, and by the Cauchy-Schwarz
// inequality a tuple's sum of its items' geometric means is within the
// geometric mean of the sums. A frozenset v compared with w looks each of
// its items up in w, and compares it with each item there of an equal
// hash: summed over the hashes g both share, with R_g the sum of sqrt(B) of
// the items of hash g, that is at most sum_g R_g(v) * R_g(w), within the
// geometric mean of sum_g R_g(v)^2 and sum_g R_g(w)^2. So a frozenset's
// compare walk is 1 + sum_g R_g^2: the sum of its items' walks when their
// hashes differ, and n^2 * B for n items of one hash (Work::file_key adds
// each item's part). A value that holds no frozenset walks at most its own
// compare walk, whatever it is compared with.

// What an item whose compare walk is `compare` adds to its frozenset's
// compare walk, `roots` the sum of the square roots of the walks of the
// items of its hash before it: (roots + sqrt(compare))^2 - roots^2, rounded
// up, which is its own walk for the first of its hash (roots 0); kUnbounded
// beyond.
Cost frozenset_item_walk(double roots, Cost compare);

// The compare walk of `value`, a value made already (a name merged from a
// loaded file), counted as the readers count what they make: each item of a
// tuple as often as it is reached, a frozenset's items by
// frozenset_item_walk(). Beyond `most` (which it stops at) kUnbounded, and so
// for any value but a number, a text, a byte string, None, a bool, a tuple
// and a frozenset of them. -1 with the error set when listing or hashing a
// frozenset's items fails.
std::int64_t compare_walk_of(PyObject* value, Cost most);

// Depths saturate here, above any bound.
constexpr std::uint16_t kDeepest = 0xffff;
inline std::uint16_t deeper(std::uint32_t depth) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(depth + 1, kDeepest));
}

// The runtime's work that a file asks for, charged as it is asked: in units
// of about a nanosecond of the runtime's own time on the machines this was
// measured on (bench/store_work_bench.py), and memory kept in bytes.
class Work {
 public:
  // Hashing one item, and comparing two (a step of comparing two tuples, or
  // two keys that share a hash).
  static constexpr std::uint64_t kHashPrice = 4;
  static constexpr std::uint64_t kComparePrice = 12;
  // Putting a key whose hash is kept into a dict (an insert), and setting an
  // attribute (the name looked up on the class, then put into the object's
  // dict): what giving an object its state does for each key, the most
  // measured on 3.11 to 3.13 with the dict growing into fresh memory (an
  // insert: 45 to 90 ns on 3.11 and 3.13, the most where the dict holds a
  // key other than a text, up to 160 ns on 3.12; an attribute: 70 to 145 ns
  // on 3.11 and 3.13, up to 250 ns on 3.12). A file holds a state once, but
  // may give it to many objects.
  static constexpr std::uint64_t kInsertPrice = 160;
  static constexpr std::uint64_t kSetAttrPrice = 256;
  // The most memory a key put into a dict keeps there: its entry (24
  // bytes, 16 for a text key) in a table that grows to three times its keys
  // and fills to two thirds before it grows again, so two entries a key,
  // and three index places of up to 4 bytes: 60 bytes.
  static constexpr std::uint64_t kKeptPerKey = 64;
  // A call of one of the store's own Python functions (the class lookup,
  // an extension code's lookup): about half a microsecond on 3.11 to 3.13,
  // where an extension code takes two bytes of the file.
  static constexpr std::uint64_t kCallPrice = 512;
  // The most keys of one dict, set or frozenset that surely may share one
  // hash (one more may pass where the filter cannot tell whether a cheap key
  // of that hash came first): beyond the natural collisions (-1 and -2 hash
  // alike, so n-tuples of them make 2^n keys of one hash; ints that differ
  // by 2^61 - 1 hash alike) with room to spare, and few enough that
  // comparing them stays a fixed multiple of their own size (docs/store.md).
  static constexpr std::uint32_t kMostSharing = 128;
  // Keys that hold no frozenset and whose compare walk is at most this (a
  // dict's or set's keys; a frozenset's items, whose walks add up to the
  // frozenset's own) are filed through the filter alone when they are the
  // first of their hash; a costlier key is given a group at once, so that a
  // key filed after it knows what it walks. A group met after its bit was
  // set may so have one such key before it, which is taken to walk this
  // much.
  static constexpr Cost kCheapKey = 64;
  static constexpr Cost kCheapItem = 16;
  // The budget: kPerByte units a byte of the file above kFloor (some
  // hundredths of a second); a file of ordinary values asks for a few units
  // a byte.
  static constexpr std::uint64_t kFloor = std::uint64_t{1} << 26;
  static constexpr std::uint64_t kPerByte = 1000;
  // Memory that constructors keep beyond what the file holds.
  static constexpr std::uint64_t kMemoryFloor = std::uint64_t{32} << 20;
  static constexpr std::uint64_t kMemoryPerByte = 64;

  explicit Work(std::size_t size)
      : budget_(kFloor + kPerByte * std::uint64_t{size}),
        left_(budget_),
        memory_left_(kMemoryFloor + kMemoryPerByte * std::uint64_t{size}) {}
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  ~Work();

  // Charges `units`: false when the budget cannot pay them.
  bool charge(std::uint64_t units) {
    if (units > left_) return false;
    left_ -= units;
    return true;
  }
  // The units charged so far.
  std::uint64_t used() const { return budget_ - left_; }
  // Charges hashing a value whose hash walks `walk` items.
  bool hash(Cost walk) { return walk != kUnbounded && charge(kHashPrice * walk); }
  // Charges `units` counted before (saturated: refused).
  bool charge_counted(Cost units) { return units != kUnbounded && charge(units); }
  // Charges `bytes` of memory kept.
  bool keep(std::uint64_t bytes) {
    if (bytes > memory_left_) return false;
    memory_left_ -= bytes;
    return true;
  }

  // Charges filing a key whose hash is `hash` and whose compare walk is
  // `compare` (`plain`: it holds no frozenset) into `container` (a number
  // the reader gives each container it fills): comparing it with each
  // earlier key of that container of the same hash, which the runtime does
  // unless the two are one object. `added`: null for a dict's or set's key;
  // for a frozenset's item, set to what the item adds to the frozenset's
  // compare walk (above). Null, or why it is refused: more than kMostSharing
  // keys (and surely no more than one beyond) would share the hash
  // (refused::kSharing), or the budget cannot pay (refused::kWork). Grows
  // with operator new (std::bad_alloc).
  const char* file_key(std::uint64_t container, Py_hash_t hash, Cost compare, bool plain,
                       std::uint64_t* added);
  // The same for a key of a container that itself tells whether it holds a
  // key of that hash already (`held`: the runtime's own table, walked along
  // the places it probes for the hash), so that the record of keys filed is
  // neither asked nor grown. Exact where the record may err by chance: a key
  // finds every earlier one of its hash, however it went in.
  const char* file_held_key(std::uint64_t container, Py_hash_t hash, Cost compare, bool plain,
                            std::uint64_t* added, bool held) {
    // The first key of its hash, cheap and holding no frozenset, as most
    // keys are: compared with nothing, it needs no group.
    if (!held && plain && compare <= (added != nullptr ? kCheapItem : kCheapKey)) {
      if (added != nullptr) *added = compare;
      return nullptr;
    }
    return filed_as_key(container, hash, compare, plain, added, held, /*charged=*/true);
  }

  // A group's count flag: its first key is one only the record of keys
  // filed knows (a cheap key, or none).
  static constexpr std::uint64_t kUnknownFirst = std::uint64_t{1} << 32;

  // Keys filed across readings (the names a collection merges from each of
  // its result files): the keys of `container` of `hash` filed so far, as
  // its group holds them (a cheap first key that only the record knows
  // flagged); {0, 0}: none.
  struct Filed {
    std::uint64_t count;
    double roots;
    // How many keys, the flagged one included.
    std::uint64_t keys() const { return count & ~kUnknownFirst; }
  };
  Filed filed(std::uint64_t container, Py_hash_t hash) const;
  // Whether a key of `container` of `hash` has gone through the tables: true
  // too, by chance, where another key's print meets its.
  bool known(std::uint64_t container, Py_hash_t hash) const;
  // Notes a key that holds no frozenset as file_key() would file it,
  // charging and refusing nothing.
  void note(std::uint64_t container, Py_hash_t hash, Cost compare);
  // Takes `earlier` (filed() of another Work) as keys filed here before the
  // next key of that container and hash, which file_key() then charges for
  // comparing with them. Once: call it before each such key.
  void carry(std::uint64_t container, Py_hash_t hash, Filed earlier);

 private:
  // The keys of one container that share one hash: how many (and
  // kUnknownFirst when the first of them is one the filter alone knew: a
  // cheap key, or none), and the sum of the square roots of the others'
  // compare walks.
  struct Group {
    std::uint64_t container;  // 0: an empty place
    std::uint64_t hash;
    std::uint64_t count;
    double roots;
  };
  // file_key(), file_held_key(), and note() with `charged` false; `seen`: a
  // key of that container and hash may have been filed before.
  const char* filed_as_key(std::uint64_t container, Py_hash_t hash, Cost compare, bool plain,
                           std::uint64_t* added, bool seen, bool charged);
  Group& group_of(std::uint64_t container, std::uint64_t hash);
  const Group* group_found(std::uint64_t container, std::uint64_t hash) const;
  void grow();
  // Whether a key of that container and hash may have been filed before:
  // false for the first of them, which most keys are, and which then need no
  // group. Exact but for two keys whose 32-bit prints meet by chance (the
  // secret decides which), which then share a group of one key of unknown
  // cost.
  bool seen_before(std::uint64_t container, std::uint64_t hash);
  // The place of that key's print, or of the empty place where it would go.
  std::size_t filed_place(std::uint32_t print) const;
  std::uint32_t print_of(std::uint64_t container, std::uint64_t hash);
  std::size_t next_filed_place(std::size_t at, std::uint64_t& perturb) const;
  void grow_filed();

  std::uint64_t budget_;
  std::uint64_t left_;
  std::uint64_t memory_left_;
  Group* groups_ = nullptr;  // open addressing, at most half full
  std::size_t room_ = 0;     // a power of two
  std::size_t used_ = 0;
  // What every key filed keeps: its print (never 0, the empty place), by
  // open addressing, at most three quarters full: 4 to 11 bytes a key (up
  // to 22 while it takes less than a megabyte, growing fourfold).
  std::uint32_t* filed_ = nullptr;
  unsigned filed_bits_ = 0;  // log2 of its places
  std::size_t filed_used_ = 0;
  std::uint64_t last_container_ = 0;  // the container whose offset is kept
  std::uint64_t last_offset_ = 0;     // 0: none kept yet
};

// Draws the secret that the tables of Work mix containers and hashes with,
// once a process, so that no file can choose keys that share their places.
// False with the error set when the system gives no randomness.
bool seed_tables();

class Claims {
 public:
  // `unshared`: the file is read for a merge (may_share()).
  explicit Claims(bool unshared) : unshared_(unshared) {}

  // Whether a counted argument of `bytes` bytes lies within the `left` bytes
  // left to read, beside what the open claims still owe.
  bool fits(std::size_t left, std::uint64_t bytes) const {
    return bytes <= left && owed_ <= left - bytes;
  }

  // Opens a claim of `items` items (each at least one byte) with `left`
  // bytes left after its count: false, nothing owed, when they and what is
  // still owed together exceed `left`.
  bool open(std::size_t left, std::uint64_t items) {
    if (!fits(left, items)) return false;
    owed_ += items;
    return true;
  }
  // One item owed begins (or a claim of one is settled).
  void begin_item() { --owed_; }

  // The packed form's reader's nesting (the pickle loader does not
  // recurse): false when entering one level more would go beyond the
  // packed form's bound.
  bool enter() {
    if (nesting_ >= static_cast<std::uint32_t>(kMaxNesting)) return false;
    ++nesting_;
    return true;
  }
  void leave() { --nesting_; }

  // Whether an object met again (a memo reference) may be taken: not when it
  // is changeable and the file is read for a merge.
  bool may_share(bool changeable) const { return !unshared_ || !changeable; }
  bool unshared() const { return unshared_; }

 private:
  std::uint64_t owed_ = 0;
  std::uint32_t nesting_ = 0;
  bool unshared_;
};

// Whether the hash of `key` can be made to collide at will: true for all but
// texts and byte strings, whose hashes have a random seed (unless the
// runtime runs without one).
inline bool collides_at_will(PyObject* key) {
  return !(g_seeded_text_hashes && (PyUnicode_CheckExact(key) || PyBytes_CheckExact(key)));
}

// The texts of the refusals both readers make.
namespace refused {
// Inline: one object each, so that a text returned may be told by its address.
inline constexpr char kLength[] = "bad length";
inline constexpr char kNesting[] = "nested too deeply";
inline constexpr char kShared[] = "a changeable object stored more than once";
inline constexpr char kWork[] = "more work than the file's size allows";
inline constexpr char kMemory[] = "more memory than the file's size allows";
// Work::kMostSharing, written out.
inline constexpr char kSharing[] = "more than 128 keys of one container sharing one hash";
// The same bound over the names a collection merges from all its files.
inline constexpr char kNames[] = "more names sharing one hash than a collection allows";
}  // namespace refused

}  // namespace sylvane_store
