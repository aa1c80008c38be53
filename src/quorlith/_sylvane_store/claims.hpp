// What a stored file may claim, in either of its forms: the one set of rules
// that the packed form's reader and the pickled form's pre-pass both apply,
// so that neither makes, or lets the unpickler make, more than the file
// holds.
//
// - Lengths: a counted argument (a text, a byte string, a number's digits)
//   lies within the bytes left to read.
// - Claims: every item of a container takes at least one byte, so the items
//   still owed by all the containers open at one moment, together, never
//   exceed the bytes left. A container whose count would break that is
//   refused before anything is made for it.
// - Memo places: a new place is at most one beyond the places given so far
//   (the writers number them in order), so the memo never outgrows the file.
// - Nesting: how deeply containers nest is bounded (nesting_bound()).
// - Sharing: when a merge reads the file, one changeable object reached from
//   two places is refused (a merge adds a part's records into records it
//   keeps, so a shared one would be added to itself). Lists, dicts, sets,
//   byte arrays and objects are changeable; so is a tuple or frozenset that
//   holds a changeable item. Texts, numbers, classes and the fixed-size
//   built-ins (complex, range, slice) of unchangeable values are not.
#pragma once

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

class Claims {
 public:
  Claims(std::uint32_t nesting_bound, bool unshared)
      : nesting_bound_(nesting_bound), unshared_(unshared) {}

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
  // Whether a container `depth` levels deep (1: holding no container) is
  // within the bound.
  bool within(std::uint64_t depth) const { return depth <= nesting_bound_; }

  // Whether an object met again (a memo reference) may be taken: not when it
  // is changeable and the file is read for a merge.
  bool may_share(bool changeable) const { return !unshared_ || !changeable; }
  bool unshared() const { return unshared_; }

 private:
  std::uint64_t owed_ = 0;
  std::uint32_t nesting_ = 0;
  std::uint32_t nesting_bound_;
  bool unshared_;
};

// The texts of the refusals both readers make.
namespace refused {
constexpr char kLength[] = "bad length";
constexpr char kNesting[] = "nested too deeply";
constexpr char kShared[] = "a changeable object stored more than once";
}  // namespace refused

}  // namespace sylvane_store
