// The tunnel's data path against the lab gateway, from the client namespace:
//
//   this test (client ns) ══TLS/CSTP══► velmo-gateway (gw ns) ── vgwN ──► priv ns 198.19.0.10
//        utunN 198.18.100.x ─ routes 198.19.0.0/24 ─┘                         datapath_peer
//
// Each test logs in, runs SetupTunnel, drives traffic or silence through
// the tunnel and ends it; host commands run for real through a runner that
// also keeps a list of them, so route restores can be counted.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "auth/login.h"
#include "auth/tls_conn.h"
#include "base/config.h"
#include "session/session.h"
#include "session/task.h"
#include "support/checks.h"
#include "support/lab.h"
#include "support/lab_tunnel.h"
#include "vpnc/vpnc.h"

extern char** environ;

namespace velmo {
namespace {

using namespace std::chrono_literals;
using support::Lab;

// Runs every command for real and keeps the list.
class CountingRunner final : public vpnc::CommandRunner {
 public:
  base::Status Run(const vpnc::Command& c, std::string& output) override {
    {
      std::lock_guard lock(mu_);
      ran_.push_back(c.String());
    }
    return real_.Run(c, output);
  }
  // Commands that remove the host route to the gateway.
  size_t ServerRouteRemovals() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& r : ran_)
      if (r.find("route del " + std::string(support::kGatewayAddress) + "/32") != std::string::npos) ++n;
    return n;
  }

 private:
  vpnc::ExecRunner real_;
  mutable std::mutex mu_;
  std::vector<std::string> ran_;
};

