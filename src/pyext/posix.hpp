// Guards for what a frame changes outside the runtime: a descriptor it opens
// and the thread's signal mask. Neither calls the runtime, so neither can be
// part of an exit-time unwind's path.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pyext {

// An open descriptor, closed on every way out of its scope unless released.
// Closing keeps errno, which the error made afterwards may still need.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ < 0) return;
    const int saved = errno;
    close(fd_);
    errno = saved;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const noexcept { return fd_; }
  // Keeps the descriptor open: it is the caller's now.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Sets this thread's signal mask and puts back the one it replaced on every
// way out of its scope. `restored()` is that mask, to be adjusted before the
// scope ends (say, to let through signals whose handlers are now in place).
class SignalMask {
 public:
  explicit SignalMask(const sigset_t& mask) noexcept {
    pthread_sigmask(SIG_SETMASK, &mask, &before_);
  }
  ~SignalMask() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  SignalMask(const SignalMask&) = delete;
  SignalMask& operator=(const SignalMask&) = delete;

  sigset_t& restored() noexcept { return before_; }

 private:
  sigset_t before_;
};

}  // namespace pyext
