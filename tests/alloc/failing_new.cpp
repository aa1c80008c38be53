// An allocation-failure injector for development only (never part of a
// build that is shipped): preloaded into the interpreter with LD_PRELOAD, it
// replaces every global operator new and delete, counts the calls of
// operator new in the whole process, and makes the k-th call after it is
// armed fail, once: a throwing form throws std::bad_alloc, a nothrow form
// returns null, as a container that cannot grow would find them. Python
// arms it through ctypes (tests/alloc_sweep.py):
//
//   failing_new_arm(k)    the k-th call from now fails (k >= 1); 0 disarms
//   failing_new_calls()   the calls so far
//   failing_new_failed()  the calls made to fail so far
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_calls{0};
std::atomic<long> g_fail_at{0};  // the number of the call that fails; 0: none
std::atomic<long> g_failed{0};

// Counts the call; true when it is the one armed to fail (which disarms).
bool fails() {
  const long call = g_calls.fetch_add(1) + 1;
  long at = g_fail_at.load();
  if (at == 0 || call != at || !g_fail_at.compare_exchange_strong(at, 0)) return false;
  g_failed.fetch_add(1);
  return true;
}

void* take(std::size_t size) {
  if (fails()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* take_aligned(std::size_t size, std::align_val_t align) {
  if (fails()) return nullptr;
  void* p = nullptr;
  const std::size_t alignment = static_cast<std::size_t>(align);
  if (posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment,
                     size == 0 ? 1 : size) != 0) {
    return nullptr;
  }
  return p;
}

void* taken(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) void failing_new_arm(long k) {
  g_fail_at.store(k > 0 ? g_calls.load() + k : 0);
}
__attribute__((visibility("default"))) long failing_new_calls() { return g_calls.load(); }
__attribute__((visibility("default"))) long failing_new_failed() { return g_failed.load(); }
}

void* operator new(std::size_t size) { return taken(take(size)); }
void* operator new[](std::size_t size) { return taken(take(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return take(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return take(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  return taken(take_aligned(size, align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return taken(take_aligned(size, align));
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return take_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return take_aligned(size, align);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
