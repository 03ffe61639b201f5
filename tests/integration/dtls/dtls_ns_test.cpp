// The DTLS channel against the lab gateway, from the client namespace:
//
//   this test (client ns) ══TLS══► velmo-gateway (gw ns) 198.18.2.2:443 ── vgwN ──► priv ns 198.19.0.10
//                         ──DTLS/UDP──► its DTLS side, UDP 443 ─────────┘
//        utunN 198.18.100.x ─ routes 198.19.0.0/24
//
// Each test starts a gateway with a scenario, logs in, runs SetupTunnel and
// watches where the packets go by the gateway's counters: counters.json for
// CSTP over TLS, dtls_counters.json for DTLS.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/config.h"
#include "ciphersuite/cipher_suite.h"
#include "session/session.h"
#include "session/task.h"
#include "session/timers.h"
#include "support/checks.h"
#include "support/lab.h"
#include "support/lab_tunnel.h"
#include "support/pattern.h"
#include "vpnc/vpnc.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::Lab;

// n echo requests to the private host; true when every one was answered.
bool ping(int n, const char* interval = "0.2") {
  std::string out;
  auto r =
      support::RunProgram({"ping", "-c", std::to_string(n), "-i", interval, "-W", "3", support::kPrivateHost}, &out);
  return r && *r == 0 && support::Contains(out, " 0% packet loss");
}

// The DTLS part of a scenario; the rest is the lab's plain gateway without DNS servers.
std::string scenario(const std::string& dtls) {
  return R"({"tunnel": {"dns": [], "dtls": {"offer": true, "port": 443)" + (dtls.empty() ? "" : ", " + dtls) + "}}}";
}

class Dtls : public support::LabTunnelTest {
 protected:
  void SetUp() override { SetUpLogAndHost("dtls"); }

  void TearDown() override {
    if (cs_) UserClose();
    if (gw_) gw_->Stop();
  }

  // Gateway, login, SetupTunnel; when the tunnel came up.
  base::Status Open(const std::string& scenarioJson) {
    auto st = LabTunnelTest::Open(scenarioJson);
    up_ = Clock::now();
    return st;
  }

  // The attempt's end, and how long after the tunnel came up it took.
  bool WaitSetup(std::chrono::milliseconds bound = 10s) {
    bool done = cs_->DtlsSetupChan.WaitFor(bound);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - up_).count();
    std::printf("dtls attempt ended %lld ms after SetupTunnel (connected: %d)\n", static_cast<long long>(ms),
                cs_->DtlsConnected.load() ? 1 : 0);
    return done;
  }

  // The user's disconnect. With DTLS up, the sub-session must close before
  // the tunnel's signal fires.
  void UserClose() {
    bool wasDtls = cs_->DtlsConnected.load();
    std::atomic<bool> dtlsFirst{false};
    std::thread watcher([&] {
      cs_->CloseChan.Wait();
      dtlsFirst = cs_->DSess->CloseChan.Fired() && !cs_->DtlsConnected.load();
    });
    session::Sess.ActiveClose = true;
    vpnc::ResetRoutes(*cs_);
    cs_->Close();
    watcher.join();
    if (wasDtls) {
      EXPECT_TRUE(dtlsFirst.load()) << "the DTLS sub-session closes first";
    }
    EXPECT_TRUE(support::Eventually([] { return session::LiveTasks() == 0; })) << "a tunnel task is still running";
    cs_.reset();
  }

  nlohmann::json DtlsCounters() const {
    auto text = support::ReadFile(gw_->RecordDir() / "dtls_counters.json");
    auto j = nlohmann::json::parse(text, nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
  }
  uint64_t DtlsCount(const char* key) const { return DtlsCounters().value(key, uint64_t{0}); }
  uint64_t TlsCount(const char* key) const { return gw_->Counters().value(key, uint64_t{0}); }
  bool WaitDtls(const std::function<bool(const nlohmann::json&)>& pred, std::chrono::milliseconds bound = 10s) {
    return support::Eventually([&] { return pred(DtlsCounters()); }, bound);
  }

  Clock::time_point up_;
};

