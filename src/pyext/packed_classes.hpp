// The tree-model module's classes whose instances the packed form stores, in
// the order the form numbers them: an instance is written with its class's
// index in this table. The store exports the names as CLASS_NAMES, which the
// package's store adapter looks up in the tree-model module; the tree-model
// module knows its own classes by these positions.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace pyext::packed {

inline constexpr const char* kClassNames[] = {
    "XgbTree", "XgbTreeNode", "FeatureInteractions", "FeatureInteraction", "SplitValueHistogram",
};
inline constexpr std::size_t kClassCount = std::size(kClassNames);

// The index of the class `name`; no constant at all when it is not there.
consteval std::size_t class_index(std::string_view name) {
  for (std::size_t i = 0; i < kClassCount; ++i) {
    if (name == kClassNames[i]) return i;
  }
  throw "no such packed class";
}

// The index of the class `name`, or kClassCount when it is not one of them.
inline std::size_t find_class(std::string_view name) {
  std::size_t i = 0;
  while (i < kClassCount && name != kClassNames[i]) ++i;
  return i;
}

}  // namespace pyext::packed
