// The unwind probe, a development build only (CMake option
// QUORLITH_UNWIND_PROBE, never on in a build that is shipped): let_go throws
// a test exception after every Nth reference it lets go (N from the
// environment variable QUORLITH_UNWIND_PROBE), as a forced unwind started by
// a finaliser would leave it, and the entry wrapper (entry.hpp) turns it into
// an error. A noexcept frame between the release and the wrapper ends the
// process in std::terminate, which the probe reports with a backtrace to the
// file QUORLITH_UNWIND_PROBE_LOG (else standard error). A test runner may
// hold it off between tests through the module's symbol
// `quorlith_unwind_probe_off`.
//
// It throws only where the unwind is one that can happen: no C++ exception
// is in flight (a finaliser cannot start one then: see let_go), and every
// frame from the release up to the innermost entry wrapper is this module's
// own (a runtime frame in between means the release runs inside a callback
// the runtime made, where a forced unwind goes on into the runtime).
#pragma once

#ifdef PYEXT_UNWIND_PROBE

#include <exception>

namespace pyext::probe {

struct Unwind : std::exception {
  const char* what() const noexcept override { return "unwind probe"; }
};

// Marks the innermost entry wrapper of this thread while it runs.
class Entry {
 public:
  Entry() noexcept;
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

 private:
  const Entry* outer_;
};

// Holds the probe off (a module's start-up: its failure would leave nothing
// to probe).
class Pause {
 public:
  Pause() noexcept;
  ~Pause();
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;
};

}  // namespace pyext::probe

#define PYEXT_PROBE_ENTRY ::pyext::probe::Entry probe_entry_
#define PYEXT_PROBE_PAUSE ::pyext::probe::Pause probe_pause_
#else
#define PYEXT_PROBE_ENTRY
#define PYEXT_PROBE_PAUSE
#endif