// Every suite the gateway can choose: resumed at once, shown by its
// standard name, and the packets travel as UDP.
TEST_F(Dtls, ResumesEachSuiteAndCarriesTheTraffic) {
  struct Case {
    const char* suite;
    const char* extra;
  };
  const Case cases[] = {
      {"ECDHE-ECDSA-AES256-GCM-SHA384", ""},
      {"ECDHE-RSA-AES256-GCM-SHA384", ""},
      {"ECDHE-ECDSA-AES128-GCM-SHA256", ""},
      {"ECDHE-RSA-AES128-GCM-SHA256", ""},
      // Like real gateways: the program's own suite, resumed without the
      // renegotiation extension.
      {"AES128-GCM-SHA256", R"("no_renegotiation_extension": true)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.suite);
    std::string extra = std::string(R"("cipher_suite": ")") + k.suite + "\"" + (*k.extra ? ", " : "") + k.extra;
    ASSERT_TRUE(Open(scenario(extra))) << Log();
    ASSERT_TRUE(WaitSetup());
    ASSERT_TRUE(cs_->DtlsConnected.load()) << Log();
    const ciphersuite::Suite* suite = ciphersuite::SuiteByOpenSSLName(k.suite);
    ASSERT_NE(suite, nullptr);
    EXPECT_EQ(cs_->ToJson().value("DTLSCipherSuite", ""), suite->Name);
    EXPECT_EQ(cs_->ToJson().value("DtlsConnected", false), true);
    EXPECT_TRUE(WaitDtls([](const nlohmann::json& c) { return c.value("resumed", 0) == 1; }));

    uint64_t tlsUp = TlsCount("data_frames_received"), tlsDown = TlsCount("data_frames_sent");
    EXPECT_TRUE(ping(5));
    EXPECT_TRUE(WaitDtls([](const nlohmann::json& c) {
      return c.value("packetsIn", 0) >= 5 && c.value("packetsOut", 0) >= 5;
    })) << DtlsCounters().dump();
    // The pings went over DTLS; a stray frame of the devices' own (IPv6
    // solicitations) may still take the TLS path while the channel settles.
    EXPECT_LT(TlsCount("data_frames_received") - tlsUp, 5u) << "the pings went up over TLS";
    EXPECT_LT(TlsCount("data_frames_sent") - tlsDown, 5u) << "the replies came down over TLS";
    if (*k.extra) {
      EXPECT_EQ(DtlsCount("serverHellosWithoutRenegotiationInfo"), 1u);
    }

    UserClose();
    EXPECT_TRUE(WaitDtls([](const nlohmann::json& c) { return c.value("closeNotifies", 0) >= 1; }))
        << "the writer's close reaches the gateway";
    std::string log = Log();
    for (const char* line :
         {"dtls channel negotiation succeeded", "dtls payloadOut to server exit", "dtls channel exit"})
      EXPECT_TRUE(support::Contains(log, line)) << line;
    gw_->Stop();
  }
}

// A gateway that announces DTLS and never answers it: the attempt fails
// after the handshake limit and the tunnel keeps working on TLS meanwhile.
TEST_F(Dtls, IgnoredDtlsFallsBackToTlsWithoutALostPing) {
  ASSERT_TRUE(Open(scenario(R"("ignore": true)"))) << Log();
  bool allAnswered = false;
  std::thread pinger([&] { allAnswered = ping(40); });  // 8 s, across the handshake limit
  EXPECT_TRUE(WaitSetup());
  pinger.join();
  EXPECT_TRUE(allAnswered) << "ping lost packets while DTLS was tried";
  EXPECT_FALSE(cs_->DtlsConnected.load());
  EXPECT_FALSE(cs_->DSess->CloseChan.Fired());
  EXPECT_GT(DtlsCount("datagramsIgnored"), 0u);
  EXPECT_GE(TlsCount("data_frames_received"), 40u);
  std::string log = Log();
  EXPECT_TRUE(support::Contains(log, "dtls channel negotiation error:")) << log;
  EXPECT_TRUE(support::Contains(log, "dtls channel exit"));
  EXPECT_FALSE(support::Contains(log, "dtls payloadOut to server exit")) << "no writer starts without a handshake";
}

// Type 5 from the gateway ends the channel; the next packet goes over TLS.
TEST_F(Dtls, DisconnectFromTheGatewaySendsTrafficBackToTls) {
  ASSERT_TRUE(Open(scenario(R"("cipher_suite": "AES128-GCM-SHA256", "disconnect_after_packets": 3)"))) << Log();
  ASSERT_TRUE(WaitSetup());
  ASSERT_TRUE(cs_->DtlsConnected.load());
  EXPECT_TRUE(ping(3));
  ASSERT_TRUE(cs_->DSess->CloseChan.WaitFor(10s)) << DtlsCounters().dump();
  // The sub-session's close fires its signal first, then clears the flag.
  EXPECT_TRUE(support::Eventually([&] { return !cs_->DtlsConnected.load() && cs_->DTLSCipherSuite().empty(); }, 2s));
  EXPECT_EQ(cs_->ToJson().value("DTLSCipherSuite", "?"), "");
  EXPECT_FALSE(cs_->CloseChan.Fired()) << "the tunnel stays up";
  // The counter files follow within a fifth of a second.
  EXPECT_TRUE(WaitDtls([](const nlohmann::json& c) {
    return c.value("disconnectsOut", 0) == 1 && c.value("packetsIn", 0) >= 3;
  })) << DtlsCounters().dump();

  uint64_t tlsUp = TlsCount("data_frames_received");
  uint64_t dtlsUp = DtlsCount("packetsIn");
  EXPECT_TRUE(ping(3));
  EXPECT_TRUE(gw_->WaitCounters(
      [&](const nlohmann::json& c) { return c.value("data_frames_received", uint64_t{0}) >= tlsUp + 3; }));
  EXPECT_EQ(DtlsCount("packetsIn"), dtlsUp);
  std::string log = Log();
  EXPECT_TRUE(support::Contains(log, "dtls channel exit"));
  EXPECT_TRUE(support::Contains(log, "dtls payloadOut to server exit"));
}

// The session id may come as X-DTLS-App-ID; a port without any session id
// allows no resumption, so no attempt is made and the tunnel runs on TLS.
TEST_F(Dtls, OfferShapes) {
  ASSERT_TRUE(Open(scenario(R"("cipher_suite": "AES128-GCM-SHA256", "id_header": "X-DTLS-App-ID")"))) << Log();
  ASSERT_TRUE(WaitSetup());
  EXPECT_TRUE(cs_->DtlsConnected.load()) << Log();
  UserClose();
  gw_->Stop();
  const size_t logBefore = Log().size();

  ASSERT_TRUE(Open(R"({"tunnel": {"dns": [], "dtls": {"offer": true, "port": 443},
                       "omit_headers": ["X-DTLS-Session-ID"]}})"))
      << Log();
  EXPECT_FALSE(cs_->Granted.DTLSPort.empty());
  EXPECT_TRUE(cs_->Granted.DTLSId.empty());
  EXPECT_TRUE(ping(3));
  EXPECT_FALSE(cs_->DtlsSetupChan.Fired()) << "no DTLS attempt";
  EXPECT_EQ(DtlsCount("datagramsIn"), 0u);
  EXPECT_FALSE(support::Contains(Log().substr(logBefore), "dtls channel"));
}

