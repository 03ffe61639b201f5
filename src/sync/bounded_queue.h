// A bounded multi-producer queue whose blocking calls also return when a
// given close signal fires: "wait for room or for the close signal".
//
// Hand-off costs no system call while the other side is busy: the condition
// variables are only notified when somebody sleeps on them, and only after
// the lock is released, so the woken thread does not run into the lock the
// notifier still holds. The batch forms (SendMany, ReceiveMany, DrainTo) take
// the lock and notify once per batch: at 60,000 packets a second, a wake-up
// per packet was the largest single cost of the data path's threads. A
// receiver that finds the queue empty watches it for a few microseconds
// before it sleeps: under load the next batch comes sooner than a sleep and
// a wake-up take (both sides then make no system call at all).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sync/close_signal.h"
#include "sync/short_lock.h"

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
    Notify n;
    {
      std::unique_lock lock(mu_);
      if (count_ == ring_.size()) {
        if (anyFired(signals)) return false;
        if (!waitLocked(lock, signals, notFull_, sendersWaiting_, [&] { return count_ < ring_.size(); })) return false;
      }
      pushLocked(std::move(item), n);
    }
    n.Run(*this);
    return true;
  }
  bool Send(T item, const CloseSignal& sig) { return Send(std::move(item), {&sig}); }

  // Queues the items in order, waiting for room as Send does; returns how
  // many were queued before a signal fired (all of them otherwise).
  size_t SendMany(std::span<T> items, std::initializer_list<const CloseSignal*> signals) {
    size_t done = 0;
    while (done < items.size()) {
      Notify n;
      {
        std::unique_lock lock(mu_);
        if (count_ == ring_.size()) {
          if (anyFired(signals)) return done;
          if (!waitLocked(lock, signals, notFull_, sendersWaiting_, [&] { return count_ < ring_.size(); })) return done;
        }
        while (done < items.size() && count_ < ring_.size()) pushLocked(std::move(items[done++]), n);
      }
      n.Run(*this);
    }
    return done;
  }

  // Queues the item only if there is room now.
  bool TryOffer(T item) {
    Notify n;
    {
      std::unique_lock lock(mu_);
      if (count_ == ring_.size()) return false;
      pushLocked(std::move(item), n);
    }
    n.Run(*this);
    return true;
  }

  // Waits for an item or for one of the signals; nothing when a signal fired
  // while the queue was empty.
  std::optional<T> Receive(std::initializer_list<const CloseSignal*> signals) {
    Notify n;
    std::optional<T> item;
    {
      std::unique_lock lock(mu_);
      if (count_ == 0) {
        if (anyFired(signals)) return std::nullopt;
        spinWhileEmpty(lock, signals);
        if (count_ == 0 && !waitLocked(lock, signals, notEmpty_, receiversWaiting_, [&] { return count_ > 0; }))
          return std::nullopt;
      }
      item = popLocked(n);
    }
    n.Run(*this);
    return item;
  }
  std::optional<T> Receive(const CloseSignal& sig) { return Receive({&sig}); }

  // Waits as Receive does, then moves up to max queued items into out in
  // one go; returns how many (0 when a signal fired while the queue was empty).
  size_t ReceiveMany(std::vector<T>& out, size_t max, std::initializer_list<const CloseSignal*> signals) {
    Notify n;
    size_t got = 0;
    {
      std::unique_lock lock(mu_);
      if (count_ == 0) {
        if (anyFired(signals)) return 0;
        spinWhileEmpty(lock, signals);
        if (count_ == 0 && !waitLocked(lock, signals, notEmpty_, receiversWaiting_, [&] { return count_ > 0; }))
          return 0;
      }
      while (count_ > 0 && got < max) {
        out.push_back(popLocked(n));
        ++got;
      }
    }
    n.Run(*this);
    return got;
  }
  size_t ReceiveMany(std::vector<T>& out, size_t max, const CloseSignal& sig) { return ReceiveMany(out, max, {&sig}); }

  // Waits as Receive does but takes nothing: true once an item is queued,
  // false when a signal fired while the queue was empty. For a writer that
  // takes its batch under a lock of its own (sync/send_gate.h).
  bool WaitNonEmpty(std::initializer_list<const CloseSignal*> signals) {
    std::unique_lock lock(mu_);
    if (count_ > 0) return true;
    if (anyFired(signals)) return false;
    spinWhileEmpty(lock, signals);
    return count_ > 0 || waitLocked(lock, signals, notEmpty_, receiversWaiting_, [&] { return count_ > 0; });
  }

  std::optional<T> TryReceive() {
    Notify n;
    std::optional<T> item;
    {
      std::lock_guard lock(mu_);
      if (count_ == 0) return std::nullopt;
      item = popLocked(n);
    }
    n.Run(*this);
    return item;
  }

  // Moves up to max queued items into out without waiting; returns how many.
  size_t DrainTo(std::vector<T>& out, size_t max) {
    Notify n;
    size_t got = 0;
    {
      std::lock_guard lock(mu_);
      while (count_ > 0 && got < max) {
        out.push_back(popLocked(n));
        ++got;
      }
    }
    n.Run(*this);
    return got;
  }

 private:
  // Whom to wake once the lock is released.
  struct Notify {
    int items = 0;  // pushed while a receiver slept
    bool senders = false;
    void Run(BoundedQueue& q) const {
      if (items == 1) q.notEmpty_.notify_one();
      if (items > 1) q.notEmpty_.notify_all();
      if (senders) q.notFull_.notify_all();
    }
  };

  // About 5 µs (a pause took 24 ns on the lab's machine): several batches
  // of a bulk transfer arrive within it; a ping's next packet does not, and
  // costs the spin once.
  static constexpr int kSpins = 200;

  // Watches the queue with the lock released; returns with it held.
  void spinWhileEmpty(std::unique_lock<std::mutex>& lock, std::initializer_list<const CloseSignal*> signals) {
    lock.unlock();
    for (int i = 0; i < kSpins && size_.load(std::memory_order_relaxed) == 0 && !anyFired(signals); ++i) CpuRelax();
    lock.lock();
  }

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

  void pushLocked(T item, Notify& n) {
    ring_[(head_ + count_) % ring_.size()] = std::move(item);
    ++count_;
    size_.store(count_, std::memory_order_relaxed);
    if (receiversWaiting_ > 0) ++n.items;
  }
  T popLocked(Notify& n) {
    T item = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    size_.store(count_, std::memory_order_relaxed);
    if (sendersWaiting_ > 0) n.senders = true;
    return item;
  }

  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::vector<T> ring_;  // guarded by mu_, as are the fields below
  size_t head_ = 0;
  size_t count_ = 0;
  std::atomic<size_t> size_{0};  // count_, for watching without the lock
  int sendersWaiting_ = 0;
  int receiversWaiting_ = 0;
};

}  // namespace velmo::sync
