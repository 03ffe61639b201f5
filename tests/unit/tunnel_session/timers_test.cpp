// DPD period and read deadlines as pure functions, and the timer tasks.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "session/session.h"
#include "session/task.h"
#include "session/timers.h"

using namespace velmo;
using namespace std::chrono_literals;
using std::chrono::seconds;

namespace {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = 20s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace

TEST(DpdTiming, PeriodAndDeadlines) {
  struct Case {
    int tls, dtls;
    seconds period, tlsDeadline, dtlsDeadline;
  };
  const Case cases[] = {
      // clang-format off
      {30, 0, 25s, 35s, 30s},   // DTLS announces nothing: its floor is period + 5
      {15, 0, 10s, 20s, 15s},
      {0, 0, 10s, 15s, 15s},    // no interval announced: deadline outlasts the 10 s period
      {30, 20, 15s, 35s, 25s},
      {0, 30, 10s, 15s, 35s},   // a TLS 0 stays 0
      {10, 0, 10s, 15s, 15s},
      {12, 0, 10s, 17s, 15s},
      {-3, 0, 10s, 15s, 15s},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "TLS " << c.tls << " DTLS " << c.dtls);
    session::ConnSession s({.TLSDpdTime = c.tls, .DTLSDpdTime = c.dtls});
    EXPECT_EQ(session::dpdPeriod(c.tls, c.dtls), c.period);
    EXPECT_EQ(session::TLSReadDeadline(s), c.tlsDeadline);
    EXPECT_EQ(session::DTLSReadDeadline(s), c.dtlsDeadline);
  }
  // Whatever is announced, a channel's deadline outlasts the request period.
  for (int tls = -10; tls <= 120; ++tls)
    for (int dtls : {0, 1, 5, 10, 20, 60}) {
      seconds p = session::dpdPeriod(tls, dtls);
      EXPECT_GT(session::readDeadline(tls, p), p);
      EXPECT_GT(session::readDeadline(dtls, p), p);
    }
}

// One real tick: the same two records, TLS always, DTLS while connected; a
// full queue is skipped, never waited on.
TEST(DpdTimer, OffersItsOwnRecordsOnEveryTick) {
  auto c = std::make_shared<session::ConnSession>();
  session::startDPDTimer(c, 5ms);
  auto tls = c->PayloadOutTLS.Receive(c->CloseChan);
  ASSERT_TRUE(tls.has_value());
  EXPECT_EQ(*tls, &c->DPDRequestTLS);
  EXPECT_EQ((*tls)->Type, proto::kTypeDPDRequest);
  EXPECT_EQ((*tls)->capacity(), 8u);
  EXPECT_EQ(c->PayloadOutDTLS.size(), 0u);

  c->DtlsConnected = true;
  auto dtls = c->PayloadOutDTLS.Receive(c->CloseChan);
  ASSERT_TRUE(dtls.has_value());
  EXPECT_EQ(*dtls, &c->DPDRequestDTLS);
  EXPECT_EQ((*dtls)->capacity(), 1u);

  // Nobody drains: the queue fills with the same record and the timer goes on.
  ASSERT_TRUE(eventually([&] { return c->PayloadOutTLS.size() == session::kQueueCapacity; }));
  ::testing::internal::CaptureStdout();
  c->Close();
  ASSERT_TRUE(eventually([] { return session::LiveTasks() == 0; }));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("dead peer detection timer exit"), std::string::npos);
}

TEST(ReadDeadTimer, SetsBothFlagsEachTickAndEndsOnClose) {
  auto c = std::make_shared<session::ConnSession>();
  c->ResetTLSReadDead = false;
  c->ResetDTLSReadDead = false;
  c->ReadDeadTimer();
  ASSERT_TRUE(eventually([&] { return c->ResetTLSReadDead.load() && c->ResetDTLSReadDead.load(); }));
  ::testing::internal::CaptureStdout();
  c->Close();
  ASSERT_TRUE(eventually([] { return session::LiveTasks() == 0; }));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("read dead timer exit"), std::string::npos);
}
