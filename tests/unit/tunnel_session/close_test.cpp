// Close of a tunnel and of its DTLS sub-session: once, in order, contained.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "proto/payload_pool.h"
#include "session/session.h"
#include "session/task.h"

using namespace velmo;

namespace {

// A tunnel made current on a session of its own, as the negotiation does.
struct Tunnel {
  session::Session sess;
  std::shared_ptr<sync::CloseSignal> sessClose = std::make_shared<sync::CloseSignal>();
  std::shared_ptr<session::ConnSession> c = std::make_shared<session::ConnSession>();
  Tunnel() {
    c->Sess = &sess;
    sess.SetCSess(c);
    sess.SetCloseChan(sessClose);
  }
};

}  // namespace

TEST(Close, RunsItsStepsOnceFromManyThreadsAtOnce) {
  Tunnel t;
  t.c->DtlsConnected = true;
  t.c->SetDTLSCipherSuite("TLS_RSA_WITH_AES_128_GCM_SHA256");
  // The DTLS sub-session must be closed before the tunnel's signal fires.
  std::atomic<bool> dtlsFirst{false};
  std::thread watcher([&] {
    t.c->CloseChan.Wait();
    dtlsFirst = t.c->DSess->CloseChan.Fired();
  });

  ::testing::internal::CaptureStdout();
  std::atomic<bool> go{false};
  std::vector<std::thread> closers;
  for (int i = 0; i < 8; ++i)
    closers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      t.c->Close();
    });
  go = true;
  for (auto& th : closers) th.join();
  watcher.join();
  t.c->Close();
  t.c->DSess->Close();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "no fault, nothing printed";

  EXPECT_TRUE(dtlsFirst);
  EXPECT_TRUE(t.c->DSess->CloseChan.Fired());
  EXPECT_FALSE(t.c->DtlsConnected);
  EXPECT_EQ(t.c->DTLSCipherSuite(), "");
  EXPECT_TRUE(t.c->CloseChan.Fired());
  EXPECT_EQ(t.sess.CSess(), nullptr);
  EXPECT_TRUE(t.sessClose->Fired());
}

TEST(Close, LeavesANeverConnectedDtlsSubSessionOpen) {
  Tunnel t;
  t.c->Close();
  EXPECT_TRUE(t.c->CloseChan.Fired());
  EXPECT_FALSE(t.c->DSess->CloseChan.Fired());
  EXPECT_TRUE(t.sessClose->Fired());
}

// Closing an old tunnel after a newer one became current leaves the newer
// one and its signal alone.
TEST(Close, NeverTouchesANewerTunnel) {
  Tunnel t;
  auto newer = std::make_shared<session::ConnSession>();
  auto newerClose = std::make_shared<sync::CloseSignal>();
  t.sess.SetCSess(newer);
  t.sess.SetCloseChan(newerClose);
  t.c->Close();
  EXPECT_TRUE(t.c->CloseChan.Fired());
  EXPECT_EQ(t.sess.CSess(), newer);
  EXPECT_FALSE(newerClose->Fired());
}

// Close from a task whose only reference is the session's: the record
// stays alive until Close has finished.
TEST(Close, SurvivesDroppingTheLastReference) {
  Tunnel t;
  session::ConnSession* raw = t.c.get();
  std::weak_ptr<session::ConnSession> weak = t.c;
  t.c.reset();
  std::thread([raw] { raw->Close(); }).join();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(t.sess.CSess(), nullptr);
  EXPECT_TRUE(t.sessClose->Fired());
}

TEST(Close, FaultIsPrintedAndSwallowedAndCountsAsDone) {
  {
    Tunnel t;
    t.c->CloseChan.Fire();  // firing again inside Close is the fault
    ::testing::internal::CaptureStdout();
    t.c->Close();
    t.c->Close();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "tls Recovered from panic: close of closed channel\n");
    EXPECT_EQ(t.sess.CSess(), t.c) << "the steps after the fault are skipped";
    EXPECT_FALSE(t.sessClose->Fired());
  }
  {
    Tunnel t;
    t.c->DtlsConnected = true;
    t.c->DSess->CloseChan.Fire();
    ::testing::internal::CaptureStdout();
    t.c->DSess->Close();
    t.c->DSess->Close();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "dtls Recovered from panic: close of closed channel\n");
    EXPECT_TRUE(t.c->DtlsConnected);
    // The tunnel's own Close calls the done sub-session's Close: nothing happens.
    ::testing::internal::CaptureStdout();
    t.c->Close();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(t.sessClose->Fired());
  }
}

// Pool records still queued when the last holder lets go go back to the
// pool; the DPD records, which belong to the tunnel, do not.
TEST(Close, QueuedPoolRecordsGoBackWithTheTunnel) {
  auto c = std::make_shared<session::ConnSession>();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(c->PayloadIn.TryOffer(proto::PoolGet()));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->PayloadOutDTLS.TryOffer(proto::PoolGet()));
  ASSERT_TRUE(c->PayloadOutTLS.TryOffer(&c->DPDRequestTLS));
  ASSERT_TRUE(c->PayloadOutTLS.TryOffer(&c->DPDRequestTLS));
  size_t free = proto::PoolCounters().free;
  c->Close();
  c.reset();
  EXPECT_EQ(proto::PoolCounters().free, free + 15);
}

// What the tunnel changed on the host is undone once, after the tunnel has
// closed and its session forgot it, however many close it; also when the
// changes were handed over only after the close (a disconnect during bring-up).
TEST(Close, UndoesTheHostOnceAfterTheCascade) {
  for (bool handedOverLate : {false, true}) {
    SCOPED_TRACE(handedOverLate ? "undo given after the close" : "undo given before the close");
    Tunnel t;
    std::atomic<int> runs{0};
    std::atomic<bool> afterCascade{false};
    auto undo = [&](session::ConnSession& c) {
      afterCascade = c.CloseChan.Fired() && t.sess.CSess() == nullptr && t.sessClose->Fired();
      ++runs;
    };
    if (!handedOverLate) t.c->SetHostUndo(undo);
    std::vector<std::thread> closers;
    for (int i = 0; i < 4; ++i) closers.emplace_back([&] { t.c->Close(); });
    for (auto& th : closers) th.join();
    if (handedOverLate) t.c->SetHostUndo(undo);
    for (int i = 0; i < 500 && (runs == 0 || session::LiveTasks() > 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(session::LiveTasks(), 0);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(afterCascade);
  }
}
