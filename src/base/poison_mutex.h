// A value behind a mutex that remembers failures: if an exception escapes while the lock is
// held, the value may be half-updated, so the mutex is marked poisoned and every later locker
// fails loudly instead of working on broken state.
#pragma once

#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace mirvel {

class PoisonedLock : public std::logic_error {
 public:
  PoisonedLock() : std::logic_error("lock poisoned: a thread failed while holding it") {}
};

template <class T>
class PoisonMutex {
 public:
  template <class... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), uncaught_(o.uncaught_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!owner_) return;
      // Unwinding through here: the protected value may be inconsistent.
      if (std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
      owner_->mu_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner) : owner_(owner), uncaught_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    int uncaught_;
  };

  // Throws PoisonedLock when an earlier holder failed.
  Guard lock() {
    mu_.lock();
    if (poisoned_) {
      mu_.unlock();
      throw PoisonedLock();
    }
    return Guard(this);
  }

  bool is_poisoned() const {
    std::lock_guard g(mu_);
    return poisoned_;
  }

 private:
  mutable std::mutex mu_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace mirvel