// ---- bulk transfer through the DTLS channel with datagrams lost ----

// The private host's sink: one connection read to its end; prints its
// SHA-256 and byte count. Bounded by socket time-outs.
constexpr const char* kSink = R"(
import hashlib, socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("198.19.0.10", int(sys.argv[1]))); s.listen(1); s.settimeout(60)
print("ready", flush=True)
c, _ = s.accept(); c.settimeout(60)
h = hashlib.sha256(); n = 0
while True:
    b = c.recv(1 << 20)
    if not b: break
    h.update(b); n += len(b)
print(h.hexdigest(), n, flush=True)
)";

// The private host's side of a download: argv[2] bytes of a seeded stream
// to the first client, then what they hash to, as the sink prints it.
constexpr const char* kSource = R"(
import hashlib, random, socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("198.19.0.10", int(sys.argv[1]))); s.listen(1); s.settimeout(60)
print("ready", flush=True)
c, _ = s.accept(); c.settimeout(60)
r = random.Random(int(sys.argv[3])); h = hashlib.sha256(); total = left = int(sys.argv[2])
while left:
    b = r.randbytes(min(left, 1 << 20)); c.sendall(b); h.update(b); left -= len(b)
c.shutdown(socket.SHUT_WR)
print(h.hexdigest(), total, flush=True)
)";

// Reads fd to its end; "<sha256 hex> <bytes>" of what came.
base::Result<std::string> receiveAll(int fd) {
  support::Sha256 sha;
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t got = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) return base::Fail(std::string("read: ") + std::strerror(errno));
    if (n == 0) break;
    sha.Update(buf.data(), static_cast<size_t>(n));
    got += static_cast<uint64_t>(n);
  }
  return sha.Hex() + " " + std::to_string(got);
}

