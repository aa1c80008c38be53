// Keeps deep or cyclic input from overflowing the C stack.
#pragma once

#include <Python.h>

namespace pyext {

// Enters a recursive call: fails with RecursionError at the runtime's own
// recursion limit, and also once the thread's stack runs low, since a raised
// limit permits far more nesting than a native stack holds.
class RecursionGuard {
 public:
  // What stops the call: the runtime's recursion limit and the stack; or
  // the stack alone, for a caller that bounds its depth by a count of its
  // own (on 3.11 the limit counts the Python frames below the call too, and
  // would stop it short of that bound, wherever the caller stands).
  enum class Bound { kLimitAndStack, kStackOnly };
  explicit RecursionGuard(const char* where, Bound bound = Bound::kLimitAndStack);
  ~RecursionGuard();
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  // False when the call may not go deeper; RecursionError is then set.
  bool ok() const { return ok_; }

 private:
  bool ok_;
  bool counted_;  // entered the runtime's recursion count
};

}  // namespace pyext
