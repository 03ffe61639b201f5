#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sync/bounded_queue.h"
#include "sync/close_signal.h"
#include "sync/once_guard.h"
#include "sync/send_gate.h"

using namespace std::chrono_literals;
using velmo::sync::BoundedQueue;
using velmo::sync::CloseSignal;
using velmo::sync::OnceGuard;
using velmo::sync::SendGate;

TEST(CloseSignal, FiresOnceAndWakesEveryWaiter) {
  CloseSignal sig;
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i)
    waiters.emplace_back([&] {
      sig.Wait();
      woke++;
    });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(sig.TryFire());
  EXPECT_FALSE(sig.TryFire());
  EXPECT_THROW(sig.Fire(), std::logic_error);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 8);
  EXPECT_TRUE(sig.WaitFor(0ms));
}

TEST(BoundedQueue, ReceiveWakesOnItemOrSignal) {
  BoundedQueue<int> q(2);
  CloseSignal a, b;
  std::thread consumer([&] {
    auto v = q.Receive({&a, &b});
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 7);
    EXPECT_FALSE(q.Receive({&a, &b}).has_value());  // b fires while empty
  });
  std::this_thread::sleep_for(10ms);
  // Signal a is not fired in this test, so the first Receive ends through the item and the second
  // through b.
  ASSERT_TRUE(q.Send(7, a));
  std::this_thread::sleep_for(10ms);
  b.Fire();
  consumer.join();
}

TEST(BoundedQueue, SendWaitsForRoomOrSignalAndOfferNeverWaits) {
  BoundedQueue<int> q(2);
  CloseSignal sig;
  EXPECT_TRUE(q.TryOffer(1));
  EXPECT_TRUE(q.TryOffer(2));
  EXPECT_FALSE(q.TryOffer(3));
  // The queue is full and nothing is taken out, so this Send can only end by the signal. The size
  // check below shows that 4 was not added.
  std::thread producer([&] { EXPECT_FALSE(q.Send(4, sig)); });
  std::this_thread::sleep_for(10ms);
  sig.Fire();
  producer.join();
  EXPECT_EQ(q.size(), 2u);
  std::thread producer2([&] { EXPECT_TRUE(q.Send(5, CloseSignal{})); });
  std::this_thread::sleep_for(10ms);
  // Taking 1 frees the slot that producer2 waits for, which leaves 2 and then 5.
  EXPECT_EQ(*q.TryReceive(), 1);
  producer2.join();
  std::vector<int> out;
  EXPECT_EQ(q.DrainTo(out, 10), 2u);
  EXPECT_EQ(out, (std::vector<int>{2, 5}));
}

TEST(BoundedQueue, ManyProducersOneConsumerKeepEveryItem) {
  BoundedQueue<int> q(64);
  CloseSignal never;
  constexpr int kPerProducer = 20000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&, p] {
      // The value carries its producer: 45000 / 20000 gives producer 2, item 5000. With only 64
      // slots for 80000 items, senders have to wait for room.
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Send(p * kPerProducer + i, never));
    });
  std::vector<int> last(4, -1);
  for (int n = 0; n < 4 * kPerProducer; ++n) {
    int v = *q.Receive(never);
    int p = v / kPerProducer;
    // Starting from -1 lets producer 0's first value, 0, pass. 80000 receives that rise strictly
    // within four ranges of 20000 leave no place for a lost or repeated item.
    EXPECT_GT(v, last[p]);  // per-producer order kept
    last[p] = v;
  }
  for (auto& t : producers) t.join();
}

TEST(OnceGuard, ConcurrentCallersWaitForTheFirstAndThrowCountsAsDone) {
  OnceGuard once;
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      once.Do([&] {
        runs++;
        // Holds the first run open long enough for the other callers to arrive during it.
        std::this_thread::sleep_for(30ms);
        finished = true;
      });
      EXPECT_TRUE(finished);  // nobody returns before the first run ends
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs, 1);

  OnceGuard throwing;
  // The exception reaches the caller, yet the guard counts as used, so the second function is not
  // run.
  EXPECT_THROW(throwing.Do([] { throw std::runtime_error("x"); }), std::runtime_error);
  bool ranAgain = false;
  throwing.Do([&] { ranAgain = true; });
  EXPECT_FALSE(ranAgain);
}

namespace {

// A channel's writing end for the gate tests: records what was written and on
// which thread; a write can be held (the writer busy) or made to fail.
struct Recorded {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> items;
  std::vector<std::thread::id> by;
  bool hold = false;
  bool inside = false;
  int failAt = -1;

  bool Write(std::span<int> batch) {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return !hold; });
    inside = false;
    bool ok = true;
    for (int v : batch) {
      if (v == failAt) ok = false;
      items.push_back(v);
      by.push_back(std::this_thread::get_id());
    }
    return ok;
  }
  void Hold(bool h) {
    std::lock_guard lock(mu);
    hold = h;
    cv.notify_all();
  }
  bool WaitInside() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return inside; });
  }
  std::vector<int> Items() {
    std::lock_guard lock(mu);
    return items;
  }
};

thread_local bool tProducer = false;

template <class Pred>
bool eventually(Pred pred) {
  auto end = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A producer as the pumps use the gate: itself when it may, else the queue.
// true when it wrote the item itself.
bool produce(SendGate<int>& g, BoundedQueue<int>& q, const CloseSignal& sig, int v) {
  if (g.TrySend(q, std::span<int>(&v, 1))) return true;
  EXPECT_TRUE(q.Send(v, sig));
  return false;
}

}  // namespace

