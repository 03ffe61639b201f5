// Routes, DNS and the crash journal against the real kernel, inside a
// private namespace with a physical-looking interface and a default route:
//
//   velmo-hostnet-<pid>:
//     phys0 (veth, peer phys0-peer) 198.18.0.2/24, default via 198.18.0.1
//     utunN         198.18.100.2 (the tunnel, while a test holds it)
//   $HOME and resolv.conf are temp files (VELMO_RESOLV_CONF).
//
// After every teardown the namespace's routes and resolv.conf are compared
// with the snapshot taken before the tunnel came up.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/env_settings.h"
#include "integration/hostnet/netns.h"
#include "session/task.h"
#include "tun/device.h"
#include "vpn/tun.h"
#include "vpnc/host.h"
#include "vpnc/vpnc.h"

// The tests bring a tunnel up with GetLocalInterface, ConfigInterface and SetRoutes, in that
// order, and judge the result by what ip prints and what the files hold, not by the session's own
// state. Teardown is ResetRoutes, then closing the device, then TunnelGone in the tests that build
// their own sessions. The fixture enters the namespace before any of this, so every route a test
// touches is private to it. The crash test does its bring-up in a child process and undoes it from
// the journal alone.
extern char** environ;

namespace velmo::vpnc {
namespace {

namespace fs = std::filesystem;
using velmo::testing::ip;

const std::string kOriginalResolvConf = "# the host's own\nsearch lan.test\nnameserver 198.18.0.1\n";

// A missing file reads as an empty string, so comparing with the original fails as it should, but
// a check that some text is absent would pass. Pair such checks with one for text that must be
// there.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class HostNet : public ::testing::Test {
 protected:
  void SetUp() override {
    ns = std::make_unique<velmo::testing::Netns>("hostnet");
    bool ok = true, all = true;
    for (auto args :
         std::vector<std::vector<std::string>>{{"link", "add", "phys0", "type", "veth", "peer", "name", "phys0-peer"},
                                               {"link", "set", "phys0-peer", "up"},
                                               {"address", "add", "198.18.0.2/24", "dev", "phys0"},
                                               {"link", "set", "phys0", "up"},
                                               {"route", "add", "default", "via", "198.18.0.1"}}) {
      ip(args, &ok);
      all = all && ok;
    }
    ASSERT_TRUE(all);
    char tpl[] = "/tmp/velmo-hostnet-XXXXXX";
    home = ::mkdtemp(tpl);
    resolvConf = home + "/resolv.conf";
    std::ofstream(resolvConf, std::ios::binary) << kOriginalResolvConf;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VELMO_RESOLV_CONF", resolvConf.c_str(), 1);
    base::LoadEnv();
    SetHost(PlatformHost());
    SetLocalInterface(base::Interface{});
    routesBefore = routes();
  }
  void TearDown() override {
    ns.reset();
    fs::remove_all(home);
  }

  // All tables, not just main: the local table holds the entries the kernel adds for an
  // interface's address, so a leftover tunnel address shows up too.
  static std::string routes() { return ip({"-4", "route", "show", "table", "all"}); }
  std::string journal() const { return home + "/.velmo/hostnet.journal"; }

  // A device and a session for it.
  void openTunnel(std::vector<std::string> include, std::vector<std::string> dns,
                  std::vector<std::string> exclude = {"203.0.113.0/255.255.255.0", "198.51.100.7/32"}) {
    auto d = tun::CreateTUN("utun", 1333);
    ASSERT_TRUE(d) << d.error().text();
    dev = *d;
    tunName = *dev->Name();
    cs = std::make_shared<session::ConnSession>(session::Grant{.ServerAddress = "198.51.100.7",
                                                               .VPNAddress = "198.18.100.2",
                                                               .DNS = std::move(dns),
                                                               .SplitInclude = std::move(include),
                                                               .SplitExclude = std::move(exclude)});
    cs->SetTunName(tunName);
    ASSERT_TRUE(GetLocalInterface());
    ASSERT_TRUE(ConfigInterface(*cs));
  }

