// A map from object identities to small numbers, without calling any code
// of the objects.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

namespace sylvane_store {

// Object identities met while reading or writing: open addressing on the
// address. The objects must be held meanwhile, or an address could be reused.
class IdentityMap {
 public:
  IdentityMap() : IdentityMap(512) {}
  // Room for `expected` keys without growing.
  explicit IdentityMap(std::size_t expected)
      : keys_(capacity_for(expected), nullptr), values_(keys_.size(), 0) {}

  // The value stored for `key`, or -1.
  std::int64_t find(PyObject* key) const {
    for (std::size_t i = probe(key);; i = (i + 1) & (keys_.size() - 1)) {
      if (keys_[i] == key) return values_[i];
      if (keys_[i] == nullptr) return -1;
    }
  }

  void put(PyObject* key, std::uint32_t value) {
    if ((count_ + 1) * 2 > keys_.size()) grow();
    std::size_t i = probe(key);
    while (keys_[i] != nullptr && keys_[i] != key) i = (i + 1) & (keys_.size() - 1);
    if (keys_[i] == nullptr) ++count_;
    keys_[i] = key;
    values_[i] = value;
  }

 private:
  static std::size_t capacity_for(std::size_t expected) {
    std::size_t capacity = 1024;
    while (capacity < 2 * expected + 2) capacity *= 2;
    return capacity;
  }

  std::size_t probe(PyObject* key) const {
    auto h = reinterpret_cast<std::uintptr_t>(key) >> 4;
    h *= 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(h >> 20) & (keys_.size() - 1);
  }

  void grow() {
    std::vector<PyObject*> keys(keys_.size() * 2, nullptr);
    std::vector<std::uint32_t> values(keys.size(), 0);
    keys.swap(keys_);
    values.swap(values_);
    count_ = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != nullptr) put(keys[i], values[i]);
    }
  }

  std::vector<PyObject*> keys_;
  std::vector<std::uint32_t> values_;
  std::size_t count_ = 0;
};

}  // namespace sylvane_store