// datapath_peer in the private namespace, its standard output on a pipe.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& args) {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    std::vector<std::string> argv{"ip", "netns", "exec", Lab::Current().Namespace("priv"), DATAPATH_PEER};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    EXPECT_EQ(posix_spawnp(&pid_, "ip", &fa, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    out_ = p[0];
  }
  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  // One line of its output, waiting at most bound.
  std::string ReadLine(std::chrono::milliseconds bound = 120s) {
    auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd pfd{out_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[256];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// Sends `bytes` of the pattern to the private host's sink; both hashes.
std::pair<std::string, std::string> upload(uint16_t port, uint64_t bytes, uint64_t seed) {
  Peer peer({"sink", std::to_string(port)});
  if (peer.ReadLine() != "ready") return {"peer not ready", ""};
  int fd = support::DialPrivateHost(port);
  if (fd < 0) return {"connect failed", ""};
  auto mine = support::SendPattern(fd, bytes, seed);
  if (!mine) {
    close(fd);
    return {mine.error().text(), ""};
  }
  std::string theirs = peer.ReadLine();
  close(fd);
  return {*mine, theirs};
}

// Receives `bytes` of the pattern from the private host's source; both hashes.
std::pair<std::string, std::string> download(uint16_t port, uint64_t bytes, uint64_t seed) {
  Peer peer({"source", std::to_string(port), std::to_string(bytes), std::to_string(seed)});
  if (peer.ReadLine() != "ready") return {"peer not ready", ""};
  int fd = support::DialPrivateHost(port);
  if (fd < 0) return {"connect failed", ""};
  support::Sha256 sha;
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t got = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    sha.Update(buf.data(), static_cast<size_t>(n));
    got += static_cast<uint64_t>(n);
  }
  close(fd);
  return {peer.ReadLine(), sha.Hex() + " " + std::to_string(got)};
}

bool ping() {
  auto r = support::RunProgram({"ping", "-c", "3", "-i", "0.2", "-W", "3", support::kPrivateHost});
  return r && *r == 0;
}

// The scenario's shape: no DNS servers, so the namespace's resolver is
// never touched; the test adds what it changes.
std::string scenario(const std::string& tunnelExtra, const std::string& data = "") {
  return R"({"tunnel": {"dns": [])" + (tunnelExtra.empty() ? "" : ", " + tunnelExtra) + "}" +
         (data.empty() ? "" : R"(, "data": {)" + data + "}") + "}";
}

class Datapath : public support::LabTunnelTest {
 protected:
  void SetUp() override {
    SetUpLogAndHost("datapath", runner_);
    base::Cfg.NoDTLS = true;
  }

  void TearDown() override {
    if (auto cs = session::Sess.CSess()) {
      session::Sess.ActiveClose = true;
      vpnc::ResetRoutes(*cs);
      cs->Close();
    }
    EXPECT_TRUE(support::Eventually([] { return session::LiveTasks() == 0; })) << "a tunnel task is still running";
    if (gw_) gw_->Stop();
  }

  // The user's disconnect: ActiveClose, the routes, then Close.
  void UserClose() {
    session::Sess.ActiveClose = true;
    vpnc::ResetRoutes(*cs_);
    cs_->Close();
    EXPECT_TRUE(support::Eventually([] { return session::LiveTasks() == 0; }));
  }

  // Both ends agree on the tunnel's byte counts once the stream is quiet.
  void ExpectCountersMatchGateway() {
    EXPECT_TRUE(support::Eventually([&] {
      auto c = gw_->Counters();
      return c.value("bytes_received", uint64_t{0}) == cs_->Stat.BytesSent.load() &&
             c.value("bytes_sent", uint64_t{0}) == cs_->Stat.BytesReceived.load();
    })) << gw_->Counters().dump()
        << " client sent " << cs_->Stat.BytesSent << " received " << cs_->Stat.BytesReceived;
  }

  std::shared_ptr<CountingRunner> runner_ = std::make_shared<CountingRunner>();
};

TEST_F(Datapath, PingAndBulkTransferArriveIntact) {
  ASSERT_TRUE(Open(scenario(""))) << Log();
  EXPECT_NE(cs_->TunName(), "utun");
  EXPECT_TRUE(ping());
  auto [mine, theirs] = upload(5001, 200ull << 20, 1);
  EXPECT_EQ(mine, theirs) << "200 MB to the private host";
  auto [sent, got] = download(5002, 64ull << 20, 2);
  EXPECT_EQ(sent, got) << "64 MB from the private host";
  ExpectCountersMatchGateway();

  // A disconnect the user asked for restores the routes itself; the tun
  // writer leaves them alone.
  size_t before = runner_->ServerRouteRemovals();
  UserClose();
  EXPECT_EQ(runner_->ServerRouteRemovals() - before, 2u) << "one ResetRoutes: server route and its /32 exclude";
  EXPECT_EQ(session::Sess.CSess(), nullptr);
  std::string log = Log();
  for (const char* line : {"tls channel exit", "tls payloadOut to server exit", "tun to payloadOut exit",
                           "payloadIn to tun exit", "dead peer detection timer exit", "read dead timer exit"})
    EXPECT_TRUE(support::Contains(log, line)) << line;
}

// The gateway packs frames several to a record, or cuts each across two;
// with its own DPD requests inside. Nothing is lost, every request answered.
TEST_F(Datapath, GatewayRecordBoundariesDoNotMatter) {
  struct Case {
    const char* name;
    const char* data;
  };
  for (const Case& k : {Case{"coalesced", R"("frames_per_record": 8, "dpd_interval": 1)"},
                        Case{"split", R"("split_frames": true, "dpd_interval": 1)"}}) {
    SCOPED_TRACE(k.name);
    const size_t logFrom = Log().size();
    ASSERT_TRUE(Open(scenario("", k.data))) << Log();
    auto [sent, got] = download(5003, 48ull << 20, 3);
    EXPECT_EQ(sent, got);
    auto [mine, theirs] = upload(5004, 16ull << 20, 4);
    EXPECT_EQ(mine, theirs);
    EXPECT_TRUE(ping());
    EXPECT_TRUE(gw_->WaitCounters([](const nlohmann::json& c) {
      return c.value("dpd_requests_sent", 0) >= 2 && c.value("dpd_responses_received", 0) >= 2;
    })) << gw_->Counters().dump();
    ExpectCountersMatchGateway();
    auto c = gw_->Counters();
    // The scenario really did what it says.
    if (std::string(k.name) == "coalesced") {
      EXPECT_LT(c.value("records_sent", 0) * 4, c.value("frames_sent", 0)) << c.dump();
    } else {
      EXPECT_GE(c.value("records_sent", 0), 2 * c.value("frames_sent", 0) - 2) << c.dump();
    }
    EXPECT_FALSE(support::Contains(Log().substr(logFrom), "tls server to payloadIn error")) << Log().substr(logFrom);
    UserClose();
    gw_->Stop();
  }
}

// A gateway that announces no DPD interval: requests every 10 s, a read
// deadline of 15 s, and the idle tunnel stays up.
TEST_F(Datapath, IdleTunnelWithoutAnnouncedDpdStaysUp) {
  ASSERT_TRUE(Open(scenario(R"("dpd": 0)"))) << Log();
  ASSERT_EQ(cs_->Granted.TLSDpdTime, 0);
  for (int s = 0; s < 60 && !cs_->CloseChan.Fired(); ++s) std::this_thread::sleep_for(1s);
  EXPECT_FALSE(cs_->CloseChan.Fired()) << Log();
  EXPECT_EQ(session::Sess.CSess(), cs_);
  EXPECT_GE(gw_->Counters().value("dpd_requests_received", 0), 4);
  EXPECT_TRUE(ping());
  UserClose();
}

// A gateway that goes silent: the read deadline passes, the tunnel closes on
// its own and the tun writer restores the routes, once.
TEST_F(Datapath, SilentGatewayEndsTheTunnelAndRoutesAreRestoredOnce) {
  ASSERT_TRUE(Open(scenario(R"("dpd": 0)", R"("silent_after_seconds": 1)"))) << Log();
  auto sessClose = session::Sess.CloseChan();
  size_t before = runner_->ServerRouteRemovals();
  ASSERT_TRUE(sessClose->WaitFor(60s)) << "the tunnel outlived its read deadline";
  EXPECT_EQ(session::Sess.CSess(), nullptr);
  ASSERT_TRUE(support::Eventually([] { return session::LiveTasks() == 0; }));
  EXPECT_EQ(runner_->ServerRouteRemovals() - before, 2u) << "exactly one ResetRoutes";
  std::string routes;
  support::RunProgram({"ip", "route", "show"}, &routes);
  EXPECT_FALSE(support::Contains(routes, std::string(support::kGatewayAddress) + " via")) << routes;
  std::string log = Log();
  EXPECT_TRUE(support::Contains(log, "tls server to payloadIn error:")) << log;
  EXPECT_TRUE(support::Contains(log, "tls channel exit"));
  EXPECT_TRUE(support::Contains(log, "payloadIn to tun exit"));
  cs_.reset();
}

// The gateway ends the session with a disconnect frame and then says
// nothing more on an open connection: the tunnel ends at once, as a dropped
// connection would, instead of at its read deadline (35 s here).
TEST_F(Datapath, DisconnectFrameFromTheGatewayEndsTheTunnel) {
  ASSERT_TRUE(Open(scenario("", R"("disconnect_after_seconds": 1)"))) << Log();
  auto sessClose = session::Sess.CloseChan();
  ASSERT_TRUE(sessClose->WaitFor(15s)) << "the tunnel waited for its read deadline";
  EXPECT_EQ(session::Sess.CSess(), nullptr);
  ASSERT_TRUE(support::Eventually([] { return session::LiveTasks() == 0; }));
  EXPECT_TRUE(support::Contains(Log(), "tls receive disconnect")) << Log();
  bool sent = false;
  for (const auto& e : gw_->Events()) sent = sent || e.value("event", "") == "disconnect_sent";
  EXPECT_TRUE(sent);
  cs_.reset();
}

// The user's disconnect reaches the gateway as a disconnect frame, which
// frees the session there at once.
TEST_F(Datapath, UserDisconnectIsSentToTheGateway) {
  ASSERT_TRUE(Open(scenario(""))) << Log();
  EXPECT_TRUE(ping());
  session::Sess.ActiveClose = true;
  vpnc::ResetRoutes(*cs_);
  cs_->Disconnect();
  EXPECT_TRUE(support::Eventually([] { return session::LiveTasks() == 0; }));
  EXPECT_TRUE(gw_->WaitCounters([](const nlohmann::json& c) { return c.value("disconnects_received", 0) == 1; }))
      << gw_->Counters().dump();
  std::string reason;
  bool recorded = false;
  EXPECT_TRUE(support::Eventually([&] {
    for (const auto& e : gw_->Events()) {
      recorded = recorded || e.value("event", "") == "client_disconnect";
      if (e.value("event", "") == "tunnel_end") reason = e.value("reason", "");
    }
    return recorded && !reason.empty();
  }));
  EXPECT_EQ(reason, "client sent disconnect");
  cs_.reset();
}

// A route the host refuses: SetupTunnel fails, nothing of the tunnel keeps
// running, no tunnel is current and the gateway connection is closed.
TEST_F(Datapath, RouteFailureDuringBringUpUndoesIt) {
  auto st = Open(scenario(R"("split_include": ["198.19.0.0/255.255.255.0", "no-such-net/255.255.255.0"])"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("routing error")) << st.error().text();
  EXPECT_EQ(session::Sess.CSess(), nullptr);
  EXPECT_TRUE(session::Sess.CloseChan()->Fired());
  ASSERT_NE(auth::Conn(), nullptr);
  EXPECT_TRUE(auth::Conn()->Closed());
  ASSERT_TRUE(support::Eventually([] { return session::LiveTasks() == 0; }));
  std::string log = Log();
  EXPECT_TRUE(support::Contains(log, "payloadIn to tun exit")) << log;
  for (const char* never : {"tls channel negotiation succeeded", "tls channel exit", "dead peer detection timer exit",
                            "read dead timer exit"})
    EXPECT_FALSE(support::Contains(log, never)) << never;
}

}  // namespace
}  // namespace velmo

int main(int argc, char** argv) { return velmo::support::LabMain(argc, argv); }