  // Call after ResetRoutes. Closing comes before the comparison because routes through the tunnel
  // disappear only with its interface.
  void expectRestoredAfterClose() {
    ASSERT_TRUE(dev->Close());
    EXPECT_EQ(routes(), routesBefore);
    EXPECT_EQ(readAll(resolvConf), kOriginalResolvConf);
    EXPECT_FALSE(fs::exists(journal()));
  }

  std::unique_ptr<velmo::testing::Netns> ns;
  std::string home, resolvConf, routesBefore, tunName;
  std::shared_ptr<tun::Device> dev;
  std::shared_ptr<session::ConnSession> cs;
};

TEST_F(HostNet, LocalInterface) {
  ASSERT_TRUE(GetLocalInterface());
  base::Interface i = LocalInterface();
  EXPECT_EQ(i.Name, "phys0");
  EXPECT_EQ(i.Ip4, "198.18.0.2");
  EXPECT_EQ(i.Gateway, "198.18.0.1");
  // Six bytes as two hex digits each, plus five colons: 12 + 5 = 17.
  EXPECT_EQ(i.Mac.size(), 17u) << i.Mac;
  EXPECT_NE(ip({"-o", "link", "show", "phys0"}).find("link/ether " + i.Mac), std::string::npos);
}

TEST_F(HostNet, SplitRoutesAndDns) {
  openTunnel({"198.18.64.0/255.255.192.0"}, {"198.18.100.53", "198.18.100.54"});
  ASSERT_TRUE(SetRoutes(*cs));
  std::string r = ip({"-4", "route", "show"});
  EXPECT_NE(r.find("198.18.64.0/18 dev " + tunName), std::string::npos) << r;
  EXPECT_NE(r.find("203.0.113.0/24 via 198.18.0.1 dev phys0"), std::string::npos) << r;
  EXPECT_NE(r.find("198.51.100.7 via 198.18.0.1 dev phys0"), std::string::npos) << r;
  EXPECT_EQ(r.find("0.0.0.0/1"), std::string::npos) << r;  // a split tunnel keeps the default
  std::string conf = readAll(resolvConf);
  EXPECT_NE(conf.find("nameserver 198.18.100.53\nnameserver 198.18.100.54\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("search lan.test"), std::string::npos);
  EXPECT_TRUE(fs::exists(journal()));

  ResetRoutes(*cs);
  r = ip({"-4", "route", "show"});
  EXPECT_EQ(r.find("via 198.18.0.1"), r.rfind("via 198.18.0.1")) << r;  // only the default is left via G
  EXPECT_EQ(r.find("203.0.113.0/24"), std::string::npos) << r;
  EXPECT_EQ(r.find("198.51.100.7"), std::string::npos) << r;
  EXPECT_NE(r.find("198.18.64.0/18 dev " + tunName), std::string::npos) << "include routes go with the interface";
  expectRestoredAfterClose();
}

TEST_F(HostNet, FullTunnelWhenNoIncludesButDns) {
  openTunnel({}, {"198.18.100.53"});
  ASSERT_TRUE(SetRoutes(*cs));
  std::string r = ip({"-4", "route", "show"});
  EXPECT_NE(r.find("0.0.0.0/1 dev " + tunName), std::string::npos) << r;
  EXPECT_NE(r.find("128.0.0.0/1 dev " + tunName), std::string::npos) << r;
  EXPECT_NE(r.find("198.51.100.7 via 198.18.0.1"), std::string::npos) << r;
  ResetRoutes(*cs);
  expectRestoredAfterClose();
}

TEST_F(HostNet, NoDnsNoDefaultHalves) {
  openTunnel({}, {});
  ASSERT_TRUE(SetRoutes(*cs));
  EXPECT_EQ(ip({"-4", "route", "show"}).find("0.0.0.0/1"), std::string::npos);
  EXPECT_EQ(readAll(resolvConf), kOriginalResolvConf);
  ResetRoutes(*cs);
  expectRestoredAfterClose();
}

TEST_F(HostNet, FailingFirstRouteStopsBeforeDns) {
  bool ok = false;
  ip({"route", "add", "198.18.64.0/18", "via", "198.18.0.1"}, &ok);  // takes the include's place
  ASSERT_TRUE(ok);
  routesBefore = routes();
  openTunnel({"198.18.64.0/255.255.192.0"}, {"198.18.100.53"});
  auto s = SetRoutes(*cs);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("routing error: 198.18.64.0/18 exit status 2")) << s.error().text();
  EXPECT_EQ(ip({"-4", "route", "show"}).find("203.0.113.0/24"), std::string::npos);
  EXPECT_EQ(readAll(resolvConf), kOriginalResolvConf);
  ResetRoutes(*cs);
  expectRestoredAfterClose();
}

// A gateway value that is not an address never reaches ip or resolv.conf.
TEST_F(HostNet, HostileValuesAreRefused) {
  struct Case {
    std::vector<std::string> dns, exclude;
    const char* wantError;
  } cases[] = {
      {{"198.18.100.53\nnameserver 192.0.2.66"},
       {"203.0.113.0/255.255.255.0", "198.51.100.7/32"},
       "invalid DNS server address"},
      {{}, {"-6/8"}, "routing error: \"-6/8\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantError);
    openTunnel({}, c.dns, c.exclude);
    auto s = SetRoutes(*cs);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with(c.wantError)) << s.error().text();
    EXPECT_EQ(readAll(resolvConf), kOriginalResolvConf);
    ResetRoutes(*cs);
    expectRestoredAfterClose();
  }
}

// A split exclusion the host has already (its own default route, a LAN
// route) fails with "File exists" and is refused; teardown must not delete
// the host's route that the failed add never made.
TEST_F(HostNet, ExclusionDuplicatingAHostRouteIsNeverDeleted) {
  struct Case {
    const char* name;
    const char* hostRoute;  // added before the tunnel, or nullptr
    const char* exclude;
    const char* wantError;
  } cases[] = {
      {"default route", nullptr, "0.0.0.0/0.0.0.0", "routing error: 0.0.0.0/0 exit status 2"},
      {"an existing LAN route", "192.0.2.0/24", "192.0.2.0/255.255.255.0", "routing error: 192.0.2.0/24 exit status 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hostRoute != nullptr) {
      bool ok = false;
      ip({"route", "replace", c.hostRoute, "via", "198.18.0.1"}, &ok);
      ASSERT_TRUE(ok);
    }
    routesBefore = routes();
    auto d = tun::CreateTUN("utun", 1333);
    ASSERT_TRUE(d) << d.error().text();
    auto t = std::make_shared<session::ConnSession>(session::Grant{
        .ServerAddress = "198.51.100.7", .VPNAddress = "198.18.100.2", .SplitExclude = {c.exclude, "198.51.100.7/32"}});
    t->SetTunName(*(*d)->Name());
    ASSERT_TRUE(GetLocalInterface());
    ASSERT_TRUE(ConfigInterface(*t));
    auto st = SetRoutes(*t);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.wantError)) << st.error().text();
    ResetRoutes(*t);
    ASSERT_TRUE((*d)->Close());
    TunnelGone(*t);
    EXPECT_EQ(routes(), routesBefore);
    EXPECT_NE(ip({"-4", "route", "show"}).find("default via 198.18.0.1 dev phys0"), std::string::npos);
    EXPECT_FALSE(fs::exists(journal()));
  }
}

