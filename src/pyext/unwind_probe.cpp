// The unwind probe (unwind_probe.hpp); built only with QUORLITH_UNWIND_PROBE.
#include "unwind_probe.hpp"

#include <Python.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "ref.hpp"

// Nonzero holds the probe off; a test runner sets it (through the module's
// symbol) while it collects and prepares tests, whose failures there would
// leave nothing to probe.
extern "C" {
__attribute__((visibility("default"))) int quorlith_unwind_probe_off = 0;
}

namespace pyext::probe {
namespace {

// Top of this thread's chain of Entry objects; only_own_frames also uses its address as the stack
// boundary of the walk.
thread_local const Entry* t_innermost = nullptr;
// Nesting depth of Pause objects; the probe holds off while it is above zero.
thread_local int t_paused = 0;
thread_local unsigned long t_count = 0;
// Zero keeps the probe off; set once by Start from the environment.
unsigned long g_every = 0;
unsigned long g_throws = 0;
// Standard error until Start opens the log file.
int g_log = 2;

void write_line(const char* text) {
  const std::size_t size = std::strlen(text);
  if (write(g_log, text, size) < 0) return;
}

// Names the shared object holding this code, so each report says which module the probe ran in.
const char* module_file() {
  Dl_info info;
  return dladdr(reinterpret_cast<void*>(&write_line), &info) && info.dli_fname ? info.dli_fname
                                                                               : "?";
}

// Installed as the terminate handler: writes the pid, the module and up to 64 frames, then aborts.
[[noreturn]] void on_terminate() {
  char line[512];
  std::snprintf(line, sizeof line, "unwind probe: std::terminate in pid %d (%s)\n", getpid(),
                module_file());
  write_line(line);
  void* frames[64];
  backtrace_symbols_fd(frames, backtrace(frames, 64), g_log);
  std::abort();
}

void report() {
  char line[512];
  std::snprintf(line, sizeof line, "unwind probe: pid %d %s: %lu throws\n", getpid(), module_file(),
                g_throws);
  write_line(line);
}

// Runs at the module's static initialisation: with QUORLITH_UNWIND_PROBE=10, g_every is 10; unset,
// non-numeric or zero leaves it 0 and installs nothing.
struct Start {
  Start() {
    const char* every = std::getenv("QUORLITH_UNWIND_PROBE");
    if (every == nullptr || (g_every = std::strtoul(every, nullptr, 10)) == 0) return;
    if (const char* path = std::getenv("QUORLITH_UNWIND_PROBE_LOG")) {
      const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) g_log = fd;
    }
    std::set_terminate(on_terminate);
    std::atexit(report);
  }
} g_start;

// Walks the frames from here out to the innermost entry wrapper: whether
// every one of them after the unwinder's own is this module's.
struct Walk {
  std::uintptr_t entry;
  const void* base;
  bool started = false;
  bool ours = true;
  bool reached = false;
};

// Frames come innermost first; the code takes the stack as growing down, so a CFA above the
// Entry's address lies beyond the wrapper. Leading frames of other objects (the unwinder's) are
// skipped; ip - 1 looks up the call, not the return address.
_Unwind_Reason_Code visit(_Unwind_Context* context, void* arg) {
  auto& walk = *static_cast<Walk*>(arg);
  if (_Unwind_GetCFA(context) > walk.entry) {
    walk.reached = true;
    return _URC_END_OF_STACK;
  }
  Dl_info info;
  const auto ip = _Unwind_GetIP(context);
  const bool mine =
      ip != 0 && dladdr(reinterpret_cast<void*>(ip - 1), &info) && info.dli_fbase == walk.base;
  if (!mine && walk.started) {
    walk.ours = false;
    return _URC_END_OF_STACK;
  }
  walk.started = walk.started || mine;
  return _URC_NO_REASON;
}

bool only_own_frames() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&visit), &info)) return false;
  Walk walk{reinterpret_cast<std::uintptr_t>(t_innermost), info.dli_fbase};
  _Unwind_Backtrace(visit, &walk);
  return walk.started && walk.ours && walk.reached;
}

}  // namespace

// The destructor restores outer_, so Entries must end in reverse order of construction.
Entry::Entry() noexcept : outer_(t_innermost) { t_innermost = this; }
Entry::~Entry() { t_innermost = outer_; }

Pause::Pause() noexcept { ++t_paused; }
Pause::~Pause() { --t_paused; }

// Throwing while an exception is already in flight would end in std::terminate.
void released() {
  if (g_every == 0 || quorlith_unwind_probe_off != 0 || t_paused > 0 || t_innermost == nullptr ||
      std::uncaught_exceptions() > 0) {
    return;
  }
  // When the walk fails the count is not reset, so each later eligible release walks again.
  if (++t_count < g_every || !only_own_frames()) return;
  t_count = 0;
  ++g_throws;
  throw Unwind();
}

}  // namespace pyext::probe
