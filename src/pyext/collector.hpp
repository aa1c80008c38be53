// Holding the cycle collector off while native code makes many objects.
#pragma once

#include <Python.h>

#include "runtime.hpp"

namespace pyext {

// Holds the cycle collector off while native code makes objects and runs no
// caller code: caller code must always find the collector as the caller left
// it, so end the pause (resume) before any step that may run some. The
// objects made meanwhile still count towards the next collection, which then
// comes once afterwards instead of many times during a read or a walk (they
// form no cycles, so nothing waits longer to be freed).
class CollectorPause {
 public:
  explicit CollectorPause(bool active = true)
      : was_enabled_(active && PyGC_Disable() != 0), held_(active) {}
  ~CollectorPause() {
    if (!rt::thread_cut_off()) resume();
  }
  // Starts the pause, or keeps it on; the collector is afterwards left as it
  // was when the pause started.
  void hold() {
    if (!held_) was_enabled_ = PyGC_Disable() != 0;
    held_ = true;
  }
  // Ends the pause early, before caller code may run.
  void resume() {
    if (was_enabled_) PyGC_Enable();
    was_enabled_ = false;
    held_ = false;
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
  bool held_;
};

}  // namespace pyext
