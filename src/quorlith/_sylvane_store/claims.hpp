// What a stored file may claim, in either of its forms: the one set of rules
// that the packed form's reader and the pickled form's check both apply, so
// that neither makes, or lets the unpickler make, more than the file holds,
// nor asks the runtime for more work than its size allows.
//
// - Lengths: a counted argument (a text, a byte string, a number's digits)
//   lies within the bytes left to read.
// - Claims: every item of a container takes at least one byte, so the items
//   still owed by all the containers open at one moment, together, never
//   exceed the bytes left. A container whose count would break that is
//   refused before anything is made for it.
// - Memo places: a new place is at most one beyond the places given so far
//   (the writers number them in order), so the memo never outgrows the file.
// - Nesting: a container is one level deeper than the deepest item it holds,
//   shared items counted at their full depth, and no value nests beyond the
//   bound (pickled_nesting_bound(), kMaxNesting). A reference to a container
//   that is still being filled is a cycle and adds nothing.
// - Work: hashing a tuple hashes every item each time, shared ones included,
//   and nothing remembers the result; so each value carries what hashing it
//   costs (Cost), and what the file makes the runtime hash or compare (dict
//   keys, set and frozenset items, an object's state) is charged against a
//   budget of a fixed multiple of the file's size, above a floor, as XML
//   parsers bound entity expansion. A file that asks for more is refused.
// - Sharing: when a merge reads the file, one changeable object reached from
//   two places is refused (a merge adds a part's records into records it
//   keeps, so a shared one would be added to itself). Lists, dicts, sets,
//   byte arrays and objects are changeable; so is a tuple or frozenset that
//   holds a changeable item. Texts, numbers, classes and the fixed-size
//   built-ins (complex, range, slice) of unchangeable values are not.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace sylvane_store {

// The deepest nesting of containers that the pickled form may hold: what the
// runtime's own pickler can write at the current settings (3.11: the
// recursion limit; 3.12 and 3.13: the runtime's fixed budget for native
// recursion), never less than the packed form's bound, so that what the
// store writes loads, and never more than kNestingCeiling.
std::uint32_t pickled_nesting_bound();

// Beyond this even a raised recursion limit does not let a file nest: deeper
// tuples would take the runtime's unguarded hashing past a thread's stack.
constexpr std::uint32_t kNestingCeiling = 10000;

// The work a file may ask for: kWorkFactor units a byte of the file, and
// never less than kWorkFloor (a unit is about one item hashed or compared:
// the floor is some tens of milliseconds).
constexpr std::uint64_t kWorkFactor = 100;
constexpr std::uint64_t kWorkFloor = std::uint64_t{1} << 23;

// What hashing a value costs, in items visited; saturates at kUnbounded,
// which no budget pays.
using Cost = std::uint32_t;
constexpr Cost kUnbounded = 0xffffffffu;
inline Cost add_cost(Cost a, std::uint64_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum >= kUnbounded ? kUnbounded : static_cast<Cost>(sum);
}

class Claims {
 public:
  // The rules for a file of `size` bytes.
  Claims(std::uint32_t nesting_bound, bool unshared, std::size_t size)
      : work_left_(std::max(kWorkFloor, kWorkFactor * std::uint64_t{size})),
        nesting_bound_(nesting_bound),
        unshared_(unshared) {}

  // Whether a counted argument of `bytes` bytes lies within the `left` bytes
  // left to read, beside the items owed by the open containers.
  bool fits(std::size_t left, std::uint64_t bytes) const {
    return bytes <= left && owed_ <= left - bytes;
  }

  // Opens a container of `items` items (each at least one byte) with `left`
  // bytes left after its count: false, nothing owed, when they and the items
  // still owed at every open level together exceed `left`.
  bool open(std::size_t left, std::uint64_t items) {
    if (!fits(left, items)) return false;
    owed_ += items;
    return true;
  }
  // One item owed by an open container begins.
  void begin_item() { --owed_; }

  // Whether a new memo place `index` keeps to the order in which writers
  // number them, `given` places being in use.
  static bool new_place(std::uint64_t index, std::size_t given) { return index <= given; }

  // A recursive reader's nesting: false when entering one level more would
  // go beyond the bound.
  bool enter() {
    if (nesting_ >= nesting_bound_) return false;
    ++nesting_;
    return true;
  }
  void leave() { --nesting_; }
  // Whether a value `depth` levels deep (1: a container holding no
  // container) is within the bound.
  bool within(std::uint64_t depth) const { return depth <= nesting_bound_; }

  // Charges hashing (and, for an equal key met, comparing) a value whose
  // hashing costs `cost`: false when the budget cannot pay it.
  bool hash(Cost cost) {
    const std::uint64_t units = 2 * std::uint64_t{cost};
    if (cost == kUnbounded || units > work_left_) return false;
    work_left_ -= units;
    return true;
  }

  // Whether an object met again (a memo reference) may be taken: not when it
  // is changeable and the file is read for a merge.
  bool may_share(bool changeable) const { return !unshared_ || !changeable; }
  bool unshared() const { return unshared_; }

 private:
  std::uint64_t owed_ = 0;
  std::uint64_t work_left_;
  std::uint32_t nesting_ = 0;
  std::uint32_t nesting_bound_;
  bool unshared_;
};

// The texts of the refusals both readers make.
namespace refused {
constexpr char kLength[] = "bad length";
constexpr char kNesting[] = "nested too deeply";
constexpr char kShared[] = "a changeable object stored more than once";
constexpr char kWork[] = "more hashing than the file's size allows";
}  // namespace refused

}  // namespace sylvane_store
