/*
 * Runs the one-shot signal, the bounded queue and the run-once guard under real threads. The
 * queue's blocking calls take close signals, and a fired signal is what ends a wait for an item or
 * for room. Short sleeps let a thread reach its wait before the main thread acts, and every thread
 * is joined before its test returns.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sync/bounded_queue.h"
#include "sync/close_signal.h"
#include "sync/once_guard.h"

using namespace std::chrono_literals;
using velmo::sync::BoundedQueue;
using velmo::sync::CloseSignal;
using velmo::sync::OnceGuard;

TEST(CloseSignal, FiresOnceAndWakesEveryWaiter) {
  CloseSignal sig;
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) waiters.emplace_back([&] { sig.Wait(); woke++; });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(sig.TryFire());
  EXPECT_FALSE(sig.TryFire());
  // TryFire reports a repeat by returning false, while Fire treats it as a logic error.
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