// An idle writer's channel is written by the producer itself; a busy
// writer's, or one with items queued, is not, and what was queued first is
// written first.
TEST(SendGate, ProducerWritesOnlyAnIdleEmptyChannelAndNeverOvertakes) {
  SendGate<int> g;
  BoundedQueue<int> q(64);
  CloseSignal stop;
  Recorded out;
  std::vector<int> one = {0};

  // Not open yet (no writer): queue.
  EXPECT_FALSE(g.TrySend(q, one));
  g.Open([&](std::span<int> b) { return out.Write(b); });
  // Open, but an item is queued: the producer must not overtake it.
  ASSERT_TRUE(q.Send(1, stop));
  std::vector<int> two = {2};
  EXPECT_FALSE(g.TrySend(q, two));
  ASSERT_TRUE(q.Send(2, stop));

  std::vector<int> batch;
  std::thread writer([&] {
    while (g.Pump(q, batch, 16, stop)) {
    }
  });
  ASSERT_TRUE(eventually([&] { return out.Items().size() == 2; }));
  // Idle and empty: written on this thread, at once.
  std::vector<int> three = {3, 4};
  EXPECT_TRUE(g.TrySend(q, three));
  EXPECT_EQ(out.Items(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(out.by.back(), std::this_thread::get_id());

  // Busy writer: it holds the gate inside its write, so the producer queues.
  out.Hold(true);
  ASSERT_TRUE(q.Send(5, stop));
  ASSERT_TRUE(out.WaitInside());
  std::vector<int> six = {6};
  EXPECT_FALSE(g.TrySend(q, six));
  ASSERT_TRUE(q.Send(6, stop));
  out.Hold(false);
  ASSERT_TRUE(eventually([&] { return out.Items().size() == 6; }));
  EXPECT_EQ(out.Items(), (std::vector<int>{1, 2, 3, 4, 5, 6}));

  stop.Fire();
  writer.join();
  g.Shut();
  EXPECT_FALSE(g.TrySend(q, six)) << "no producer writes once the writer is gone";
  EXPECT_EQ(q.size(), 0u);
}

// A failed write, the producer's or the writer's, ends the writer's Pump and
// closes the gate to producers; queued items stay for the teardown.
TEST(SendGate, FailedWriteEndsTheWriterWhoeverMadeIt) {
  for (bool producerFails : {true, false}) {
    SCOPED_TRACE(producerFails ? "producer's write" : "writer's write");
    SendGate<int> g;
    BoundedQueue<int> q(64);
    CloseSignal never;
    Recorded out;
    out.failAt = 7;
    g.Open([&](std::span<int> b) { return out.Write(b); });
    std::vector<int> batch;
    std::atomic<bool> ended{false};
    std::thread writer([&] {
      while (g.Pump(q, batch, 16, never)) {
      }
      ended = true;
    });
    std::vector<int> seven = {7};
    if (producerFails) {
      EXPECT_TRUE(g.TrySend(q, seven));
    } else {
      ASSERT_TRUE(q.Send(7, never));
    }
    ASSERT_TRUE(eventually([&] { return ended.load(); }));
    writer.join();
    EXPECT_TRUE(g.Failed.Fired());
    std::vector<int> eight = {8};
    EXPECT_FALSE(g.TrySend(q, eight));
    EXPECT_EQ(out.Items(), (std::vector<int>{7}));
  }
}

// One producer using the gate, another (as the DPD timer does) only the
// queue, and a writer slow on the second one's items: the first producer's
// items all arrive once and in order, whichever way each went, and both
// ways were taken.
TEST(SendGate, EveryItemInOrderUnderContention) {
  SendGate<int> g;
  BoundedQueue<int> q(8);
  CloseSignal stop;
  std::vector<int> got;
  std::atomic<int> direct{0};
  g.Open([&](std::span<int> b) {
    if (tProducer) direct += static_cast<int>(b.size());
    bool slow = false;
    for (int v : b) {
      if (v >= 0) got.push_back(v);  // under the gate
      slow = slow || v < 0;
    }
    if (slow) std::this_thread::sleep_for(100us);
    return true;
  });
  constexpr int kItems = 20000;
  std::vector<int> batch;
  std::thread writer([&] {
    while (g.Pump(q, batch, 16, stop)) {
    }
  });
  std::atomic<bool> done{false};
  std::thread timer([&] {
    for (int i = 0; i < 100000 && !done; ++i) {
      ASSERT_TRUE(q.Send(-1, stop));
      std::this_thread::sleep_for(200us);
    }
  });
  int produced = 0;
  int queued = 0;
  std::thread producer([&] {
    tProducer = true;
    // At least kItems, and on (bounded) until both ways were taken; a pause
    // now and then lets the queue run dry.
    for (int i = 0; i < 50 * kItems && (i < kItems || queued == 0 || queued == i); ++i) {
      if (!produce(g, q, stop, i)) ++queued;
      produced = i + 1;
      if (i % 64 == 63) std::this_thread::sleep_for(50us);
    }
  });
  producer.join();
  done = true;
  timer.join();
  ASSERT_TRUE(eventually([&] { return q.size() == 0; }));
  stop.Fire();
  writer.join();
  g.Shut();
  ASSERT_EQ(got.size(), size_t(produced));
  for (int i = 0; i < produced; ++i) ASSERT_EQ(got[size_t(i)], i);
  EXPECT_GT(queued, 0);
  EXPECT_EQ(direct.load(), produced - queued);
  EXPECT_GT(direct.load(), 0);
}
