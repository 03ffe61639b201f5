// The user's disconnect and the window's close against a teardown whose
// route commands hang: both answer while the commands are still stuck, and
// the tunnel's routes are still taken back once, when they come unstuck.
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "control/manager.h"
#include "session/session.h"
#include "vpnc/host.h"
#include "vpnc/local_interface.h"
#include "vpnc/vpnc.h"

using namespace velmo;

namespace {

// Route removals wait until released, as a route(8) that hangs would.
class StuckRunner final : public vpnc::CommandRunner {
 public:
  base::Status Run(const vpnc::Command& c, std::string&) override {
    std::unique_lock lock(mu_);
    ran_.push_back(c.String());
    if (c.String().find(" del ") != std::string::npos) {
      ++stuck_;
      cv_.wait(lock, [&] { return released_; });
      --stuck_;
    }
    return {};
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Stuck() {
    std::lock_guard lock(mu_);
    return stuck_;
  }
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int stuck_ = 0;
  std::vector<std::string> ran_;
};

TEST(Teardown, DisconnectAndCloseDoNotWaitOnStuckRouteCommands) {
  auto dir = std::filesystem::temp_directory_path() / ("velmo-teardown-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto runner = std::make_shared<StuckRunner>();
  vpnc::SetHost(vpnc::HostConfig{runner, std::make_shared<vpnc::LinuxCommandSet>(),
                                 std::make_shared<vpnc::ResolvectlDns>(),
                                 std::make_shared<vpnc::Journal>((dir / "journal").string())});
  vpnc::SetLocalInterface(base::Interface{"eth0", "198.18.0.2", "", "198.18.0.1"});
  auto cs = session::Sess.MakeConnSession({.ServerAddress = "198.51.100.7",
                                           .VPNAddress = "198.18.100.2",
                                           .SplitExclude = {"203.0.113.0/255.255.255.0", "198.51.100.7/32"}});
  cs->SetTunName("utun5");
  ASSERT_TRUE(vpnc::ConfigInterface(*cs));
  ASSERT_TRUE(vpnc::SetRoutes(*cs));
  session::Sess.MakeCurrent(cs);

  // "disconnect" and "close" at once, as the page and the window send them.
  auto disconnect = std::async(std::launch::async, [] { control::DisConnect(); });
  auto close = std::async(std::launch::async, [] { control::DisConnect(); });
  bool disconnectAnswered = disconnect.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  bool closeAnswered = close.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  int stuck = runner->Stuck();
  runner->Release();
  EXPECT_TRUE(disconnectAnswered);
  EXPECT_TRUE(closeAnswered);
  EXPECT_EQ(stuck, 1) << "the answers came while the teardown was stuck in its first command";
  EXPECT_EQ(session::Sess.CSess(), nullptr);
  EXPECT_TRUE(cs->CloseChan.Fired());

  vpnc::ResetRoutes(*cs);  // waits for the restore the disconnect started
  std::vector<std::string> dels;
  for (const auto& l : runner->Ran())
    if (l.find(" del ") != std::string::npos) dels.push_back(l);
  EXPECT_EQ(dels, (std::vector<std::string>{"/sbin/ip route del 198.51.100.7/32 via 198.18.0.1",
                                            "/sbin/ip route del 203.0.113.0/24 via 198.18.0.1",
                                            "/sbin/ip route del 198.51.100.7/32 via 198.18.0.1"}));
  vpnc::TunnelGone(*cs);
  std::filesystem::remove_all(dir);
}

// A "connect" that failed has undone its own tunnel; its disconnect must not
// take down a tunnel that is current now (a reconnect that won the attempt
// lock while the failed one unwound).
TEST(Teardown, FailedConnectLeavesAnotherTunnelUp) {
  auto dir = std::filesystem::temp_directory_path() / ("velmo-failed-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto runner = std::make_shared<StuckRunner>();
  runner->Release();
  vpnc::SetHost(vpnc::HostConfig{runner, std::make_shared<vpnc::LinuxCommandSet>(),
                                 std::make_shared<vpnc::ResolvectlDns>(),
                                 std::make_shared<vpnc::Journal>((dir / "journal").string())});
  vpnc::SetLocalInterface(base::Interface{"eth0", "198.18.0.2", "", "198.18.0.1"});
  auto cs = session::Sess.MakeConnSession({.ServerAddress = "198.51.100.8", .VPNAddress = "198.18.100.3"});
  cs->SetTunName("utun6");
  ASSERT_TRUE(vpnc::ConfigInterface(*cs));
  ASSERT_TRUE(vpnc::SetRoutes(*cs));
  session::Sess.MakeCurrent(cs);

  control::DisConnectAfterFailedConnect();
  EXPECT_EQ(session::Sess.CSess(), cs);
  EXPECT_FALSE(cs->CloseChan.Fired());
  for (const auto& l : runner->Ran()) EXPECT_EQ(l.find(" del "), std::string::npos) << l;

  control::DisConnect();  // the user's disconnect still ends it
  EXPECT_EQ(session::Sess.CSess(), nullptr);
  EXPECT_TRUE(cs->CloseChan.Fired());
  vpnc::ResetRoutes(*cs);
  vpnc::TunnelGone(*cs);
  std::filesystem::remove_all(dir);
}

}  // namespace
