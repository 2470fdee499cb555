// The state lock discipline: one acquisition per transition, and Python objects that a transition
// drops are released only after the lock is let go (a decref can run arbitrary code, which could
// come back for the same lock).
#pragma once

#include "py/compat.h"
#include "py/lock_rank.h"

#include <cassert>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace kestrun::py {

namespace detail {
// How many state locks this thread holds; owning references check it when they drop an object.
inline thread_local int locks_held = 0;
}  // namespace detail

inline bool holds_state_lock() { return detail::locks_held != 0; }

// A plain mutex with a rank (py/lock_rank.h). When contended, the waiting thread detaches from the
// interpreter: a holder may be allocating (which can run the cyclic GC and finalizers that switch
// threads), and a waiter that kept the GIL would then deadlock with it.
class StateLock {
 public:
  constexpr StateLock() noexcept = default;
  constexpr explicit StateLock(LockRank rank) noexcept : rank_(rank) {}

  void lock() { lock(Nesting::kOrdered); }
  void lock([[maybe_unused]] Nesting nesting) {
#if KESTRUN_CHECK_LOCK_RANKS
    lock_rank::acquiring(this, rank_, nesting);
#endif
    if (!mutex_.try_lock()) {
      PyThreadState* ts = PyEval_SaveThread();
      mutex_.lock();
      PyEval_RestoreThread(ts);
    }
    ++detail::locks_held;
  }
  void unlock() {
    --detail::locks_held;
    mutex_.unlock();
#if KESTRUN_CHECK_LOCK_RANKS
    lock_rank::released(this);
#endif
  }
  // Never waits; only for a thread that holds no state lock (a std::mutex may not be try-locked
  // by its owner).
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
#if KESTRUN_CHECK_LOCK_RANKS
    lock_rank::acquiring(this, rank_, Nesting::kOrdered);
#endif
    ++detail::locks_held;
    return true;
  }

 private:
  std::mutex mutex_;
  LockRank rank_ = LockRank::kState;
};

// An owning reference that must not be dropped under a state lock: move it into a Released.
class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* obj) { return PyRef(obj); }
  static PyRef borrow(PyObject* obj) { return PyRef(Py_XNewRef(obj)); }
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    assert(obj_ == nullptr && "assigning over a live reference: move it into a Released first");
    obj_ = std::exchange(other.obj_, nullptr);
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() {
    assert((obj_ == nullptr || !holds_state_lock()) && "Python object released under a state lock");
    Py_XDECREF(obj_);
  }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // Hands the reference to the caller (a "take").
  PyObject* release() { return std::exchange(obj_, nullptr); }
  // A new strong reference to the same object (the object stays stored).
  PyObject* new_ref() const { return Py_XNewRef(obj_); }

  int visit(visitproc visit_fn, void* arg) const { return obj_ ? visit_fn(obj_, arg) : 0; }

 private:
  explicit PyRef(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

// Collects references a transition removed; releases them when it goes out of scope.
class Released {
 public:
  Released() = default;
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() {
    assert(!holds_state_lock());
    for (PyObject* obj : objects_) Py_DECREF(obj);
  }
  void add(PyRef&& ref) {
    if (PyObject* obj = ref.release()) objects_.push_back(obj);
  }
  void add_owned(PyObject* obj) {
    if (obj != nullptr) objects_.push_back(obj);
  }

 private:
  std::vector<PyObject*> objects_;
};

// One transition: holds the lock for its lifetime, and releases dropped objects after unlocking
// (members are destroyed in reverse order: the guard first, then the released objects).
// `nesting`: kUnreachable for tp_clear and dealloc, whose object the collector may reach under any
// other lock of this thread and no other thread can reach at all.
class Transition {
 public:
  explicit Transition(StateLock& lock, Nesting nesting = Nesting::kOrdered) : guard_(lock, nesting) {}
  void drop(PyRef&& ref) { released_.add(std::move(ref)); }
  void drop_owned(PyObject* obj) { released_.add_owned(obj); }

 private:
  struct Guard {
    Guard(StateLock& l, Nesting nesting) : lock(l) { lock.lock(nesting); }
    ~Guard() { lock.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    StateLock& lock;
  };
  Released released_;
  Guard guard_;
};

// Two objects of one class: lower address first; an object with itself takes its lock once.
class PairGuard {
 public:
  PairGuard(StateLock& a, StateLock& b) : first_(&a < &b ? &a : &b), second_(&a < &b ? &b : &a) {
    first_->lock();
    if (second_ != first_) second_->lock(Nesting::kPairSecond);
  }
  ~PairGuard() {
    if (second_ != first_) second_->unlock();
    first_->unlock();
  }
  PairGuard(const PairGuard&) = delete;
  PairGuard& operator=(const PairGuard&) = delete;

 private:
  StateLock* first_;
  StateLock* second_;
};

}  // namespace kestrun::py
