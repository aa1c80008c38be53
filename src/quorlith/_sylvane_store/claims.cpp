// The nesting bound of the pickled form, which follows the runtime, and the
// work charged for keys that share a hash.
#include "claims.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "format.hpp"
#include "runtime.hpp"
#include "store.hpp"

namespace sylvane_store {

bool g_seeded_text_hashes = true;

std::uint32_t pickled_nesting_bound() {
  const auto budget = static_cast<std::uint32_t>(std::max(0, pyext::rt::native_recursion_budget()));
  return std::clamp(budget, static_cast<std::uint32_t>(kMaxNesting), kNestingCeiling);
}

bool collides_at_will(PyObject* key) {
  return !(g_seeded_text_hashes && (PyUnicode_CheckExact(key) || PyBytes_CheckExact(key)));
}

namespace {

std::uint64_t mixed(std::uint64_t container, std::uint64_t hash) {
  const std::uint64_t mix = (hash ^ (container * 0x9e3779b97f4a7c15u)) * 0xff51afd7ed558ccdu;
  return mix ^ (mix >> 29);
}

}  // namespace

bool Work::seen_before(std::uint64_t mix) {
  if (seen_ == nullptr) {
    // About two bits a byte of the file, from 4,096 to 8 million bits.
    seen_bits_ = std::size_t{1} << 12;
    while (seen_bits_ < (std::size_t{1} << 23) && seen_bits_ < 2 * size_) seen_bits_ <<= 1;
    seen_ = static_cast<std::uint64_t*>(::operator new(seen_bits_ / 8));
    std::memset(seen_, 0, seen_bits_ / 8);
  }
  const std::size_t bit = static_cast<std::size_t>(mix >> 7) & (seen_bits_ - 1);
  const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  const bool seen = (seen_[bit / 64] & mask) != 0;
  seen_[bit / 64] |= mask;
  return seen;
}

const char* Work::file_key(std::uint64_t container, Py_hash_t hash, Cost compare, bool plain,
                           std::uint64_t* added) {
  if (added != nullptr) *added = compare;
  const Cost cheap = added != nullptr ? kCheapItem : kCheapKey;
  // A saturated walk is beyond any budget.
  const double root = compare == kUnbounded ? HUGE_VAL : std::sqrt(static_cast<double>(compare));
  const bool seen = seen_before(mixed(container, static_cast<std::uint64_t>(hash)));
  // The first key of a hash in a container is compared with nothing; a
  // cheap one, which most keys are, needs no group.
  if (!seen && plain && compare <= cheap) return nullptr;
  Group& group = group_of(container, static_cast<std::uint64_t>(hash));
  // A group met for the first time after its bit was set: a cheap key of
  // its hash came first (a costlier one would have made it), or another
  // hash set the same bit.
  if (group.count == 0 && seen) group.count = kUnknownFirst | 1;
  const bool unknown = (group.count & kUnknownFirst) != 0;
  const std::uint64_t count = group.count & ~kUnknownFirst;
  // The cheap key the filter alone knew may not be there: refused only when
  // kMostSharing keys surely are, so that no more than kMostSharing + 1
  // share a hash, and never kMostSharing alone are refused.
  if (count - (unknown ? 1 : 0) >= kMostSharing) return refused::kSharing;
  if (count != 0) {
    // Compared with each earlier key: with a known one, at most the
    // geometric mean of the two compare walks; with the cheap one the
    // filter alone knew, at most its own (it holds no frozenset).
    const double walked =
        (group.roots == 0 ? 0 : root * group.roots) + (unknown ? static_cast<double>(cheap) : 0);
    if (!(walked < static_cast<double>(kUnbounded))) return refused::kWork;
    if (!charge(kComparePrice * (static_cast<std::uint64_t>(walked) + 1))) return refused::kWork;
    if (added != nullptr) {
      // To the frozenset's compare walk, the sum of the squares of its
      // groups' roots (claims.hpp), it adds (R + root)^2 - R^2, the cheap
      // item counted at the most it may walk.
      const double roots = group.roots + (unknown ? std::sqrt(static_cast<double>(cheap)) : 0.0);
      const double grown = 2 * roots * root + static_cast<double>(compare);
      *added = grown < static_cast<double>(kUnbounded) ? static_cast<std::uint64_t>(grown) + 1
                                                       : kUnbounded;
    }
  }
  group.count += 1;
  group.roots += root;
  return nullptr;
}

Work::Group& Work::group_of(std::uint64_t container, std::uint64_t hash) {
  if (2 * (used_ + 1) > room_) grow();
  std::size_t at = static_cast<std::size_t>(mixed(container, hash)) & (room_ - 1);
  for (;; at = (at + 1) & (room_ - 1)) {
    Group& group = groups_[at];
    if (group.container == 0) {
      group = Group{container, hash, 0, 0};
      ++used_;
      return group;
    }
    if (group.container == container && group.hash == hash) return group;
  }
}

void Work::grow() {
  const std::size_t room = room_ == 0 ? 64 : 2 * room_;
  auto* grown = static_cast<Group*>(::operator new(room * sizeof(Group)));
  std::memset(static_cast<void*>(grown), 0, room * sizeof(Group));
  Group* old = groups_;
  const std::size_t old_room = room_;
  groups_ = grown;
  room_ = room;
  used_ = 0;
  for (std::size_t i = 0; i < old_room; ++i) {
    if (old[i].container != 0) group_of(old[i].container, old[i].hash) = old[i];
  }
  ::operator delete(old);
}

}  // namespace sylvane_store
