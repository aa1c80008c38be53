// Keeps deep or cyclic input from overflowing the C stack.
#pragma once

#include <Python.h>

namespace pyext {

// Enters a recursive call: fails with RecursionError at the runtime's own
// recursion limit, and also once the thread's stack runs low, since a raised
// limit permits far more nesting than a native stack holds.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where);
  ~RecursionGuard();
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  // False when the call may not go deeper; RecursionError is then set.
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

}  // namespace pyext