// 200 MB each way with 1 % of the datagrams lost each way: every byte
// arrives, in order, over DTLS (the download through the gateway's
// segmented sends, the client's joined receives and its joined TUN writes).
TEST_F(Dtls, BulkTransferSurvivesLostDatagrams) {
  ASSERT_TRUE(Open(scenario(R"("cipher_suite": "ECDHE-RSA-AES256-GCM-SHA384", "drop": 0.01)"))) << Log();
  ASSERT_TRUE(WaitSetup());
  ASSERT_TRUE(cs_->DtlsConnected.load());

  const uint64_t total = 200ull << 20;
  struct Case {
    const char* name;
    bool download;
    const char* counter;  // the gateway's count of the direction's packets
  };
  const Case cases[] = {{"upload", false, "packetsIn"}, {"download", true, "packetsOut"}};
  uint16_t port = 5201;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t peer = fork();
    if (peer == 0) {
      dup2(pipeFds[1], 1);
      const std::string portText = std::to_string(port), bytes = std::to_string(total);
      execlp("ip", "ip", "netns", "exec", Lab::Current().Namespace("priv").c_str(), "/usr/bin/python3", "-c",
             c.download ? kSource : kSink, portText.c_str(), bytes.c_str(), "1", nullptr);
      _exit(127);
    }
    close(pipeFds[1]);
    FILE* peerOut = fdopen(pipeFds[0], "r");
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, peerOut), nullptr);
    ASSERT_EQ(std::string(line), "ready\n");

    int fd = support::DialPrivateHost(port++);
    ASSERT_GE(fd, 0);

    auto began = Clock::now();
    auto mine = c.download ? receiveAll(fd) : support::SendPattern(fd, total, 1);
    ASSERT_TRUE(mine) << mine.error().text();
    std::string theirs = fgets(line, sizeof line, peerOut) ? line : "";
    close(fd);
    fclose(peerOut);
    waitpid(peer, nullptr, 0);
    auto secs = std::chrono::duration<double>(Clock::now() - began).count();
    std::printf("200 MB %s over DTLS with 1%% loss: %.1f s, %.1f MB/s\n", c.name, secs, 200 / secs);

    EXPECT_EQ(theirs, *mine + "\n");
    // The counters file follows the gateway within 0.2 s; at 300 MB/s that is
    // a third of the transfer.
    WaitDtls([&](const nlohmann::json& j) { return j.value(c.counter, 0) > static_cast<int64_t>(total / 1400); }, 2s);
    auto counters = DtlsCounters();
    std::printf("dtls counters: %s\n", counters.dump().c_str());
    EXPECT_GT(counters.value("datagramsDropped", 0), 1000) << "the gateway dropped datagrams";
    EXPECT_GT(counters.value(c.counter, 0), static_cast<int64_t>(total / 1400)) << "the transfer went over DTLS";
    EXPECT_TRUE(cs_->DtlsConnected.load()) << "losses alone do not end the channel";
  }
}

// ---- one worker per tun queue ----

// Four flows each way at once, each checked whole by the private host's
// sink or by its source's digest; the gateway's counters show DTLS carried
// them. Returns after both directions.
void fourFlowsEachWay(uint16_t firstPort) {
  constexpr uint64_t kBytes = 24ull << 20;
  constexpr int kFlows = 4;
  for (bool download : {false, true}) {
    SCOPED_TRACE(download ? "download" : "upload");
    std::vector<pid_t> peers;
    std::vector<FILE*> outs;
    for (int i = 0; i < kFlows; ++i) {
      int pipeFds[2];
      ASSERT_EQ(pipe(pipeFds), 0);
      pid_t peer = fork();
      if (peer == 0) {
        dup2(pipeFds[1], 1);
        const std::string portText = std::to_string(firstPort + i), bytes = std::to_string(kBytes),
                          seed = std::to_string(i + 1);
        execlp("ip", "ip", "netns", "exec", Lab::Current().Namespace("priv").c_str(), "/usr/bin/python3", "-c",
               download ? kSource : kSink, portText.c_str(), bytes.c_str(), seed.c_str(), nullptr);
        _exit(127);
      }
      close(pipeFds[1]);
      peers.push_back(peer);
      outs.push_back(fdopen(pipeFds[0], "r"));
      char line[256] = {};
      ASSERT_NE(fgets(line, sizeof line, outs.back()), nullptr);
      ASSERT_EQ(std::string(line), "ready\n");
    }
    std::vector<std::string> mine(kFlows);
    std::vector<std::thread> flows;
    for (int i = 0; i < kFlows; ++i) {
      flows.emplace_back([&, i] {
        int fd = support::DialPrivateHost(static_cast<uint16_t>(firstPort + i));
        if (fd < 0) return;
        auto r = download ? receiveAll(fd) : support::SendPattern(fd, kBytes, static_cast<uint64_t>(i + 1));
        close(fd);
        if (r) mine[i] = *r;
      });
    }
    for (auto& t : flows) t.join();
    for (int i = 0; i < kFlows; ++i) {
      char line[256] = {};
      std::string theirs = fgets(line, sizeof line, outs[i]) ? line : "";
      fclose(outs[i]);
      waitpid(peers[i], nullptr, 0);
      EXPECT_FALSE(mine[i].empty()) << "flow " << i;
      EXPECT_EQ(theirs, mine[i] + "\n") << "flow " << i;
    }
    firstPort += kFlows;
  }
}

