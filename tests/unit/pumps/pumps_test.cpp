// The packet pumps over a ChannelDevice, with the real host-network code
// running its commands into a RecordingRunner.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "channel_device.h"
#include "proto/payload_pool.h"
#include "session/session.h"
#include "session/task.h"
#include "vpn/buffer.h"
#include "vpn/dynamic_split.h"
#include "vpn/tun.h"
#include "vpnc/host.h"
#include "vpnc/vpnc.h"

using namespace velmo;
using namespace std::chrono_literals;
using fixture::ChannelDevice;
using Packet = ChannelDevice::Packet;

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

class RecordingRunner final : public vpnc::CommandRunner {
 public:
  base::Status Run(const vpnc::Command& c, std::string& output) override {
    std::unique_lock lock(mu_);
    // A held runner stands for route commands that take their time (bounded).
    cv_.wait_for(lock, 20s, [&] { return !held_; });
    ran_.push_back(c.String());
    output.clear();
    return {};
  }
  std::vector<std::string> Ran() const {
    std::lock_guard lock(mu_);
    return ran_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    ran_.clear();
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    held_ = hold;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::string> ran_;
};

// An IPv4/UDP packet from src:sport to dst:dport with the given payload.
Packet udp(std::array<uint8_t, 4> src, uint16_t sport, std::array<uint8_t, 4> dst, uint16_t dport,
           const Packet& payload) {
  const size_t total = 28 + payload.size();
  Packet p{0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0, 0, 64, 17, 0, 0};
  p.insert(p.end(), src.begin(), src.end());
  p.insert(p.end(), dst.begin(), dst.end());
  Packet u{uint8_t(sport >> 8),
           uint8_t(sport),
           uint8_t(dport >> 8),
           uint8_t(dport),
           uint8_t((8 + payload.size()) >> 8),
           uint8_t(8 + payload.size()),
           0,
           0};
  p.insert(p.end(), u.begin(), u.end());
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

class Pumps : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = std::filesystem::temp_directory_path() / ("velmo-pumps-" + std::to_string(getpid()) + ".journal");
    vpnc::HostConfig h = vpnc::PlatformHost();
    h.runner = runner;
    h.journal = std::make_shared<vpnc::Journal>(journal_.string());
    vpnc::SetHost(h);
    vpnc::SetLocalInterface({"eth0", "198.18.0.2", "", "198.18.0.254"});
    c->Sess = &sess;
  }
  void TearDown() override {
    c->Close();
    EXPECT_TRUE(eventually([] { return session::LiveTasks() == 0; }));
    std::filesystem::remove(journal_);
  }
  // A tunnel as bring-up leaves it; with include domains, dynamic split on.
  static std::shared_ptr<session::ConnSession> tunnel(std::vector<std::string> includeDomains = {}) {
    auto t =
        std::make_shared<session::ConnSession>(session::Grant{.ServerAddress = "198.51.100.7",
                                                              .VPNAddress = "198.18.10.2",
                                                              .SplitExclude = {"198.51.100.7/32"},
                                                              .DynamicSplitTunneling = !includeDomains.empty(),
                                                              .DynamicSplitIncludeDomains = std::move(includeDomains)});
    t->SetTunName("utun7");
    return t;
  }
  // A pool record holding the packet as the TLS deframer leaves it.
  static proto::Payload* received(const Packet& bytes) {
    proto::Payload* p = vpn::getPayloadBuffer();
    p->start += 8;
    std::copy(bytes.begin(), bytes.end(), p->data());
    p->len = static_cast<uint32_t>(bytes.size());
    return p;
  }
  static Packet view(const proto::Payload* p) { return Packet(p->data(), p->data() + p->len); }

  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::filesystem::path journal_;
  session::Session sess;
  std::shared_ptr<session::ConnSession> c = tunnel();
  std::shared_ptr<ChannelDevice> dev = std::make_shared<ChannelDevice>();
};

}  // namespace

// Each packet goes on the channel of the moment: TLS, DTLS while connected,
// TLS again once the DTLS sub-session closed. Records keep their headroom.
TEST_F(Pumps, ReaderSendsEachPacketOnTheChannelOfTheMoment) {
  vpn::startPumps(dev, c);
  const Packet a = udp({198, 18, 10, 2}, 40000, {198, 18, 20, 1}, 7, Packet(100, 1));
  const Packet b = udp({198, 18, 10, 2}, 40000, {198, 18, 20, 1}, 7, Packet(1305, 2));
  const Packet d = udp({198, 18, 10, 2}, 40000, {198, 18, 20, 1}, 7, Packet(3, 3));

  struct Step {
    const Packet& packet;
    session::PayloadQueue& queue;
    std::function<void()> before;
  };
  const Step steps[] = {
      {a, c->PayloadOutTLS, [] {}},
      {b, c->PayloadOutDTLS, [&] { c->DtlsConnected = true; }},
      {d, c->PayloadOutTLS, [&] { c->DSess->Close(); }},
  };
  for (const auto& s : steps) {
    s.before();
    dev->Inject(s.packet);
    auto p = s.queue.Receive(c->CloseChan);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(view(*p), s.packet);
    EXPECT_EQ((*p)->Type, 0);
    EXPECT_TRUE(proto::PoolOwns(*p));
    EXPECT_GE((*p)->start, 8u) << "room for the CSTP header in front";
    vpn::putPayloadBuffer(*p);
  }
  EXPECT_EQ(c->PayloadOutTLS.size() + c->PayloadOutDTLS.size(), 0u);
}

