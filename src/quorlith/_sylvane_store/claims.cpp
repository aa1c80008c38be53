// The nesting bound of the pickled form, which follows the runtime, and the
// work charged for keys that share a hash.
#include "claims.hpp"

#include <algorithm>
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

bool Work::file_key(std::uint64_t container, Py_hash_t hash, Cost cost) {
  Group& group = group_of(container, static_cast<std::uint64_t>(hash));
  // Compared with each earlier key of the group: each comparison walks at
  // most the smaller of the two, and the whole of either.
  const std::uint64_t walked =
      cost != 0 && group.count > group.cost / cost ? group.cost : group.count * cost;
  const std::uint64_t steps = group.count + walked;
  if (steps < walked || steps > kUnbounded || !charge(kComparePrice * steps)) return false;
  group.count += 1;
  group.cost += cost;
  return true;
}

Work::Group& Work::group_of(std::uint64_t container, std::uint64_t hash) {
  if (2 * (used_ + 1) > room_) grow();
  std::uint64_t mixed = (hash ^ (container * 0x9e3779b97f4a7c15u)) * 0xff51afd7ed558ccdu;
  std::size_t at = static_cast<std::size_t>(mixed ^ (mixed >> 29)) & (room_ - 1);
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
