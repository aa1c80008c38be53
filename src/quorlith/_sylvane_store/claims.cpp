// The nesting bound of the pickled form, which follows the runtime, and the
// work charged for keys that share a hash, with the tables that find them.
#include "claims.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <random>
#include <utility>
#include <vector>

#include "format.hpp"
#include "runtime.hpp"
#include "store.hpp"

namespace sylvane_store {

bool g_seeded_text_hashes = true;

std::uint32_t pickled_nesting_bound() {
  const auto budget = static_cast<std::uint32_t>(std::max(0, pyext::rt::native_recursion_budget()));
  return std::clamp(budget, static_cast<std::uint32_t>(kMaxNesting), kNestingCeiling);
}

Cost frozenset_item_walk(double roots, Cost compare) {
  if (roots == 0 || compare == kUnbounded) return compare;
  const double grown = 2 * roots * std::sqrt(static_cast<double>(compare)) + compare;
  return grown < static_cast<double>(kUnbounded) ? static_cast<Cost>(grown) + 1 : kUnbounded;
}

std::int64_t compare_walk_of(PyObject* value, Cost most) {
  if (PyLong_CheckExact(value)) return int_cost(_PyLong_NumBits(value) / 8);
  if (PyUnicode_CheckExact(value)) {
    return text_cost(static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(value)) *
                     PyUnicode_KIND(value));
  }
  if (PyBytes_CheckExact(value)) {
    return text_cost(static_cast<std::uint64_t>(PyBytes_GET_SIZE(value)));
  }
  if (PyFloat_CheckExact(value) || PyComplex_CheckExact(value) || value == Py_None ||
      PyBool_Check(value)) {
    return 1;
  }
  const bool tuple = PyTuple_CheckExact(value);
  if (!tuple && !PyFrozenSet_CheckExact(value)) return kUnbounded;
  Ref items = tuple ? Ref::borrow(value) : Ref::steal(PySequence_Tuple(value));
  if (!items) return -1;
  // A frozenset's items by hash, with the sum of the square roots of their
  // walks so far: at most `most` of them, each walking at least 1.
  std::vector<std::pair<Py_hash_t, double>> roots;
  std::uint64_t cost = 1;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()) && cost <= most; ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.get(), i);
    const std::int64_t walk = compare_walk_of(item, static_cast<Cost>(most - cost));
    if (walk < 0) return -1;
    if (tuple || walk == kUnbounded) {
      cost += static_cast<std::uint64_t>(walk);
      continue;
    }
    // Of the kinds above, hashing runs no code of a caller's.
    const Py_hash_t hash = PyObject_Hash(item);
    if (hash == -1) return -1;
    auto group = std::find_if(roots.begin(), roots.end(),
                              [hash](const auto& seen) { return seen.first == hash; });
    if (group == roots.end()) {
      roots.emplace_back(hash, 0.0);
      group = roots.end() - 1;
    }
    cost += frozenset_item_walk(group->second, static_cast<Cost>(walk));
    group->second += std::sqrt(static_cast<double>(walk));
  }
  return cost <= most ? static_cast<std::int64_t>(cost) : kUnbounded;
}

