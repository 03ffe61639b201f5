#include "sync/close_signal.h"

namespace velmo::sync {

bool CloseSignal::TryFire() {
  std::unique_lock lock(mu_);
  if (fired_.load(std::memory_order_relaxed)) return false;
  fired_.store(true, std::memory_order_release);
  // Lock order: signal, then the waiter's queue. Locking the waiter's mutex
  // before notifying closes the gap between its predicate check and its sleep.
  for (Waker* w = wakers_; w != nullptr; w = w->next) {
    { std::lock_guard inner(*w->mu); }
    w->cv->notify_all();
  }
  lock.unlock();
  cv_.notify_all();
  return true;
}

void CloseSignal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return Fired(); });
}

bool CloseSignal::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return Fired(); });
}

void CloseSignal::Register(Waker* w) const {
  std::lock_guard lock(mu_);
  w->prev = nullptr;
  w->next = wakers_;
  if (wakers_ != nullptr) wakers_->prev = w;
  wakers_ = w;
}

void CloseSignal::Unregister(Waker* w) const {
  std::lock_guard lock(mu_);
  if (w->prev != nullptr) {
    w->prev->next = w->next;
  } else if (wakers_ == w) {
    wakers_ = w->next;
  }
  if (w->next != nullptr) w->next->prev = w->prev;
  w->next = w->prev = nullptr;
}

}  // namespace velmo::sync
