// The record layer's replay window and the sequence numbers several sealing
// threads share.
#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dtls/record.h"

namespace dtls = velmo::dtls;

namespace {

// Checks three parts of the record layer with no network: which sequence numbers a replay window
// takes, how parallel sealers get their records out in number order, and how an abort ends a wait.
// A sealer reserves a run of numbers, seals it alongside the others, waits for the run's turn,
// sends it and then reports it done. A second record object plays the peer and opens the result,
// so gaps, swaps and repeats all show up there.
TEST(ReplayWindow, AcceptsReorderingWithin256RecordsAndEachNumberOnce) {
  struct Step {
    uint64_t seq;
    bool fresh;
  };
  struct Case {
    const char* name;
    uint64_t start;  // every number up to it counts as seen
    std::vector<Step> steps;
  };
  // Age is measured from the highest number seen: with 300 seen, 45 is 255 behind and still taken,
  // while after 5000, 4744 is 256 behind and refused.
  const std::vector<Case> cases = {
      {"in order, then duplicates", 0, {{1, true}, {2, true}, {3, true}, {2, false}, {3, false}, {0, false}}},
      {"the start and what lies below it count as seen", 500, {{500, false}, {245, false}, {501, true}}},
      {"a gap filled later, inside the window", 10, {{300, true}, {100, true}, {45, true}, {100, false}}},
      {"255 behind is the oldest taken, 256 behind is too old", 0, {{400, true}, {145, true}, {144, false}}},
      {"late runs of a busy queue, each once",
       0,
       {{64, true}, {128, true}, {192, true}, {1, true}, {63, true}, {65, true}, {1, false}, {65, false}}},
      {"a jump past the whole window forgets it",
       0,
       {{5, true}, {5000, true}, {4745, true}, {4744, false}, {5, false}}},
      {"numbers the window moved past are not taken as seen", 0, {{1, true}, {200, true}, {2, true}, {199, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dtls::ReplayWindow w(c.start);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.seq);
      EXPECT_EQ(w.Fresh(s.seq), s.fresh);
      // Fresh only asks and Saw records, so a number refused by the window never changes it.
      if (w.Fresh(s.seq)) w.Saw(s.seq);
    }
  }
}

dtls::GcmKey testKey(uint8_t fill) {
  dtls::GcmKey k;
  k.keyLen = 32;
  k.key.fill(fill);
  k.salt = {1, 2, 3, 4};
  return k;
}

// Four sealers share one connection's numbers; the runs leave in their
// turns, so the peer opens every record once even with a window of 64.
TEST(SeqTurns, RunsOfFourSealersLeaveInReservationOrder) {
  // One key for both directions lets the reader open what the sender sealed.
  const auto k = testKey(7);
  auto sender = dtls::DtlsRecords::WithKeys(k, k, 1, 1, 0);
  auto reader = dtls::DtlsRecords::WithKeys(k, k, 1, 1, 0);
  ASSERT_NE(sender, nullptr);
  ASSERT_NE(reader, nullptr);
  constexpr int kThreads = 4;
  constexpr int kRuns = 200;
  std::vector<std::vector<uint8_t>> wire;  // written only in a run's turn
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto sealer = sender->NewSealer();
      ASSERT_NE(sealer, nullptr);
      std::mt19937 rng(t);
      for (int r = 0; r < kRuns; ++r) {
        const size_t n = 1 + rng() % 64;
        // The run owns first to first + n - 1, so sealing needs no further coordination.
        const uint64_t first = sender->Turns().Reserve(n);
        std::vector<std::vector<uint8_t>> run;
        for (size_t i = 0; i < n; ++i) {
          const uint64_t seq = first + i;
          std::vector<uint8_t> plain(8);
          // The plaintext is the record's own number, low byte first, which lets the reader tell
          // which record it opened.
          for (int b = 0; b < 8; ++b) plain[b] = static_cast<uint8_t>(seq >> (8 * b));
          std::vector<uint8_t> rec(plain.size() + dtls::kDtlsSealOverhead);
          ASSERT_EQ(sender->SealAt(*sealer, seq, dtls::kRecordApplicationData, plain, rec.data()), rec.size());
          run.push_back(std::move(rec));
        }
        // Sealing is over by now; holding the turn is also what keeps two threads from appending
        // to wire at once.
        ASSERT_TRUE(sender->Turns().WaitTurn(first));
        for (auto& rec : run) wire.push_back(std::move(rec));
        // Hands the turn to the run that starts at first + n.
        sender->Turns().Done(first, n);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The wire holds every number from 1 on, rising.
  uint64_t want = 1;
  std::vector<uint8_t> out(64);
  for (const auto& rec : wire) {
    auto r = reader->Open(rec, out);
    ASSERT_EQ(r.what, dtls::DtlsRecords::Opened::Record);
    uint64_t got = 0;
    for (int b = 0; b < 8; ++b) got |= uint64_t{out[b]} << (8 * b);
    ASSERT_EQ(got, want++);
  }
  // Each of the 800 runs holds at least one record, so want ends at 801 or more.
  EXPECT_GT(want, uint64_t{kThreads * kRuns});
  // Sent again, each is dropped.
  for (size_t i = wire.size() - 200; i < wire.size(); ++i)
    EXPECT_EQ(reader->Open(wire[i], out).what, dtls::DtlsRecords::Opened::Dropped);
}

TEST(SeqTurns, AbortEndsAWaitWhoseTurnNeverComes) {
  dtls::SeqTurns turns(10);
  const uint64_t stuck = turns.Reserve(5);  // never done: its sender is gone
  const uint64_t mine = turns.Reserve(3);
  EXPECT_EQ(stuck, 10u);
  EXPECT_EQ(mine, 15u);
  bool waited = true;
  std::thread waiter([&] { waited = turns.WaitTurn(mine); });
  // Gives the waiter time to block; should it start late, the abort still holds and the result is
  // the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  turns.Abort();
  waiter.join();
  EXPECT_FALSE(waited);
  // Done after an abort leaves it aborted.
  turns.Done(stuck, 5);
  // Done(10, 5) would have made 15 the next turn, yet the wait still fails.
  EXPECT_FALSE(turns.WaitTurn(mine));
}

}  // namespace
