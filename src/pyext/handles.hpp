// A growable array of owning handles, or of records that hold some, in place
// of a standard container: a standard container's destructor and its
// clear() are noexcept, and a forced unwind started by a finaliser that
// letting an element go runs would end the process there (ref.hpp). Here
// nothing that lets an element go is noexcept, and growing never throws: it
// fails with MemoryError set.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "ref.hpp"

namespace pyext {

// An item that may move in memory as its bytes do (nothing points into it,
// and it points into nothing of its own): plain data, or a record that says
// so of itself, such as a handle (ref.hpp). Growing moves those at once.
template <class T>
concept Relocatable = std::is_trivially_copyable_v<T> || requires { typename T::relocatable; };

template <class T>
class Handles {
  static_assert(noexcept(::new (static_cast<void*>(nullptr)) T(std::declval<T&&>())),
                "growing moves the items");
  static_assert(alignof(T) <= alignof(std::max_align_t));

 public:
  Handles() noexcept = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() noexcept(false) {
    // The storage is freed however letting the items go ends.
    struct Storage {
      T* items;
      ~Storage() { std::free(items); }
    } storage{items_};
    clear();
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](std::size_t i) noexcept { return items_[i]; }
  const T& operator[](std::size_t i) const noexcept { return items_[i]; }
  T& back() noexcept { return items_[size_ - 1]; }
  T* begin() noexcept { return items_; }
  T* end() noexcept { return items_ + size_; }
  const T* begin() const noexcept { return items_; }
  const T* end() const noexcept { return items_ + size_; }

  // Room for `n` items in all; false with MemoryError set when there is none.
  bool reserve(std::size_t n) {
    if (n <= room_) return true;
    std::size_t room = room_ < 4 ? 4 : room_;
    while (room < n && room <= kMaxRoom / 2) room *= 2;
    if (room < n) room = n;
    if constexpr (Relocatable<T>) {
      void* grown =
          n <= kMaxRoom ? std::realloc(static_cast<void*>(items_), room * sizeof(T)) : nullptr;
      if (grown == nullptr) {
        PyErr_NoMemory();
        return false;
      }
      items_ = static_cast<T*>(grown);
      room_ = room;
      return true;
    }
    T* grown = n <= kMaxRoom ? static_cast<T*>(std::malloc(room * sizeof(T))) : nullptr;
    if (grown == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    for (std::size_t i = 0; i < size_; ++i) {
      ::new (static_cast<void*>(grown + i)) T(std::move(items_[i]));
      items_[i].~T();  // moved from: lets nothing go
    }
    std::free(items_);
    items_ = grown;
    room_ = room;
    return true;
  }

  // Appends `item`, moved from; false with MemoryError set (`item` left
  // as it was) when there is no room.
  [[gnu::always_inline]] bool push(T&& item) {
    if (size_ == room_) [[unlikely]] {
      if (!reserve(size_ + 1)) return false;
    }
    ::new (static_cast<void*>(items_ + size_)) T(std::move(item));
    ++size_;
    return true;
  }
  // Appends a copy of `item`.
  bool push(const T& item) {
    T copy(item);
    return push(std::move(copy));
  }

  // Appends empty items until there are `n` (none when there are as many);
  // false with MemoryError set when there is no room.
  bool grow_to(std::size_t n) {
    if (!reserve(n)) return false;
    for (; size_ < n; ++size_) ::new (static_cast<void*>(items_ + size_)) T();
    return true;
  }

  // Lets the items from `n` on go, last first, each moved out of its place
  // before it goes. Should one release end the thread, the rest go as the
  // unwind passes through.
  void shrink_to(std::size_t n) {
    struct Rest {
      T* items;
      std::size_t& size;
      std::size_t n;
      ~Rest() noexcept(false) {
        while (size > n) items[--size].~T();
      }
    } rest{items_, size_, n};
    while (size_ > n) {
      [[maybe_unused]] T gone(std::move(items_[size_ - 1]));
      items_[--size_].~T();
    }
  }

  // Ends the items from `n` on, each of which holds nothing any longer (its
  // references moved or handed over): nothing is let go.
  void forget_from(std::size_t n) noexcept {
    if constexpr (Relocatable<T>) {
      size_ = n;  // nothing to end: moved from, it holds nothing
    } else {
      while (size_ > n) items_[--size_].~T();
    }
  }

  // Lets every item go, first to last, each moved out of its place before
  // it goes. Should one release end the thread, the rest go as the unwind
  // passes through (which leaves them to a thread being ended).
  void clear() {
    struct Rest {
      T* items;
      std::size_t& size;
      ~Rest() noexcept(false) {
        for (std::size_t i = 0; i < size; ++i) items[i].~T();
        size = 0;
      }
    } rest{items_, size_};
    for (std::size_t i = 0; i < size_; ++i) {
      [[maybe_unused]] T gone(std::move(items_[i]));
    }
  }

 private:
  static constexpr std::size_t kMaxRoom = PY_SSIZE_T_MAX / sizeof(T);

  T* items_ = nullptr;
  std::size_t size_ = 0;
  std::size_t room_ = 0;
};

}  // namespace pyext
