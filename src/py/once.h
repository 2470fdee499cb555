// Process-wide set-up, one way for all of it: type objects, exception classes and interned words
// are each created once per process, on first use, by whichever thread gets there first.
//
// The value is read through an atomic pointer without a lock; creation runs under the creation
// lock, a state lock that detaches from the interpreter while it waits, so a thread waiting for
// another thread's creation never holds the interpreter against it. What is created lives for the
// rest of the process (the module cannot be loaded into a second interpreter).
#pragma once

#include "py/compat.h"
#include "py/lock.h"

#include <atomic>
#include <mutex>

namespace kestrun::py {

// Serialises every one-time creation across threads.
StateLock& creation_lock();

template <typename T>
class ProcessOnce {
 public:
  // The value, creating it with `make()` on first use. `make` runs under the creation lock and
  // returns the new value, or nullptr with an exception set (the next call tries again). Whatever
  // `make` needs that is itself created once (a base class) is fetched before calling get(): the
  // creation lock is not re-entrant.
  template <typename Make>
  T* get(Make&& make) {
    if (T* v = value_.load(std::memory_order_acquire)) [[likely]]
      return v;
    std::lock_guard<StateLock> guard(creation_lock());
    if (T* v = value_.load(std::memory_order_acquire)) return v;
    T* created = make();
    if (created != nullptr) value_.store(created, std::memory_order_release);
    return created;
  }
  // The value if it was created, else nullptr (no exception).
  T* peek() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> value_{nullptr};
};

}  // namespace kestrun::py