// Packets reach the device in order, empty records are skipped, and every
// record goes back to the pool.
TEST_F(Pumps, WriterHandsPacketsToTheDeviceAndRecordsToThePool) {
  vpn::startPumps(dev, c);
  std::vector<Packet> want;
  for (size_t n : {20u, 0u, 1333u, 60u}) {
    Packet p = udp({198, 18, 20, 1}, 7, {198, 18, 10, 2}, 40000, Packet(n, uint8_t(n)));
    if (n == 0) p.clear();
    if (!p.empty()) want.push_back(p);
    ASSERT_TRUE(c->PayloadIn.Send(received(p), c->CloseChan));
  }
  ASSERT_TRUE(eventually([&] { return dev->WrittenCount() == want.size(); }));
  EXPECT_EQ(dev->Written(), want);
}

// The tunnel's close restores its host changes once when the tunnel ends on
// its own (a device that failed the tun writer ends it too), and not again
// after a disconnect that restored them, even when the process-wide
// ActiveClose was reset meanwhile by the next tunnel.
TEST_F(Pumps, WriterRestoresRoutesOnceUnlessTheUserClosed) {
  auto twin = tunnel();
  ASSERT_TRUE(vpnc::SetRoutes(*twin));
  runner->Clear();
  vpnc::ResetRoutes(*twin);
  const auto once = runner->Ran();
  ASSERT_FALSE(once.empty());

  struct Case {
    std::string name;
    bool userClosed;  // the user's disconnect restored the routes before the close
    bool activeClose;
    bool byWriteError;
  };
  const Case cases[] = {
      {"tunnel closed", false, false, false},
      {"device write fails", false, false, true},
      {"user disconnect", true, true, false},
      {"user disconnect, flag reset by the next tunnel", true, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto t = tunnel();
    ASSERT_TRUE(vpnc::SetRoutes(*t));
    runner->Clear();
    session::Session s;
    s.ActiveClose = k.activeClose;
    t->Sess = &s;
    auto d = std::make_shared<ChannelDevice>();
    if (k.userClosed) vpnc::ResetRoutes(*t);
    ::testing::internal::CaptureStdout();
    vpn::startPumps(d, t);
    if (k.byWriteError) {
      d->FailWrites();
      ASSERT_TRUE(t->PayloadIn.Send(received(Packet(40, 0x45)), t->CloseChan));
    } else {
      t->Close();
    }
    ASSERT_TRUE(eventually([] { return session::LiveTasks() == 0; }));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(runner->Ran(), once);
    EXPECT_TRUE(t->CloseChan.Fired());
    EXPECT_TRUE(d->IsClosed());
    EXPECT_NE(out.find("payloadIn to tun exit"), std::string::npos);
    EXPECT_NE(out.find("tun to payloadOut exit"), std::string::npos);
    if (k.byWriteError) {
      EXPECT_NE(out.find("payloadIn to tun error: write /dev/net/tun"), std::string::npos);
    }
  }
}

namespace {

// A DNS answer from the tunnel's server for "<label>.corp.test" with one A record.
Packet dnsAnswer(const std::string& label, std::array<uint8_t, 4> address) {
  Packet m{0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, static_cast<uint8_t>(label.size())};
  m.insert(m.end(), label.begin(), label.end());
  const Packet rest{4,    'c',  'o', 'r', 'p', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1,  // question, then the A record
                    0xc0, 0x0c, 0,   1,   0,   1, 0,   0,   0,   60,  0, 4};
  m.insert(m.end(), rest.begin(), rest.end());
  m.insert(m.end(), address.begin(), address.end());
  return udp({198, 18, 10, 53}, 53, {198, 18, 10, 2}, 40000, m);
}

}  // namespace

// With dynamic split tunnelling on, an answer from port 53 is inspected and
// still written; a query to port 53 and a runt are not inspected.
TEST_F(Pumps, WriterHandsDnsAnswersToDynamicSplitTunnelling) {
  c = tunnel({"corp.test"});
  c->Sess = &sess;
  ASSERT_TRUE(vpnc::ConfigInterface(*c));
  runner->Clear();
  const Packet answer = dnsAnswer("host", {198, 18, 30, 5});
  const Packet query = udp({198, 18, 10, 2}, 40000, {198, 18, 10, 53}, 53, Packet(30, 0));
  const Packet runt{0x45, 0, 0, 19, 0, 0, 0, 0, 64, 17, 0, 0, 198, 18, 10, 53, 198, 18, 10, 2, 0};

  vpn::startPumps(dev, c);
  for (const Packet* p : {&query, &runt, &answer}) ASSERT_TRUE(c->PayloadIn.Send(received(*p), c->CloseChan));
  ASSERT_TRUE(eventually([&] { return dev->WrittenCount() == 3; }));
  ASSERT_TRUE(eventually([&] { return c->DynamicSplitIncludeResolved.Contains("host.corp.test"); }));
  ASSERT_TRUE(eventually([&] { return runner->Ran().size() == 1; }));
  EXPECT_EQ(session::LiveTasks(), 3) << "the two pumps and the one inspection worker";
  auto ran = runner->Ran();
  EXPECT_NE(ran[0].find("198.18.30.5"), std::string::npos) << ran[0];
  EXPECT_EQ(dev->Written()[2], answer);
}

// A flood of DNS answers while route commands are slow: one worker and a
// bounded queue, never a thread per answer; every packet still reaches the
// interface, the excess goes uninspected, and the tunnel closes cleanly.
TEST_F(Pumps, DnsAnswerFloodKeepsOneWorker) {
  c = tunnel({"corp.test"});
  c->Sess = &sess;
  ASSERT_TRUE(vpnc::ConfigInterface(*c));
  runner->Clear();
  runner->Hold(true);
  vpn::startPumps(dev, c);
  constexpr int kAnswers = 2000;
  for (int i = 0; i < kAnswers; ++i) {
    char label[8];
    std::snprintf(label, sizeof label, "h%04d", i);
    Packet a = dnsAnswer(label, {198, 18, 31, static_cast<uint8_t>(i)});
    ASSERT_TRUE(c->PayloadIn.Send(received(a), c->CloseChan));
  }
  ASSERT_TRUE(eventually([&] { return dev->WrittenCount() == kAnswers; })) << dev->WrittenCount();
  EXPECT_LE(session::LiveTasks(), 3) << "threads grow with the answers";
  runner->Hold(false);
  // The first answer was being inspected; at most a queue's worth followed it.
  ASSERT_TRUE(eventually([&] { return c->DynamicSplitIncludeResolved.Contains("h0000.corp.test"); }));
  c->Close();
  EXPECT_TRUE(eventually([] { return session::LiveTasks() == 0; }));
  EXPECT_TRUE(dev->IsClosed());
  size_t learned = 0;
  for (int i = 0; i < kAnswers; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "h%04d.corp.test", i);
    learned += c->DynamicSplitIncludeResolved.Contains(name) ? 1 : 0;
  }
  std::printf("%zu of %d answers inspected\n", learned, kAnswers);
  EXPECT_GE(learned, 1u);
  EXPECT_LE(learned, 1u + vpn::DnsInspector::kQueued);
}