// The number of queues the tunnel's interface has.
size_t interfaceQueues(const std::string& name) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net/" + name + "/queues", ec))
    if (e.path().filename().string().starts_with("tx-")) ++n;
  return n;
}

// The queues of the gateway's tunnel device (the lab's one tunnel), from its namespace.
size_t gatewayQueues() {
  std::string out;
  auto r = support::RunProgram({"ip", "netns", "exec", Lab::Current().Namespace("gw"), "sh", "-c",
                                "ls -d /sys/class/net/vgw*/queues/tx-* | wc -l"},
                               &out);
  return r && *r == 0 ? std::strtoul(out.c_str(), nullptr, 10) : 0;
}

struct QueueCase {
  const char* name;
  int queues;
  int gatewayQueues;    // of the gateway's device (VELMO_LAB_TUN_QUEUES)
  bool opensslRecords;  // a gateway that knows nothing of the lanes: OpenSSL's 64-record window
};

class DtlsQueues : public Dtls, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(DtlsQueues, FourFlowsEachWayCrossWhole) {
  const QueueCase& c = GetParam();
  base::Cfg.TunQueues = c.queues;
  setenv("VELMO_LAB_TUN_QUEUES", std::to_string(c.gatewayQueues).c_str(), 1);
  auto st = Open(scenario(c.opensslRecords ? R"("openssl_records": true)" : ""));
  unsetenv("VELMO_LAB_TUN_QUEUES");
  ASSERT_TRUE(st) << Log();
  ASSERT_TRUE(WaitSetup());
  ASSERT_TRUE(cs_->DtlsConnected.load());
  EXPECT_EQ(interfaceQueues(cs_->TunName()), static_cast<size_t>(c.queues));
  EXPECT_EQ(gatewayQueues(), static_cast<size_t>(c.gatewayQueues));
  const uint64_t inBefore = DtlsCount("packetsIn"), outBefore = DtlsCount("packetsOut");
  fourFlowsEachWay(5230);
  // The counters file follows the gateway within 0.2 s.
  WaitDtls(
      [&](const nlohmann::json& j) {
        return j.value("packetsIn", uint64_t{0}) > inBefore + 60000 &&
               j.value("packetsOut", uint64_t{0}) > outBefore + 60000;
      },
      3s);
  auto counters = DtlsCounters();
  std::printf("dtls counters: %s\n", counters.dump().c_str());
  EXPECT_GT(counters.value("packetsIn", uint64_t{0}), inBefore + 60000) << "the uploads went over DTLS";
  EXPECT_GT(counters.value("packetsOut", uint64_t{0}), outBefore + 60000) << "the downloads went over DTLS";
  EXPECT_EQ(counters.value("recordTakeOvers", uint64_t{0}), c.opensslRecords ? 0u : 1u);
  EXPECT_TRUE(cs_->DtlsConnected.load());
  base::Cfg.TunQueues = 1;
}

