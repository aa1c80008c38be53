#include "recursion.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>

#include "runtime.hpp"

namespace pyext {
namespace {

// Room kept free at the bottom of the stack: what one more level of native
// nesting, and the error handling after it, may need at most.
constexpr std::size_t kStackReserve = 512 * 1024;

#if defined(__linux__)
thread_local const char* t_stack_floor = nullptr;

bool stack_runs_low() {
  if (t_stack_floor == nullptr) {
    pthread_attr_t attr;
    void* base = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    const bool known = pthread_attr_getstack(&attr, &base, &size) == 0;
    pthread_attr_destroy(&attr);
    if (!known) return false;
    t_stack_floor = static_cast<const char*>(base) + std::min(kStackReserve, size / 2);
  }
  const char here = 0;
  return &here < t_stack_floor;
}
void enter_native() {}
void leave_native() {}
#else
// Elsewhere a fixed bound, well within a default thread stack.
constexpr int kMaxNativeDepth = 5000;
thread_local int t_native_depth = 0;
bool stack_runs_low() { return t_native_depth >= kMaxNativeDepth; }
void enter_native() { ++t_native_depth; }
void leave_native() { --t_native_depth; }
#endif

}  // namespace

RecursionGuard::RecursionGuard(const char* where, Bound bound)
    : ok_(bound == Bound::kStackOnly || Py_EnterRecursiveCall(where) == 0),
      counted_(bound == Bound::kLimitAndStack) {
  if (!ok_) return;
  if (stack_runs_low()) {
    if (counted_) Py_LeaveRecursiveCall();
    ok_ = false;
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return;
  }
  enter_native();
}

RecursionGuard::~RecursionGuard() {
  if (!ok_ || rt::thread_cut_off()) return;
  leave_native();
  if (counted_) Py_LeaveRecursiveCall();
}

}  // namespace pyext
