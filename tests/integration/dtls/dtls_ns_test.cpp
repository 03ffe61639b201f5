// The DTLS channel against the lab gateway, from the client namespace:
//
//   this test (client ns) ══TLS══► velmo-gateway (gw ns) 198.18.2.2:443 ── vgwN ──► priv ns 198.19.0.10
//                         ──DTLS/UDP──► its DTLS side, UDP 443 ─────────┘
//        utunN 198.18.100.x ─ routes 198.19.0.0/24
//
// Each test starts a gateway with a scenario, logs in, runs SetupTunnel and
// watches where the packets go by the gateway's counters: counters.json for
// CSTP over TLS, dtls_counters.json for DTLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "auth/login.h"
#include "auth/profile.h"
#include "base/config.h"
#include "ciphersuite/cipher_suite.h"
#include "logger/logger.h"
#include "session/session.h"
#include "session/task.h"
#include "support/lab.h"
#include "vpn/tunnel.h"
#include "vpnc/host.h"
#include "vpnc/vpnc.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::Gateway;
using support::Lab;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = 20s) {
  auto end = Clock::now() + bound;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// n echo requests to the private host; true when every one was answered.
bool ping(int n, const char* interval = "0.2") {
  std::string out;
  auto r =
      support::RunProgram({"ping", "-c", std::to_string(n), "-i", interval, "-W", "3", support::kPrivateHost}, &out);
  return r && *r == 0 && has(out, " 0% packet loss");
}

// The DTLS part of a scenario; the rest is the lab's plain gateway without DNS servers.
std::string scenario(const std::string& dtls) {
  return R"({"tunnel": {"dns": [], "dtls": {"offer": true, "port": 443)" + (dtls.empty() ? "" : ", " + dtls) + "}}}";
}

class Dtls : public ::testing::Test {
 protected:
  void SetUp() override {
    const Lab& lab = Lab::Current();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    log_ = lab.StateDir() / (std::string("dtls-") + info->name() + ".log");
    logger::Install(std::make_unique<logger::Logger>(log_.string(), logger::Level::Info));
    vpnc::HostConfig h = vpnc::PlatformHost();
    h.journal = std::make_shared<vpnc::Journal>((lab.StateDir() / "dtls.journal").string());
    vpnc::SetHost(h);
    base::initCfg();
  }

  void TearDown() override {
    if (cs_) UserClose();
    if (gw_) gw_->Stop();
  }

  // Gateway, login, SetupTunnel.
  base::Status Open(const std::string& scenarioJson) {
    auto gw = Gateway::Start(Lab::Current(), scenarioJson);
    if (!gw) return base::Fail(gw.error());
    gw_ = std::move(*gw);
    if (auto st = vpnc::GetLocalInterface(); !st) return st;
    auth::Prof = {};
    auth::Prof.HostWithPort = support::kGatewayHostPort;
    auth::Prof.Scheme = "https://";
    auth::Prof.P12 = Lab::Current().PkiUrl("client-rsa.p12");
    auth::Prof.Username = "alice";
    auth::Prof.Password = "s3cret";
    if (auto st = auth::InitAuth(); !st) return st;
    if (auto st = auth::PasswordAuth(); !st) return st;
    if (auto st = vpn::SetupTunnel(); !st) return st;
    up_ = Clock::now();
    cs_ = session::Sess.CSess();
    return cs_ ? base::Status{} : base::Fail("no current tunnel after SetupTunnel");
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
    EXPECT_TRUE(eventually([] { return session::LiveTasks() == 0; })) << "a tunnel task is still running";
    cs_.reset();
  }

  nlohmann::json DtlsCounters() const {
    auto text = readFile(gw_->RecordDir() / "dtls_counters.json");
    auto j = nlohmann::json::parse(text, nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
  }
  uint64_t DtlsCount(const char* key) const { return DtlsCounters().value(key, uint64_t{0}); }
  uint64_t TlsCount(const char* key) const { return gw_->Counters().value(key, uint64_t{0}); }
  bool WaitDtls(const std::function<bool(const nlohmann::json&)>& pred, std::chrono::milliseconds bound = 10s) {
    return eventually([&] { return pred(DtlsCounters()); }, bound);
  }

  std::string Log() const { return readFile(log_); }

  std::filesystem::path log_;
  std::unique_ptr<Gateway> gw_;
  std::shared_ptr<session::ConnSession> cs_;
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
      EXPECT_TRUE(has(log, line)) << line;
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
  EXPECT_TRUE(has(log, "dtls channel negotiation error:")) << log;
  EXPECT_TRUE(has(log, "dtls channel exit"));
  EXPECT_FALSE(has(log, "dtls payloadOut to server exit")) << "no writer starts without a handshake";
}

// Type 5 from the gateway ends the channel; the next packet goes over TLS.
TEST_F(Dtls, DisconnectFromTheGatewaySendsTrafficBackToTls) {
  ASSERT_TRUE(Open(scenario(R"("cipher_suite": "AES128-GCM-SHA256", "disconnect_after_packets": 3)"))) << Log();
  ASSERT_TRUE(WaitSetup());
  ASSERT_TRUE(cs_->DtlsConnected.load());
  EXPECT_TRUE(ping(3));
  ASSERT_TRUE(cs_->DSess->CloseChan.WaitFor(10s)) << DtlsCounters().dump();
  EXPECT_FALSE(cs_->DtlsConnected.load());
  EXPECT_EQ(cs_->DTLSCipherSuite(), "");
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
  EXPECT_TRUE(has(log, "dtls channel exit"));
  EXPECT_TRUE(has(log, "dtls payloadOut to server exit"));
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
  EXPECT_FALSE(cs_->DTLSPort.empty());
  EXPECT_TRUE(cs_->DTLSId.empty());
  EXPECT_TRUE(ping(3));
  EXPECT_FALSE(cs_->DtlsSetupChan.Fired()) << "no DTLS attempt";
  EXPECT_EQ(DtlsCount("datagramsIn"), 0u);
  EXPECT_FALSE(has(Log().substr(logBefore), "dtls channel"));
}

// ---- bulk transfer through the DTLS channel with datagrams lost ----

// A deterministic byte stream (xorshift), the same on both ends.
void fillPattern(uint64_t& state, uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    p[i] = static_cast<uint8_t>(state);
  }
}

std::string hex(const unsigned char* d, unsigned n) {
  std::string s;
  for (unsigned i = 0; i < n; ++i) s += fmt::format("{:02x}", d[i]);
  return s;
}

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

TEST_F(Dtls, BulkTransferSurvivesLostDatagrams) {
  ASSERT_TRUE(Open(scenario(R"("cipher_suite": "ECDHE-RSA-AES256-GCM-SHA384", "drop": 0.01)"))) << Log();
  ASSERT_TRUE(WaitSetup());
  ASSERT_TRUE(cs_->DtlsConnected.load());

  const uint16_t port = 5201;
  const uint64_t total = 200ull << 20;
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

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, support::kPrivateHost, &a.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  auto began = Clock::now();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  bool written = true;
  for (uint64_t sent = 0; sent < total && written;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - sent));
    fillPattern(state, buf.data(), n);
    EVP_DigestUpdate(md, buf.data(), n);
    for (size_t off = 0; off < n;) {
      ssize_t w = write(fd, buf.data() + off, n - off);
      if (w <= 0) {
        written = false;
        break;
      }
      off += static_cast<size_t>(w);
    }
    sent += n;
  }
  shutdown(fd, SHUT_WR);
  unsigned char d[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, d, &len);
  EVP_MD_CTX_free(md);
  ASSERT_TRUE(written);
  std::string theirs = fgets(line, sizeof line, sinkOut) ? line : "";
  close(fd);
  fclose(sinkOut);
  waitpid(sink, nullptr, 0);
  auto secs = std::chrono::duration<double>(Clock::now() - began).count();
  std::printf("200 MB over DTLS with 1%% loss: %.1f s, %.1f MB/s\n", secs, 200 / secs);

  EXPECT_EQ(theirs, hex(d, len) + " " + std::to_string(total) + "\n");
  auto c = DtlsCounters();
  std::printf("dtls counters: %s\n", c.dump().c_str());
  EXPECT_GT(c.value("datagramsDropped", 0), 1000) << "the gateway dropped datagrams";
  EXPECT_GT(c.value("packetsIn", 0), static_cast<int64_t>(total / 1400)) << "the transfer went over DTLS";
  EXPECT_TRUE(cs_->DtlsConnected.load()) << "losses alone do not end the channel";
}

}  // namespace
}  // namespace velmo

int main(int argc, char** argv) { return velmo::support::LabMain(argc, argv); }