// Two tunnels in turn, as across a reconnect: the first is dropped while
// the second comes up, in both orders. The second's routes, DNS and journal
// records stay; the first's are gone.
TEST_F(HostNet, TunnelsRestoreOnlyTheirOwnChanges) {
  struct Tun {
    std::shared_ptr<tun::Device> dev;
    std::shared_ptr<session::ConnSession> cs;
  };
  auto open = [&](const char* address, const char* include, const char* exclude, const char* dns) {
    Tun t;
    auto d = tun::CreateTUN("utun", 1333);
    EXPECT_TRUE(d) << d.error().text();
    if (!d) return t;
    t.dev = *d;
    t.cs = std::make_shared<session::ConnSession>(session::Grant{.ServerAddress = "198.51.100.7",
                                                                 .VPNAddress = address,
                                                                 .DNS = {dns},
                                                                 .SplitInclude = {include},
                                                                 .SplitExclude = {exclude, "198.51.100.7/32"}});
    t.cs->SetTunName(*t.dev->Name());
    return t;
  };
  // What the tun writer does as the tunnel ends.
  auto drop = [](Tun& t) {
    t.cs->CloseChan.Fire();
    ResetRoutes(*t.cs);
    (void)t.dev->Close();
    TunnelGone(*t.cs);
  };
  ASSERT_TRUE(GetLocalInterface());
  for (bool secondFirst : {false, true}) {
    SCOPED_TRACE(secondFirst ? "second up before the first's teardown" : "first's teardown races the bring-up");
    Tun first = open("198.18.100.2", "198.18.64.0/255.255.192.0", "203.0.113.0/255.255.255.0", "198.18.100.53");
    Tun second = open("198.18.101.2", "198.18.128.0/255.255.192.0", "192.0.2.0/255.255.255.0", "198.18.101.53");
    ASSERT_TRUE(first.cs && second.cs);
    ASSERT_TRUE(ConfigInterface(*first.cs));
    ASSERT_TRUE(SetRoutes(*first.cs));
    if (secondFirst) {
      ASSERT_TRUE(ConfigInterface(*second.cs));
      ASSERT_TRUE(SetRoutes(*second.cs));
      drop(first);
    } else {
      // The bring-up waits for the dropped tunnel's restore, which runs beside it.
      first.cs->CloseChan.Fire();
      std::thread late([&] {
        ResetRoutes(*first.cs);
        (void)first.dev->Close();
        TunnelGone(*first.cs);
      });
      ASSERT_TRUE(ConfigInterface(*second.cs));
      ASSERT_TRUE(SetRoutes(*second.cs));
      late.join();
      ResetRoutes(*first.cs);  // a second teardown of it (the user's) changes nothing
    }
    std::string r = ip({"-4", "route", "show"});
    const std::string secondName = second.cs->TunName();
    EXPECT_NE(r.find("198.18.128.0/18 dev " + secondName), std::string::npos) << r;
    EXPECT_EQ(r.find("198.18.64.0/18"), std::string::npos) << r;
    EXPECT_NE(r.find("192.0.2.0/24 via 198.18.0.1"), std::string::npos) << r;
    EXPECT_NE(r.find("198.51.100.7 via 198.18.0.1"), std::string::npos) << r;
    EXPECT_EQ(r.find("203.0.113.0/24"), std::string::npos) << r;
    EXPECT_EQ(ip({"-o", "link", "show", first.cs->TunName()}, nullptr).find(first.cs->TunName() + ":"),
              std::string::npos);
    std::string conf = readAll(resolvConf);
    EXPECT_NE(conf.find("nameserver 198.18.101.53\n"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("198.18.100.53"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("nameserver 198.18.0.1\n"), std::string::npos) << conf;
    auto records = Journal(journal()).Load();
    ASSERT_TRUE(records);
    EXPECT_FALSE(records->empty());
    for (const Undo& u : *records) EXPECT_TRUE(u.tunnel.starts_with(secondName + "#")) << u.Describe();

    drop(second);
    EXPECT_EQ(routes(), routesBefore);
    EXPECT_EQ(readAll(resolvConf), kOriginalResolvConf);
    EXPECT_FALSE(fs::exists(journal()));
  }
}

// The tunnel's Close restores the host whoever ends it: with the real pumps
// over the real device, routes and resolv.conf go back to the snapshot and
// the interface goes, on each way a tunnel ends.
TEST_F(HostNet, TunnelCloseRestoresTheHost) {
  struct Case {
    const char* name;
    bool closeBeforePumps;  // the user's disconnect while bring-up still runs
    std::function<void(session::ConnSession&)> end;
  } cases[] = {
      {"gateway lost (a channel's close)", false, [](session::ConnSession& c) { c.Close(); }},
      {"user disconnect (restore, then close)", false,
       [](session::ConnSession& c) {
         EXPECT_TRUE(RestoreTunnel(c, std::chrono::seconds(10)));
         c.Disconnect();
       }},
      {"closed before the pumps started", true, [](session::ConnSession& c) { c.Close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    openTunnel({"198.18.64.0/255.255.192.0"}, {"198.18.100.53"});
    if (c.closeBeforePumps) {
      ASSERT_TRUE(SetRoutes(*cs));
      c.end(*cs);
      vpn::startPumps(dev, cs);
    } else {
      vpn::startPumps(dev, cs);
      ASSERT_TRUE(SetRoutes(*cs));
      EXPECT_NE(readAll(resolvConf), kOriginalResolvConf);
      c.end(*cs);
    }
    // Nobody else asks for the restore: the close's own task must do it all.
    for (int i = 0; i < 1000 && session::LiveTasks() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(session::LiveTasks(), 0);
    EXPECT_LT(dev->File(), 0);
    EXPECT_EQ(ip({"-o", "link", "show", tunName}, nullptr).find(tunName + ":"), std::string::npos);
    EXPECT_EQ(routes(), routesBefore);
    EXPECT_EQ(readAll(resolvConf), kOriginalResolvConf);
    EXPECT_FALSE(fs::exists(journal()));
  }
}

// A run killed after SetRoutes leaves its journal; the next start's restore
// puts routes and resolv.conf back.
TEST_F(HostNet, RestoreAfterSigkill) {
  const std::string before = routes();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The helper's stdout becomes the pipe. It inherits this thread's namespace, and through environ
  // the temporary HOME and the host namespace's id, which it checks before doing anything.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  char* argv[] = {const_cast<char*>(CRASH_HELPER), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, CRASH_HELPER, &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);

  // Wait (bounded) for the helper to report its routes set (its log lines
  // share the stream).
  std::string line;
  // A read can end in the middle of a line, so the trailing newline is required as well.
  auto ready = [&] { return line.find("ready utun") != std::string::npos && line.ends_with("\n"); };
  // At most 200 waits of 100 ms, so a silent helper costs about 20 seconds.
  for (int i = 0; i < 200 && !ready(); ++i) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      // Zero bytes means the helper exited early; the assertion after the kill then fails and
      // shows its output.
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
  }
  ::close(out[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked only after the kill and the wait, so a failure leaves no helper running.
  ASSERT_TRUE(ready()) << line;

  EXPECT_TRUE(fs::exists(journal()));
  std::string left = ip({"-4", "route", "show"});
  // This route goes through phys0, so it outlives the tunnel's interface and only the journal can
  // lead to its removal.
  EXPECT_NE(left.find("203.0.113.0/24 via 198.18.0.1"), std::string::npos) << left;
  EXPECT_NE(readAll(resolvConf), kOriginalResolvConf);

  // This process never opened the helper's tunnel, so the file is all it has to work from.
  ASSERT_TRUE(RestoreFromJournal());
  EXPECT_EQ(routes(), before);
  EXPECT_EQ(readAll(resolvConf), kOriginalResolvConf);
  EXPECT_FALSE(fs::exists(journal()));
}

}  // namespace
}  // namespace velmo::vpnc