namespace {

// The secret of the mix, drawn by seed_tables().
std::uint64_t g_table_key[2] = {};

// The 128-bit product of a and b, its halves xored: every bit of either
// reaches the middle bits of the product.
std::uint64_t folded_product(std::uint64_t a, std::uint64_t b) {
  __extension__ using Wide = unsigned __int128;
  const Wide product = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// Where a key of `hash` filed in `container` goes in the tables: two rounds
// of a folded product keyed by the process's secret. Without the secret a
// file cannot tell which keys share a place, so it cannot choose them to.
std::uint64_t mixed(std::uint64_t container, std::uint64_t hash) {
  const std::uint64_t first = folded_product(hash ^ g_table_key[0], container ^ g_table_key[1]);
  return folded_product(first ^ 0xa0761d6478bd642fu, g_table_key[0] ^ 0xe7037ed1a0b428dbu);
}

// What `filed_` keeps of a key: its hash moved by a secret offset of its
// container, its high half spread by a secret factor and added to its low
// half. A container's consecutive hashes (a range of ints, say) give
// consecutive prints, which take consecutive places, as in the runtime's own
// table, and meet no other container's; hashes that differ only in their
// high half (an int's and a half's) stay apart.
std::uint32_t print_with(std::uint64_t offset, std::uint64_t hash) {
  const std::uint64_t moved = hash + offset;
  // The high half, spread by a secret factor over every bit of the print.
  const auto high = static_cast<std::uint32_t>(((moved >> 32) * (g_table_key[1] | 1)) >> 32);
  const std::uint32_t print = static_cast<std::uint32_t>(moved) + high;
  return print + (print == 0);  // 0 marks an empty place
}

// The record of the keys filed starts at this many places, and keeps a
// 32-bit print of each: it may grow to 2**32 places.
constexpr unsigned kFirstFiledBits = 10;
// Up to this many places (a megabyte) the record grows fourfold, so that
// fewer prints are placed again as it grows; beyond, twofold.
constexpr unsigned kFourfoldBits = 18;
constexpr unsigned kPrintBits = 32;
// The places of one cache line, where a print is looked for first, and
// the places a print is looked for a stride apart before the mix draws.
constexpr std::size_t kLinePlaces = 64 / sizeof(std::uint32_t);
constexpr unsigned kLineMask = (1u << kLinePlaces) - 1;
constexpr int kNearPlaces = 4;

// From this size on a table is mapped on its own, zeroed by the system as it
// is first touched, in huge pages where the system has them: a key's place
// may be anywhere in it, and in small pages such a place would miss the
// processor's page cache as well as its data cache.
constexpr std::size_t kMappedBytes = std::size_t{2} << 20;

// `bytes` zeroed bytes (std::bad_alloc when there are none).
void* zeroed(std::size_t bytes) {
  if (bytes < kMappedBytes) {
    // Fresh memory the system gives zeroed is not cleared again.
    void* made = std::calloc(1, bytes);
    if (made == nullptr) throw std::bad_alloc();
    return made;
  }
  void* made = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (made == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  (void)madvise(made, bytes, MADV_HUGEPAGE);  // a hint: small pages work too
#endif
  return made;
}

// Gives back what zeroed(bytes) gave.
void release(void* table, std::size_t bytes) {
  if (table == nullptr) return;
  if (bytes < kMappedBytes) {
    std::free(table);
  } else {
    (void)munmap(table, bytes);
  }
}

}  // namespace

bool seed_tables() {
  bool drawn = false;
  try {
    std::random_device device;
    for (std::uint64_t& word : g_table_key) {
      word = std::uint64_t{device()} << 32 | device();
    }
    drawn = true;
  } catch (const std::exception&) {
  }
  if (!drawn) PyErr_SetString(PyExc_RuntimeError, "no randomness for the store's tables");
  return drawn;
}

Work::~Work() {
  ::operator delete(groups_);
  release(filed_, filed_ == nullptr ? 0 : sizeof(std::uint32_t) << filed_bits_);
}

std::uint32_t Work::print_of(std::uint64_t container, std::uint64_t hash) {
  if (container != last_container_ || last_offset_ == 0) {
    last_container_ = container;
    last_offset_ = mixed(container, 0) | 1;
  }
  return print_with(last_offset_, hash);
}

// The places after the near ones: a jump the secret mix draws from the
// print, shifted in as the runtime's own tables do, so that prints that share
// those places part, in ways no file can foresee.
std::size_t Work::next_filed_place(std::size_t at, std::uint64_t& perturb) const {
  perturb >>= 5;
  return (at * 5 + 1 + perturb) & ((std::size_t{1} << filed_bits_) - 1);
}

std::size_t Work::filed_place(std::uint32_t print) const {
  const std::size_t mask = (std::size_t{1} << filed_bits_) - 1;
  std::size_t at = print & mask;
  // First the print's own place and the others of its cache line, so that
  // a key costs one line wherever its print falls; then a few places a secret stride apart, so that
  // two runs of consecutive prints that meet (an int's hashes and a half's, in one dict) go on side
  // by side, each in order; then wherever the secret mix draws.
  if (filed_[at] == print || filed_[at] == 0) return at;
  // The places of the line that could take it, one bit each, read at once
  // (a run of consecutive prints fills a line); the first of them from its
  // own place on, round the line.
  const std::size_t line = at & ~(kLinePlaces - 1);
  unsigned fits = 0;
  for (std::size_t k = 0; k < kLinePlaces; ++k) {
    fits |= static_cast<unsigned>(filed_[line + k] == print || filed_[line + k] == 0) << k;
  }
  if (fits != 0) {
    const unsigned from = static_cast<unsigned>(at & (kLinePlaces - 1));
    const unsigned turned = ((fits >> from) | (fits << (kLinePlaces - from))) & kLineMask;
    return line | ((from + static_cast<unsigned>(__builtin_ctz(turned))) & (kLinePlaces - 1));
  }
  const std::size_t stride = static_cast<std::size_t>(g_table_key[0] >> 32) | 1;
  for (int near = 0; near < kNearPlaces; ++near) {
    at = (at + stride) & mask;
    if (filed_[at] == print || filed_[at] == 0) return at;
  }
  std::uint64_t perturb = mixed(print, 1);
  while (filed_[at] != print && filed_[at] != 0) at = next_filed_place(at, perturb);
  return at;
}

bool Work::seen_before(std::uint64_t container, std::uint64_t hash) {
  if (4 * (filed_used_ + 1) > 3 * (std::size_t{1} << filed_bits_)) grow_filed();
  const std::uint32_t print = print_of(container, hash);
  std::uint32_t& place = filed_[filed_place(print)];
  if (place == print) return true;
  place = print;
  ++filed_used_;
  return false;
}

void Work::grow_filed() {
  const unsigned bits = filed_ == nullptr             ? kFirstFiledBits
                        : filed_bits_ < kFourfoldBits ? filed_bits_ + 2
                                                      : filed_bits_ + 1;
  // Past 2**32 places the prints would not tell them apart: such a file has
  // asked the runtime for far more memory than the record takes anyway.
  if (bits > kPrintBits) throw std::bad_alloc();
  const std::size_t room = std::size_t{1} << bits;
  auto* grown = static_cast<std::uint32_t*>(zeroed(room * sizeof(std::uint32_t)));
  const std::size_t old_room = filed_ == nullptr ? 0 : std::size_t{1} << filed_bits_;
  std::uint32_t* old = filed_;
  filed_ = grown;
  filed_bits_ = bits;
  for (std::size_t i = 0; i < old_room; ++i) {
    const std::uint32_t print = old[i];
    if (print == 0) continue;
    grown[filed_place(print)] = print;
  }
  release(old, old_room * sizeof(std::uint32_t));
}

const char* Work::file_key(std::uint64_t container, Py_hash_t hash, Cost compare, bool plain,
                           std::uint64_t* added) {
  const bool seen = seen_before(container, static_cast<std::uint64_t>(hash));
  return filed_as_key(container, hash, compare, plain, added, seen, /*charged=*/true);
}

void Work::note(std::uint64_t container, Py_hash_t hash, Cost compare) {
  const bool seen = seen_before(container, static_cast<std::uint64_t>(hash));
  (void)filed_as_key(container, hash, compare, /*plain=*/true, nullptr, seen, /*charged=*/false);
}

const char* Work::filed_as_key(std::uint64_t container, Py_hash_t hash, Cost compare, bool plain,
                               std::uint64_t* added, bool seen, bool charged) {
  if (added != nullptr) *added = frozenset_item_walk(0, compare);
  const Cost cheap = added != nullptr ? kCheapItem : kCheapKey;
  // A saturated walk is beyond any budget.
  const double root = compare == kUnbounded ? HUGE_VAL : std::sqrt(static_cast<double>(compare));
  // The first key of a hash in a container is compared with nothing; a
  // cheap one, which most keys are, needs no group.
  if (!seen && plain && compare <= cheap) return nullptr;
  Group& group = group_of(container, static_cast<std::uint64_t>(hash));
  // A group met for the first time after its bit was set: a cheap key of
  // its hash came first (a costlier one would have made it), or another
  // hash set the same bit; or one the tables were not told of may have.
  if (group.count == 0 && seen) group.count = kUnknownFirst | 1;
  const bool unknown = (group.count & kUnknownFirst) != 0;
  const std::uint64_t count = group.count & ~kUnknownFirst;
  // The cheap key the filter alone knew may not be there: refused only when
  // kMostSharing keys surely are, so that no more than kMostSharing + 1
  // share a hash, and never kMostSharing alone are refused.
  if (charged && count - (unknown ? 1 : 0) >= kMostSharing) return refused::kSharing;
  if (charged && count != 0) {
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
      *added = frozenset_item_walk(
          group.roots + (unknown ? std::sqrt(static_cast<double>(cheap)) : 0.0), compare);
    }
  }
  group.count += 1;
  group.roots += root;
  return nullptr;
}

bool Work::known(std::uint64_t container, Py_hash_t hash) const {
  if (filed_ == nullptr) return false;
  const std::uint64_t offset =
      container == last_container_ && last_offset_ != 0 ? last_offset_ : mixed(container, 0) | 1;
  const std::uint32_t print = print_with(offset, static_cast<std::uint64_t>(hash));
  return filed_[filed_place(print)] == print;
}

Work::Filed Work::filed(std::uint64_t container, Py_hash_t hash) const {
  if (!known(container, hash)) return {0, 0};
  const Group* group = group_found(container, static_cast<std::uint64_t>(hash));
  // Filed, with no group: one cheap key that the record alone knows.
  if (group == nullptr || group->count == 0) return {kUnknownFirst | 1, 0};
  return {group->count, group->roots};
}

void Work::carry(std::uint64_t container, Py_hash_t hash, Filed earlier) {
  if (earlier.count == 0) return;
  const bool seen = seen_before(container, static_cast<std::uint64_t>(hash));
  Group& group = group_of(container, static_cast<std::uint64_t>(hash));
  if (group.count != 0) return;  // carried already, or filed since
  group.count = earlier.count;
  group.roots = earlier.roots;
  if (!seen) return;
  // Seen, but with no group: one cheap key filed here already, beside the
  // earlier ones. When those hold an unknown cheap one too, this one is
  // counted at the most a cheap key walks.
  if (group.count & kUnknownFirst) {
    group.count += 1;
    group.roots += std::sqrt(static_cast<double>(kCheapKey));
  } else {
    group.count += kUnknownFirst | 1;
  }
}

const Work::Group* Work::group_found(std::uint64_t container, std::uint64_t hash) const {
  if (room_ == 0) return nullptr;
  for (std::size_t at = static_cast<std::size_t>(mixed(container, hash)) & (room_ - 1);;
       at = (at + 1) & (room_ - 1)) {
    const Group& group = groups_[at];
    if (group.container == 0) return nullptr;
    if (group.container == container && group.hash == hash) return &group;
  }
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
