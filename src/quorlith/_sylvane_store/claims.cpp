// The nesting bound of the pickled form, which follows the runtime.
#include "claims.hpp"

#include <algorithm>

#include "format.hpp"
#include "runtime.hpp"

namespace sylvane_store {

std::uint32_t pickled_nesting_bound() {
  const auto budget = static_cast<std::uint32_t>(std::max(0, pyext::rt::native_recursion_budget()));
  return std::clamp(budget, static_cast<std::uint32_t>(kMaxNesting), kNestingCeiling);
}

}  // namespace sylvane_store
