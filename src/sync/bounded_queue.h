// A bounded multi-producer queue whose blocking calls also return when a
// given close signal fires: "wait for room or for the close signal".
//
// Hand-off costs no system call while the other side is busy: the condition
// variables are only notified when somebody sleeps on them.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

#include "sync/close_signal.h"

namespace velmo::sync {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : ring_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t capacity() const { return ring_.size(); }
  size_t size() const {
    std::lock_guard lock(mu_);
    return count_;
  }

  // Waits for room or for one of the signals; false (item not queued) when a
  // signal fired first.
  bool Send(T item, std::initializer_list<const CloseSignal*> signals) {
    std::unique_lock lock(mu_);
    if (count_ == ring_.size()) {
      if (anyFired(signals)) return false;
      if (!waitLocked(lock, signals, notFull_, sendersWaiting_, [&] { return count_ < ring_.size(); })) return false;
    }
    pushLocked(std::move(item));
    return true;
  }
  bool Send(T item, const CloseSignal& sig) { return Send(std::move(item), {&sig}); }

  // Queues the item only if there is room now.
  bool TryOffer(T item) {
    std::unique_lock lock(mu_);
    if (count_ == ring_.size()) return false;
    pushLocked(std::move(item));
    return true;
  }

  // Waits for an item or for one of the signals; nothing when a signal fired
  // while the queue was empty.
  std::optional<T> Receive(std::initializer_list<const CloseSignal*> signals) {
    std::unique_lock lock(mu_);
    if (count_ == 0) {
      if (anyFired(signals)) return std::nullopt;
      if (!waitLocked(lock, signals, notEmpty_, receiversWaiting_, [&] { return count_ > 0; })) return std::nullopt;
    }
    return popLocked();
  }
  std::optional<T> Receive(const CloseSignal& sig) { return Receive({&sig}); }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (count_ == 0) return std::nullopt;
    return popLocked();
  }

  // Moves up to max queued items into out without waiting; returns how many.
  size_t DrainTo(std::vector<T>& out, size_t max) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    while (count_ > 0 && n < max) {
      out.push_back(popLockedNoNotify());
      ++n;
    }
    if (n > 0 && sendersWaiting_ > 0) notFull_.notify_all();
    return n;
  }

 private:
  static bool anyFired(std::initializer_list<const CloseSignal*> signals) {
    for (const CloseSignal* s : signals)
      if (s->Fired()) return true;
    return false;
  }

  // Sleeps until ready() or a signal fires; true when ready.
  template <class Ready>
  bool waitLocked(std::unique_lock<std::mutex>& lock, std::initializer_list<const CloseSignal*> signals,
                  std::condition_variable& cv, int& waiting, Ready ready) {
    constexpr size_t kMaxSignals = 4;
    std::array<CloseSignal::Waker, kMaxSignals> wakers;
    size_t n = 0;
    // Registration takes the signal's mutex, which must come before ours.
    lock.unlock();
    for (const CloseSignal* s : signals) {
      if (n == kMaxSignals) break;
      wakers[n].mu = &mu_;
      wakers[n].cv = &cv;
      s->Register(&wakers[n]);
      ++n;
    }
    lock.lock();
    ++waiting;
    cv.wait(lock, [&] { return ready() || anyFired(signals); });
    --waiting;
    bool ok = ready();
    lock.unlock();
    size_t i = 0;
    for (const CloseSignal* s : signals) {
      if (i == n) break;
      s->Unregister(&wakers[i++]);
    }
    lock.lock();
    // The state may have changed while unlocked; re-check for the caller.
    if (ok && !ready()) {
      if (anyFired(signals)) return false;
      return waitLocked(lock, signals, cv, waiting, ready);
    }
    return ok || ready();
  }

  void pushLocked(T item) {
    ring_[(head_ + count_) % ring_.size()] = std::move(item);
    ++count_;
    if (receiversWaiting_ > 0) notEmpty_.notify_one();
  }
  T popLockedNoNotify() {
    T item = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return item;
  }
  T popLocked() {
    T item = popLockedNoNotify();
    if (sendersWaiting_ > 0) notFull_.notify_one();
    return item;
  }

  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::vector<T> ring_;  // guarded by mu_, as are the fields below
  size_t head_ = 0;
  size_t count_ = 0;
  int sendersWaiting_ = 0;
  int receiversWaiting_ = 0;
};

}  // namespace velmo::sync