// With the channel's writer idle, a short run goes straight from the reader
// to the channel (never through the queue), and a record handed to an idle
// tun writer's gate is on the device when the call returns.
TEST_F(Pumps, ShortRunsSkipTheQueueWhenTheWriterIsIdle) {
  std::mutex mu;
  std::vector<Packet> sent;
  c->PayloadOutDTLSGate.Open([&](std::span<proto::Payload*> run) {
    std::lock_guard lock(mu);
    for (proto::Payload* p : run) {
      sent.push_back(view(p));
      vpn::putPayloadBuffer(p);
    }
    return true;
  });
  c->DtlsConnected = true;
  vpn::startPumps(dev, c);
  const Packet a = udp({198, 18, 10, 2}, 40000, {198, 18, 20, 1}, 7, Packet(64, 1));
  dev->Inject(a);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !sent.empty();
  }));
  EXPECT_EQ(sent, std::vector<Packet>{a});
  EXPECT_EQ(c->PayloadOutDTLS.size(), 0u);

  const Packet b = udp({198, 18, 20, 1}, 7, {198, 18, 10, 2}, 40000, Packet(64, 2));
  // The tun writer opens its gate as it starts; then it sleeps on the queue.
  proto::Payload* r = received(b);
  ASSERT_TRUE(eventually([&] { return c->PayloadInGate.TrySend(c->PayloadIn, std::span<proto::Payload*>(&r, 1)); }));
  EXPECT_EQ(dev->Written(), std::vector<Packet>{b});
  c->PayloadOutDTLSGate.Shut();
}
