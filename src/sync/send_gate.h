// The writing end of a channel fed by a BoundedQueue, for producers that may
// write their items themselves instead of waking the channel's writer: at a
// ping's pace every hand-off through the queue cost a sleeping thread's
// wake-up, one of the largest parts of the round trip the tunnel adds.
//
//   producer ──TrySend──┬─ gate free, queue empty, open ─► write (on the producer's thread)
//                       └─ otherwise: false ─► queue ──► writer: Pump ─► write (gate held)
//
// Whoever writes holds the gate, and the writer takes items from the queue
// only while holding it: a producer that finds the gate free and the queue
// empty knows that every item queued before was written already, so nothing
// it writes overtakes one. The queue keeps its bound: a producer that cannot
// write at once queues, and waits for room, as before.
#pragma once

#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "sync/bounded_queue.h"
#include "sync/close_signal.h"
#include "sync/short_lock.h"

namespace velmo::sync {

template <class T>
class SendGate {
 public:
  // Writes the items in order and takes them over (written or lost); false
  // when the channel failed. Runs with the gate held, on either side.
  using Writer = std::function<bool(std::span<T>)>;

  SendGate() = default;
  SendGate(const SendGate&) = delete;
  SendGate& operator=(const SendGate&) = delete;

  // Fires on the first failed write, the writer's or a producer's: the
  // writer's Pump then ends as on a failure of its own.
  CloseSignal Failed;

  // By the channel's writer before its first Pump.
  void Open(Writer w) {
    std::lock_guard lock(mu_);
    write_ = std::move(w);
  }
  // By the writer as it ends: once this returns, no producer writes.
  void Shut() {
    std::lock_guard lock(mu_);
    write_ = nullptr;
  }

  // A producer's items, written here and now when nothing is being written,
  // nothing is queued and the channel is open. false (items untouched) when
  // they must go through the queue.
  bool TrySend(const BoundedQueue<T>& q, std::span<T> items) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || !write_ || q.size() != 0) return false;
    writeHeld(items);
    return true;
  }

  // The writer: waits for an item (or for sig or Failed), then takes up to
  // max queued items into batch and writes them with the gate held. false
  // once the queue is empty and sig fired, or a write failed.
  bool Pump(BoundedQueue<T>& q, std::vector<T>& batch, size_t max, const CloseSignal& sig) {
    if (Failed.Fired() || !q.WaitNonEmpty({&sig, &Failed})) return false;
    std::lock_guard lock(mu_);
    if (!write_) return false;
    batch.clear();
    q.DrainTo(batch, max);
    return batch.empty() || writeHeld(batch);
  }

 private:
  bool writeHeld(std::span<T> items) {
    if (write_(items)) return true;
    write_ = nullptr;
    Failed.TryFire();
    return false;
  }

  ShortLock mu_;
  Writer write_;  // guarded by mu_; empty while no writer runs
};

}  // namespace velmo::sync