INSTANTIATE_TEST_SUITE_P(Queues, DtlsQueues,
                         ::testing::Values(QueueCase{"fourBothEnds", 4, 4, false}, QueueCase{"one", 1, 1, false},
                                           QueueCase{"fourClientOneGateway", 4, 1, false},
                                           QueueCase{"fourOpensslGateway", 4, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The pattern's bytes to fd, one chunk per step at most (a slow sender);
// what the sink should print, as SendPattern gives it.
base::Result<std::string> pacedUpload(int fd, uint64_t bytes, uint64_t seed, size_t chunk,
                                      std::chrono::milliseconds step) {
  support::Pattern pattern(seed);
  support::Sha256 sha;
  std::vector<uint8_t> buf(chunk);
  auto next = Clock::now();
  for (uint64_t sent = 0; sent < bytes; next += step) {
    std::this_thread::sleep_until(next);
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - sent));
    pattern.Fill(buf.data(), n);
    sha.Update(buf.data(), n);
    for (size_t off = 0; off < n;) {
      ssize_t w = write(fd, buf.data() + off, n - off);
      if (w <= 0) return base::Fail("write failed");
      off += static_cast<size_t>(w);
    }
    sent += n;
  }
  shutdown(fd, SHUT_WR);
  return sha.Hex() + " " + std::to_string(bytes);
}

// The UDP path dies mid-tunnel, without a word, while a TCP upload runs:
// after its read deadline and three unanswered probes the DTLS channel is
// given up, the packets move to TLS, the tunnel stays, and the upload
// arrives whole.
TEST_F(Dtls, SilentPathMidTransferMovesTrafficToTls) {
  ASSERT_TRUE(Open(R"({"tunnel": {"dns": [], "dpd": 10,
                       "dtls": {"offer": true, "port": 443, "dpd": 10, "cipher_suite": "AES128-GCM-SHA256",
                                "silent_after_seconds": 3}}})"))
      << Log();
  ASSERT_TRUE(WaitSetup());
  ASSERT_TRUE(cs_->DtlsConnected.load());
  const auto deadline = session::DTLSReadDeadline(*cs_);

  const uint16_t port = 5202;
  const uint64_t total = 16ull << 20;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t sink = fork();
  if (sink == 0) {
    dup2(pipeFds[1], 1);
    execlp("ip", "ip", "netns", "exec", Lab::Current().Namespace("priv").c_str(), "/usr/bin/python3", "-c", kSink,
           std::to_string(port).c_str(), nullptr);
    _exit(127);
  }
  close(pipeFds[1]);
  FILE* sinkOut = fdopen(pipeFds[0], "r");
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, sinkOut), nullptr);
  ASSERT_EQ(std::string(line), "ready\n");
  int fd = support::DialPrivateHost(port);
  ASSERT_GE(fd, 0);

  // The path goes silent 3 s after the handshake; the upload, slowed to
  // about 3 MB/s, runs across the change.
  std::atomic<Clock::time_point::rep> fellBack{0};
  std::thread watch([&] {
    if (cs_->DSess->CloseChan.WaitFor(deadline + 30s)) fellBack = Clock::now().time_since_epoch().count();
  });
  auto mine = pacedUpload(fd, total, 7, 64 * 1024, 20ms);
  std::string theirs = fgets(line, sizeof line, sinkOut) ? line : "";
  close(fd);
  fclose(sinkOut);
  waitpid(sink, nullptr, 0);
  watch.join();
  ASSERT_TRUE(mine) << mine.error().text();
  EXPECT_EQ(theirs, *mine + "\n") << "the upload arrives whole";

  ASSERT_NE(fellBack.load(), 0) << "DTLS was never given up";
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(fellBack.load()) -
                                                                     (up_.time_since_epoch()));
  std::printf("DTLS given up %lld ms after SetupTunnel (silent from about 3 s, read deadline %lld s)\n",
              static_cast<long long>(after.count()), static_cast<long long>(deadline.count()));
  EXPECT_FALSE(cs_->DtlsConnected.load());
  EXPECT_FALSE(cs_->CloseChan.Fired()) << "the tunnel stays up on TLS";
  EXPECT_TRUE(gw_->WaitCounters([&](const nlohmann::json& c) {
    return c.value("data_frames_received", uint64_t{0}) > (total / 4) / 1400;
  })) << "the upload went on over TLS: "
      << gw_->Counters().dump();
  EXPECT_TRUE(ping(3));
  std::string log = Log();
  EXPECT_TRUE(support::Contains(log, "dtls server to payloadIn error: dtls read: i/o timeout")) << log;
}

}  // namespace
}  // namespace velmo

int main(int argc, char** argv) { return velmo::support::LabMain(argc, argv); }
