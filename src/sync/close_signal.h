// A close signal fires once; every waiter, present or future, sees it.
//
// Besides plain waiting, a signal wakes the bounded queues that wait on it
// (BoundedQueue registers a Waker for the length of one blocking wait), so a
// task can wait for "a record or the close signal" in one call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace velmo::sync {

class CloseSignal {
 public:
  // Something to notify when the signal fires: a mutex/condition pair that a
  // blocked waiter sleeps on. Registered and removed by the waiter itself.
  struct Waker {
    std::mutex* mu = nullptr;
    std::condition_variable* cv = nullptr;
    Waker* next = nullptr;
    Waker* prev = nullptr;
  };

  CloseSignal() = default;
  CloseSignal(const CloseSignal&) = delete;
  CloseSignal& operator=(const CloseSignal&) = delete;

  bool Fired() const { return fired_.load(std::memory_order_acquire); }

  // Fires the signal. Firing twice is a broken invariant (the tunnel's Close
  // contains it); use TryFire where a repeat is expected.
  void Fire() {
    if (!TryFire()) throw std::logic_error("close of closed channel");
  }
  // Fires the signal if it has not fired; true when this call fired it.
  bool TryFire();

  // Blocks until the signal fires.
  void Wait() const;
  // Blocks until the signal fires or the time passes; true when it fired.
  bool WaitFor(std::chrono::nanoseconds d) const;
  template <class Clock, class Dur>
  bool WaitUntil(std::chrono::time_point<Clock, Dur> t) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, t, [&] { return Fired(); });
  }

  // Waiter registration (used by BoundedQueue). After Register returns, a
  // Fire either has been seen through Fired() or will notify w.
  void Register(Waker* w) const;
  void Unregister(Waker* w) const;

 private:
  std::atomic<bool> fired_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable Waker* wakers_ = nullptr;  // guarded by mu_
};

}  // namespace velmo::sync
