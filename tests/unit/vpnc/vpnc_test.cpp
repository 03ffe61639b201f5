// Host configuration as data: value parsing, the two command sets and the
// scutil scripts (recorded, never run), the resolv.conf rewrite, the journal
// and its restore, and the gateway-discovery parsers.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/env_settings.h"
#include "utils/ip_mask.h"
#include "utils/ipv4.h"
#include "vpnc/gateway_discovery.h"
#include "vpnc/host.h"
#include "vpnc/recording_runner.h"
#include "vpnc/vpnc.h"

namespace velmo::vpnc {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps bytes unchanged for the byte-equal comparisons. A file that cannot be opened
// reads as an empty string, so a test that cares about absence checks fs::exists instead.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The stream is closed when the function returns, so the data can be read back by path at once. No
// mode is set here: a new file gets what the umask leaves, and an existing one keeps its own.
void writeAll(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// Owns a fresh directory for the life of one test, so journals and resolv.conf copies of different
// tests cannot meet.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tpl[] = "/tmp/velmo-vpnc-XXXXXX";
    path_ = ::mkdtemp(tpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  // Plain joining that yields a string, not an fs::path. The name may hold a subdirectory
  // ("sub/journal") or be empty, which gives the directory itself with a slash at the end.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(Values, IpMaskToCIDR) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"10.0.0.0/255.0.0.0", "10.0.0.0/8"},
      {"192.168.10.0/255.255.255.0", "192.168.10.0/24"},
      {"10.1.0.0/255.0.255.0", "10.1.0.0/0"},
      {"203.0.113.7/32", "203.0.113.7/32"},
      {"10.1.2.3/255.0.0.0", "10.1.2.3/8"},
      {"198.18.0.0/0.0.0.0", "198.18.0.0/0"},
      {"198.18.0.5", "198.18.0.5/0"},
      {"x/y", "x/0"},
      {"198.18.0.0/255.255.255.255", "198.18.0.0/32"},
  };
  for (const Case& c : cases) EXPECT_EQ(utils::IpMaskToCIDR(c.in), c.want) << c.in;
}

TEST(Values, StrictAddressesAndSplitEntries) {
  for (const char* ok : {"0.0.0.0", "198.18.0.1", "255.255.255.255", "203.0.113.250"}) {
    ASSERT_TRUE(utils::IPv4::Parse(ok)) << ok;
    EXPECT_EQ(utils::IPv4::Parse(ok)->text(), ok);
  }
  // The entry with a line break matters because addresses are written into line-based scutil
  // scripts, where the rest of the text would become a command of its own. Leading zeros, blanks
  // and a prefix length are refused too.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.0.0.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "-1.2.3.4",
                          "1.2.3.4\nremove State:/Network/Global/IPv4", "1..2.3", "0x1.2.3.4", "1.2.3.4/32"}) {
    EXPECT_FALSE(utils::IPv4::Parse(bad)) << bad;
  }
  struct Case {
    const char* entry;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"198.18.0.0/255.254.0.0", "198.18.0.0/15"},
      {"203.0.113.7/32", "203.0.113.7/32"},
      {"198.18.1.2/255.0.0.0", "198.18.1.2/8"},
      {"0.0.0.0/0.0.0.0", "0.0.0.0/0"},
      {"198.18.1.0/255.0.255.0", nullptr},  // a mask with holes is no netmask
      {"198.18.1.0", nullptr},
      {"198.18.1.0/33", nullptr},
      {"198.18.1.0/024", nullptr},
      {"-interface/8", nullptr},
      {"198.18.1.0/24 -interface", nullptr},
      {"198.18.1.0/", nullptr},
  };
  for (const Case& c : cases) {
    auto p = utils::ParseSplitEntry(c.entry);
    if (c.want == nullptr) {
      EXPECT_FALSE(p) << c.entry;
    } else {
      ASSERT_TRUE(p) << c.entry;
      EXPECT_EQ(p->text(), c.want);
    }
  }
  // The /16 mask clears the last two octets, 1.2, and leaves 198.18.0.0.
  EXPECT_EQ(utils::ParseSplitEntry("198.18.1.2/255.255.0.0")->Network().text(), "198.18.0.0/16");
}

TEST(Scutil, TemplatesAndScripts) {
  // Exact byte counts, so a change of even one blank or tab in a template shows up here.
  EXPECT_EQ(kScutilSetTemplate.size(), 287u);
  EXPECT_EQ(kScutilRemoveTemplate.size(), 120u);

  // The last value is fullTunnel, which is switched off further down to get the split form of the
  // same request.
  DnsRequest r{Tunnel{*InterfaceName::Parse("utun3"), *utils::IPv4::Parse("198.18.8.2")},
               {*utils::IPv4::Parse("198.18.0.53"), *utils::IPv4::Parse("198.18.0.54")},
               true};
  // The script builds two dictionaries, one for DNS and one for IPv4. d.init empties the working
  // dictionary before each, so the DNS keys do not leak into the IPv4 entry.
  const std::string full =
      "\n\t\topen\n\t\td.init\n\t\td.add ServerAddresses * 198.18.0.53 198.18.0.54\n"
      "        d.add SearchOrder 1\n        d.add SupplementalMatchDomains * \"\"\n"
      "\t\tset State:/Network/Service/utun3/DNS\n\n\t\td.init\n\t\td.add Router 198.18.8.2\n"
      "\t\td.add Addresses * 198.18.8.2\n\t\td.add InterfaceName utun3\n"
      "        d.add OverridePrimary # 1\n\t\tset State:/Network/Service/utun3/IPv4\n\t\tclose\n\t";
  EXPECT_EQ(ScutilSetScript(r), full);
  // The sole difference in the split form is the OverridePrimary line. Its text goes but its
  // indentation and line break stay, which is why the expected script has a line of eight blanks.
  r.fullTunnel = false;
  const std::string split =
      "\n\t\topen\n\t\td.init\n\t\td.add ServerAddresses * 198.18.0.53 198.18.0.54\n"
      "        d.add SearchOrder 1\n        d.add SupplementalMatchDomains * \"\"\n"
      "\t\tset State:/Network/Service/utun3/DNS\n\n\t\td.init\n\t\td.add Router 198.18.8.2\n"
      "\t\td.add Addresses * 198.18.8.2\n\t\td.add InterfaceName utun3\n"
      "        \n\t\tset State:/Network/Service/utun3/IPv4\n\t\tclose\n\t";
  EXPECT_EQ(ScutilSetScript(r), split);
  // Removal needs the interface name alone, since both keys are built from it. That lets a later
  // run undo the DNS state from a journal record without the original request.
  EXPECT_EQ(ScutilRemoveScript(*InterfaceName::Parse("utun3")),
            "\n        open\n        remove State:/Network/Service/utun3/IPv4\n"
            "        remove State:/Network/Service/utun3/DNS\n        close\n\t");
}

// One tunnel, set up and torn down on a host whose commands are recorded.
struct Scenario {
  const char* name;
  // An empty list together with DNS servers means a full tunnel. Without DNS servers the expected
  // lists hold no default route into the tunnel.
  std::vector<std::string> splitInclude;
  std::vector<std::string> dns;
  // When filled, the DNS servers get /32 routes into the tunnel. excludeDomains has no such
  // effect.
  std::vector<std::string> includeDomains;
  std::vector<std::string> excludeDomains;
  // Stored in the session before SetRoutes and given to DynamicAddExcludeRoutes after it, like
  // addresses learned from DNS answers while connected.
  std::vector<std::string> learnedExclude;
  const char* failWhen;                // a command piece that fails, or nullptr
  // Goes with failWhen or with an input that is refused. If it is set, a SetRoutes that succeeds
  // fails the scenario.
  const char* wantError;               // SetRoutes' error prefix, or nullptr
  // Compared as a whole, so order, repeats and extra commands all count.
  std::vector<std::string> wantSet;    // commands of ConfigInterface + SetRoutes
  std::vector<std::string> wantReset;  // commands of ResetRoutes
};

// The functions under test find their host and local interface in process-wide state set by
// SetHost and SetLocalInterface. A test must therefore call use() before anything else, or it
// would work on what an earlier test installed.
class Recorded : public ::testing::Test {
 protected:
  // The parameters are taken by value so that run can pass commands_ and dns_ themselves: the
  // copies exist before the members are assigned.
  void use(std::shared_ptr<const CommandSet> commands, std::shared_ptr<DnsBackend> dns) {
    commands_ = std::move(commands);
    dns_ = std::move(dns);
    // A new runner also drops the recorded commands and FailWhen rules of the scenario before.
    runner = std::make_shared<RecordingRunner>();
    SetHost(HostConfig{runner, commands_, dns_, std::make_shared<Journal>(dir / "journal")});
    SetLocalInterface(base::Interface{"en0", "203.0.113.10", "aa:bb:cc:dd:ee:ff", "203.0.113.1"});
  }
  // Takes one scenario through a connection's whole life: interface, routes, learned routes, then
  // reset. The recorder is emptied before the reset, so the two halves are compared separately.
  void run(const Scenario& s) {
    SCOPED_TRACE(s.name);
    use(commands_, dns_);
    // The server address is also the one split exclude. The expected lists therefore add its route
    // once but take it back twice, once for each role.
    session::ConnSession cs({.ServerAddress = "198.51.100.7",
                             .VPNAddress = "198.18.8.2",
                             .DNS = s.dns,
                             .SplitInclude = s.splitInclude,
                             .SplitExclude = {"198.51.100.7/32"},
                             .DynamicSplitIncludeDomains = s.includeDomains,
                             .DynamicSplitExcludeDomains = s.excludeDomains});
    cs.SetTunName("utun3");
    if (!s.learnedExclude.empty()) cs.DynamicSplitExcludeResolved.Store("app.corp.test", s.learnedExclude);
    // Must follow use(), which replaces the runner. The second argument is the output the failed
    // command appears to print.
    if (s.failWhen != nullptr) runner->FailWhen(s.failWhen, "route: writing to routing socket: File exists\n");
    // Succeeds in all scenarios, as the failWhen pieces match route commands alone.
    ASSERT_TRUE(ConfigInterface(cs));
    auto st = SetRoutes(cs);
    if (s.wantError == nullptr) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().text().starts_with(s.wantError)) << st.error().text();
    }
    // Also runs after a failed SetRoutes, but the learned list is empty in those scenarios and
    // adds no command.
    DynamicAddExcludeRoutes(s.learnedExclude);
    EXPECT_EQ(linesOf(), s.wantSet);
    runner->Clear();
    ResetRoutes(cs);
    EXPECT_EQ(linesOf(), s.wantReset);
    // Holds for failed set-ups too: once the reset is done, no record may be left for the next
    // start to undo.
    EXPECT_FALSE(fs::exists(dir / "journal"));
  }
  // Command lines, with a scutil script shown by its first distinctive line.
  std::vector<std::string> linesOf() {
    std::vector<std::string> out;
    for (const Command& c : runner->Commands()) {
      std::string l = c.String();
      // Scripts are told apart by content: OverridePrimary occurs in the full-tunnel form,
      // "remove" in the removal script, and what has neither counts as the split form. The exact
      // text is checked in the Scutil test.
      if (!c.input.empty())
        l += c.input.find("OverridePrimary") != std::string::npos ? " <set full>"
             : c.input.find("remove") != std::string::npos        ? " <remove>"
                                                                  : " <set split>";
      out.push_back(l);
    }
    return out;
  }

  // Kept for the whole test while use() opens a new Journal on the same path, so a file left by
  // one scenario would be met by the next.
  TempDir dir;
  std::shared_ptr<RecordingRunner> runner;
  std::shared_ptr<const CommandSet> commands_;
  std::shared_ptr<DnsBackend> dns_;
};

// The VPN address stands at both ends of the point-to-point link, and the mask covers that single
// host.
const char* kIfconfig = "/sbin/ifconfig utun3 inet 198.18.8.2 198.18.8.2 netmask 255.255.255.255 up";
const char* kServerRoute = "/sbin/route add -net 198.51.100.7/32 203.0.113.1";
// The first line takes back the server route in its -host form, the second the same address as a
// split exclude in -net form.
const std::vector<std::string> kMacReset = {"/sbin/route delete -host 198.51.100.7 203.0.113.1",
                                            "/sbin/route delete -net 198.51.100.7/32 203.0.113.1"};

// The first list is copied and extended, so shared lists such as kMacReset stay unchanged and
// calls can be nested.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Recorded, MacCommandLists) {
  use(std::make_shared<MacCommandSet>(), std::make_shared<ScutilDns>());
  const Scenario cases[] = {
      {"two includes, server route, DNS",
       {"198.18.64.0/255.255.192.0", "198.19.0.0/255.255.0.0"},
       {"198.18.0.53", "198.18.0.54"},
       {},
       {},
       {},
       nullptr,
       nullptr,
       {kIfconfig, "/sbin/route add -net 198.18.64.0/18 198.18.8.2", "/sbin/route add -net 198.19.0.0/16 198.18.8.2",
        kServerRoute, "/usr/sbin/scutil <set split>"},
       plus(kMacReset, {"/usr/sbin/scutil <remove>"})},
      {"full tunnel: no includes, DNS",
       {},
       {"198.18.0.53"},
       {},
       {},
       {},
       nullptr,
       nullptr,
       {kIfconfig, kServerRoute, "/usr/sbin/scutil <set full>"},
       plus(kMacReset, {"/usr/sbin/scutil <remove>"})},
      {"no DNS: no service state", {}, {}, {}, {}, {}, nullptr, nullptr, {kIfconfig, kServerRoute}, kMacReset},
      {"first include fails: nothing after it, no route taken back that was not added",
       {"198.18.64.0/255.255.192.0", "198.19.0.0/255.255.0.0"},
       {"198.18.0.53"},
       {},
       {},
       {},
       "198.18.64.0/18",
       "routing error: 198.18.64.0/18 exit status 1",
       {kIfconfig, "/sbin/route add -net 198.18.64.0/18 198.18.8.2"},
       {"/usr/sbin/scutil <remove>"}},
      {"server route exists already (not ours): it is never deleted",
       {},
       {},
       {},
       {},
       {},
       "198.51.100.7/32",
       "routing error: 198.51.100.7/32 exit status 1",
       {kIfconfig, kServerRoute},
       {}},
      {"include domains: DNS servers routed into the tunnel first",
       {"198.18.64.0/255.255.192.0"},
       {"198.18.0.53", "198.18.0.54"},
       {"corp.test"},
       {},
       {},
       nullptr,
       nullptr,
       {kIfconfig, "/sbin/route add -net 198.18.64.0/18 198.18.8.2", kServerRoute,
        "/sbin/route add -net 198.18.0.53/32 198.18.8.2", "/sbin/route add -net 198.18.0.54/32 198.18.8.2",
        "/usr/sbin/scutil <set split>"},
       plus(kMacReset, {"/usr/sbin/scutil <remove>"})},
      {"exclude domains: no DNS routes; learned routes removed at disconnect",
       {},
       {"198.18.0.53"},
       {},
       {"corp.test"},
       {"203.0.113.80", "203.0.113.81"},
       nullptr,
       nullptr,
       {kIfconfig, kServerRoute, "/usr/sbin/scutil <set full>", "/sbin/route add -net 203.0.113.80/32 203.0.113.1",
        "/sbin/route add -net 203.0.113.81/32 203.0.113.1"},
       plus(kMacReset, {"/sbin/route delete -net 203.0.113.80/32 203.0.113.1",
                        "/sbin/route delete -net 203.0.113.81/32 203.0.113.1", "/usr/sbin/scutil <remove>"})},
      {"a DNS entry carrying a script line is refused before scutil runs",
       {},
       {"198.18.0.53\nremove State:/Network/Global/IPv4"},
       {},
       {},
       {},
       nullptr,
       "invalid DNS server address",
       {kIfconfig, kServerRoute},
       plus(kMacReset, {"/usr/sbin/scutil <remove>"})},
      {"a split entry that looks like an option is refused",
       {"-interface/8"},
       {},
       {},
       {},
       {},
       nullptr,
       "routing error: \"-interface/8\" is not an address/netmask",
       {kIfconfig},
       {}},
  };
  // run() calls use() again with the stored command set and backend, so the scenarios share
  // neither recorded commands nor failure rules.
  for (const Scenario& s : cases) run(s);
}

TEST_F(Recorded, LinuxCommandLists) {
  use(std::make_shared<LinuxCommandSet>(), std::make_shared<ResolvectlDns>());
  const std::vector<std::string> config = {"/sbin/ip address add 198.18.8.2/32 dev utun3",
                                           "/sbin/ip link set dev utun3 up"};
  const char* server = "/sbin/ip route add 198.51.100.7/32 via 203.0.113.1";
  // The two lines are equal because ip has one form for both roles of the server address. Routes
  // through the tunnel device are not listed: the kernel drops them with the device.
  const std::vector<std::string> reset = {"/sbin/ip route del 198.51.100.7/32 via 203.0.113.1",
                                          "/sbin/ip route del 198.51.100.7/32 via 203.0.113.1"};
  // The domain "~." directs lookups for all names to this link. One revert undoes both commands.
  const std::vector<std::string> dns = {"/usr/bin/resolvectl dns utun3 198.18.0.53",
                                        "/usr/bin/resolvectl domain utun3 ~."};
  const Scenario cases[] = {
      {"split include with host bits, DNS",
       {"198.18.65.1/255.255.192.0"},
       {"198.18.0.53"},
       {},
       {},
       {},
       nullptr,
       nullptr,
       plus(plus(config, {"/sbin/ip route add 198.18.64.0/18 dev utun3", server}), dns),
       plus(reset, {"/usr/bin/resolvectl revert utun3"})},
      {"full tunnel: two halves into the tunnel",
       {},
       {"198.18.0.53"},
       {},
       {},
       {},
       nullptr,
       nullptr,
       plus(
           plus(config, {server, "/sbin/ip route add 0.0.0.0/1 dev utun3", "/sbin/ip route add 128.0.0.0/1 dev utun3"}),
           dns),
       plus(reset, {"/usr/bin/resolvectl revert utun3"})},
      {"no DNS: no default halves", {}, {}, {}, {}, {}, nullptr, nullptr, plus(config, {server}), reset},
  };
  for (const Scenario& s : cases) run(s);
}

// A route through a gateway that changed while connected is taken back
// through the gateway it was added through.
TEST_F(Recorded, ResetUsesTheGatewayOfTheChange) {
  use(std::make_shared<MacCommandSet>(), std::make_shared<ScutilDns>());
  session::ConnSession cs(
      {.ServerAddress = "198.51.100.7", .VPNAddress = "198.18.8.2", .SplitExclude = {"198.51.100.7/32"}});
  cs.SetTunName("utun3");
  ASSERT_TRUE(ConfigInterface(cs));
  ASSERT_TRUE(SetRoutes(cs));
  SetLocalInterface(base::Interface{"en1", "203.0.113.20", "", "203.0.113.2"});
  runner->Clear();
  ResetRoutes(cs);
  EXPECT_EQ(runner->Lines(), kMacReset);
  runner->Clear();
  // The first reset used up the tunnel's records, so a second call has nothing to run.
  ResetRoutes(cs);  // once per tunnel
  EXPECT_TRUE(runner->Lines().empty());
}

// Two tunnels overlapping (a reconnect's new one up before the old one's
// teardown): each restore takes back only its own changes; the server route
// both hold goes with the last. The journal keeps the other's records.
TEST_F(Recorded, OverlappingTunnelsRestoreOnlyTheirOwn) {
  use(std::make_shared<LinuxCommandSet>(), std::make_shared<ResolvectlDns>());
  // Both sessions share the server, VPN address, DNS server and include. They differ in device
  // name and in one exclude, which tells their undo commands apart.
  auto make = [](const char* name, const char* exclude) {
    auto cs = std::make_shared<session::ConnSession>(session::Grant{.ServerAddress = "198.51.100.7",
                                                                    .VPNAddress = "198.18.8.2",
                                                                    .DNS = {"198.18.0.53"},
                                                                    .SplitInclude = {"198.18.64.0/255.255.192.0"},
                                                                    .SplitExclude = {exclude, "198.51.100.7/32"}});
    cs->SetTunName(name);
    return cs;
  };
  const char* server = "/sbin/ip route del 198.51.100.7/32 via 203.0.113.1";
  for (bool firstGoesFirst : {true, false}) {
    SCOPED_TRACE(firstGoesFirst ? "first restored first" : "second restored first");
    use(commands_, dns_);
    auto a = make("utun3", "203.0.113.0/255.255.255.0");
    auto b = make("utun4", "192.0.2.0/255.255.255.0");
    ASSERT_TRUE(ConfigInterface(*a));
    ASSERT_TRUE(SetRoutes(*a));
    ASSERT_TRUE(ConfigInterface(*b));  // a is live: nothing to wait for
    ASSERT_TRUE(SetRoutes(*b));
    auto lines = runner->Lines();
    // The second tunnel wants the same server route and finds it in place already. A second add
    // would fail, since ip refuses a route that exists.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("/sbin/ip route add 198.51.100.7/32 via 203.0.113.1")),
              1);
    auto early = firstGoesFirst ? a : b;
    auto late = firstGoesFirst ? b : a;
    const char* earlyNet = early == a ? "203.0.113.0/24" : "192.0.2.0/24";
    const char* lateNet = early == a ? "192.0.2.0/24" : "203.0.113.0/24";
    runner->Clear();
    ResetRoutes(*early);
    // The server route is missing from this list because the other tunnel still sends its packets
    // over it. The DNS state is kept per device and can go at once.
    EXPECT_EQ(runner->Lines(), (std::vector<std::string>{fmt::format("/sbin/ip route del {} via 203.0.113.1", earlyNet),
                                                         "/usr/bin/resolvectl revert " + early->TunName()}));
    // A separate Journal on the same path reads what is on disk, which is what a new start would
    // find after a crash at this point.
    auto left = Journal(dir / "journal").Load();
    ASSERT_TRUE(left);
    ASSERT_FALSE(left->empty());
    // The # belongs to the compared prefix, so that utun4 could not match a tag such as utun40#1.
    for (const Undo& u : *left) EXPECT_TRUE(u.tunnel.starts_with(late->TunName() + "#")) << u.Describe();
    runner->Clear();
    ResetRoutes(*late);
    // Now the server route goes too, and it appears twice: first as the server address, then as
    // the last of the session's two excludes.
    EXPECT_EQ(runner->Lines(),
              (std::vector<std::string>{server, fmt::format("/sbin/ip route del {} via 203.0.113.1", lateNet), server,
                                        "/usr/bin/resolvectl revert " + late->TunName()}));
    EXPECT_FALSE(fs::exists(dir / "journal"));
  }
}

TEST_F(Recorded, LearnedRoutes) {
  use(std::make_shared<MacCommandSet>(), std::make_shared<ScutilDns>());
  session::ConnSession cs({.VPNAddress = "198.18.8.2"});
  cs.SetTunName("utun3");
  // The calls below take no session, so this must come first: it leaves behind the tunnel address
  // that included routes go through and that VPNAddress() returns.
  ASSERT_TRUE(ConfigInterface(cs));
  runner->Clear();
  runner->FailWhen("198.18.1.10/32");  // already routed: the next address is still handled
  // Four entries give three commands. "-net" is not an address and is dropped before it could
  // reach route as an option, and neither it nor the failing first route stops the rest.
  DynamicAddIncludeRoutes({"198.18.1.10", "198.18.1.11", "-net", "198.18.1.12"});
  DynamicAddExcludeRoutes({"203.0.113.80"});
  EXPECT_EQ(runner->Lines(),
            (std::vector<std::string>{
                "/sbin/route add -net 198.18.1.10/32 198.18.8.2", "/sbin/route add -net 198.18.1.11/32 198.18.8.2",
                "/sbin/route add -net 198.18.1.12/32 198.18.8.2", "/sbin/route add -net 203.0.113.80/32 203.0.113.1"}));
  EXPECT_EQ(VPNAddress(), "198.18.8.2");
}

TEST_F(Recorded, RestoreFromJournalUndoesNewestFirst) {
  use(std::make_shared<MacCommandSet>(), std::make_shared<ScutilDns>());
  // Opened on the path the installed host uses, it stands in for an earlier run that ended without
  // a reset.
  Journal j(dir / "journal");
  Undo route{Undo::Kind::RouteViaGateway, "203.0.113.0/24", "198.18.0.1"};
  Undo dns;
  dns.kind = Undo::Kind::ScutilService;
  dns.name = "utun4";
  // Its prefix does not parse as an address and length, so it must produce no command, and it must
  // not keep the other records from being undone.
  Undo forged{Undo::Kind::RouteViaGateway, "1.2.3.4/8; rm -rf /", "198.18.0.1"};
  ASSERT_TRUE(j.Record(route));
  ASSERT_TRUE(j.Record(forged));
  ASSERT_TRUE(j.Record(dns));
  ASSERT_TRUE(RestoreFromJournal());
  auto cmds = runner->Commands();
  // Three records, two commands. The scutil record was written last and is undone first, then the
  // route.
  ASSERT_EQ(cmds.size(), 2u);
  // The script travels on standard input, so the command line shows the program alone and the
  // input is compared separately.
  EXPECT_EQ(cmds[0].String(), "/usr/sbin/scutil");
  EXPECT_EQ(cmds[0].input, ScutilRemoveScript(*InterfaceName::Parse("utun4")));
  EXPECT_EQ(cmds[1].String(), "/sbin/route delete -net 203.0.113.0/24 198.18.0.1");
  EXPECT_FALSE(fs::exists(dir / "journal"));
  runner->Clear();
  // A missing journal is the normal state at start and counts as success.
  EXPECT_TRUE(RestoreFromJournal());  // nothing left
  EXPECT_TRUE(runner->Commands().empty());
}

// A crash right after the journal was created, or in its first line: the
// next start has nothing to undo and leaves no file behind.
TEST_F(Recorded, RestoreFromJournalRemovesAnEmptyOrTornJournal) {
  use(std::make_shared<LinuxCommandSet>(), std::make_shared<ScutilDns>());
  // Neither text holds a complete record. Both must count as success, not as a read error, and the
  // file still has to go.
  for (const char* left : {"", "{\"kind\":\"route_via_gat"}) {
    SCOPED_TRACE(left);
    writeAll(dir / "journal", left);
    ::chmod((dir / "journal").c_str(), 0600);
    ASSERT_TRUE(RestoreFromJournal());
    EXPECT_TRUE(runner->Commands().empty());
    EXPECT_FALSE(fs::exists(dir / "journal"));
  }
}

TEST(JournalFile, RoundTripTornLineAndPermissions) {
  TempDir dir;
  // The directory "sub" does not exist yet; Record has to create it.
  Journal j(dir / "sub/journal");
  Undo file;
  file.kind = Undo::Kind::ResolvConf;
  file.path = "/etc/resolv.conf";
  // The length is given because a plain literal would end at the zero byte: 22 characters of text
  // with its line break, plus two raw bytes, make 24. Zero and 0xff check that the journal's text
  // form carries bytes that are not valid text.
  file.original = std::string("nameserver 198.18.0.1\n\x00\xff", 24);
  file.written = "nameserver 198.18.0.53\n";
  ASSERT_TRUE(j.Record(Undo{Undo::Kind::RouteViaGateway, "203.0.113.0/24", "198.18.0.1"}));
  ASSERT_TRUE(j.Record(file));
  {
    // The inner block closes the stream, so the unfinished line is on disk before Load reads it.
    std::ofstream torn(dir / "sub/journal", std::ios::app);
    torn << "{\"kind\":\"route-via-gat";
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "sub/journal").c_str(), &st), 0);
  // The lower nine bits are the permissions: read and write for the owner, nothing for others,
  // whatever the umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = j.Load();
  ASSERT_TRUE(loaded);
  // The unfinished third line is dropped without harming the two records before it.
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].prefix, "203.0.113.0/24");
  EXPECT_EQ((*loaded)[1].original, file.original);
  EXPECT_EQ((*loaded)[1].written, file.written);

  ::chmod((dir / "sub/journal").c_str(), 0622);
  // Mode 0622 lets group and others write. Load then fails as a whole instead of returning the
  // records it could read.
  EXPECT_FALSE(j.Load());  // someone else could have written it
  j.Clear();
  // After Clear, Load succeeds with an empty list, so callers can tell "nothing to undo" from a
  // refused file.
  EXPECT_TRUE(j.Load()->empty());
}

// Only lines in the journal's own form count: a log line that quotes a
// record, or an object written by hand, is not one of ours.
TEST(JournalFile, AcceptsOnlyItsOwnRecordForm) {
  TempDir dir;
  Journal j(dir / "journal");
  Undo route{Undo::Kind::RouteViaGateway, "203.0.113.0/24", "198.18.0.1"};
  ASSERT_TRUE(j.Record(route));
  const std::string own = readAll(dir / "journal");
  // This is the exact form Load accepts: keys in alphabetical order, no blanks, one object to a
  // line. Changing how records are written would make journals left by an earlier run unreadable.
  ASSERT_EQ(own, "{\"gateway\":\"198.18.0.1\",\"kind\":\"route-via-gateway\",\"prefix\":\"203.0.113.0/24\"}\n");
  // In turn: a log prefix before a genuine record, another key order, an extra key, a blank after
  // a colon, and a leading blank. The last four are valid JSON, so parsing alone would let them
  // through.
  const std::string foreign[] = {
      "2024-05-31 11:01:26.125\tERROR\tauth/login:80\tlogin error: " + own,
      "{\"kind\":\"route-via-gateway\",\"prefix\":\"0.0.0.0/0\",\"gateway\":\"198.18.0.9\"}\n",
      "{\"gateway\":\"198.18.0.9\",\"kind\":\"route-via-gateway\",\"prefix\":\"0.0.0.0/0\",\"x\":1}\n",
      "{\"gateway\": \"198.18.0.9\",\"kind\":\"route-via-gateway\",\"prefix\":\"0.0.0.0/0\"}\n",
      " {\"gateway\":\"198.18.0.9\",\"kind\":\"route-via-gateway\",\"prefix\":\"0.0.0.0/0\"}\n",
  };
  // The genuine line stands first in the file, so a count of one shows both that it survived and
  // that the foreign line was ignored.
  for (const auto& line : foreign) {
    SCOPED_TRACE(line);
    writeAll(dir / "journal", own + line);
    ::chmod((dir / "journal").c_str(), 0600);
    auto loaded = j.Load();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].prefix, "203.0.113.0/24");
  }
}

TEST(ResolvConf, RewriteAndRestoreByteEqual) {
  TempDir dir;
  std::string path = dir / "resolv.conf";
  const std::string original = "# local\nsearch lan.test\nnameserver 198.18.0.1\noptions edns0\n";
  // No DNS backend is installed because the tests call ResolvConfDns directly. The journal is the
  // part that matters: it carries the original text from Set to Restore.
  auto host = HostConfig{std::make_shared<RecordingRunner>(), std::make_shared<LinuxCommandSet>(), nullptr,
                         std::make_shared<Journal>(dir / "journal")};
  DnsRequest r{Tunnel{*InterfaceName::Parse("utun0"), *utils::IPv4::Parse("198.18.8.2")},
               {*utils::IPv4::Parse("198.18.0.53"), *utils::IPv4::Parse("198.18.0.54")},
               true};
  auto tun = *InterfaceName::Parse("utun0");

  struct Case {
    const char* name;
    bool exists;
    bool setTwice;
    const char* changedBySomeoneElse;  // written between set and restore
  } cases[] = {
      {"plain", true, false, nullptr},
      {"set twice keeps the first original", true, true, nullptr},
      {"changed by someone else: left alone", true, false, "nameserver 198.18.0.99\n"},
      {"absent before: absent after", false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so that the "absent before" case really starts without a
    // file.
    std::filesystem::remove(path);
    if (c.exists) writeAll(path, original);
    ResolvConfDns dns(path);
    ASSERT_TRUE(dns.Set(r, host));
    std::string written = readAll(path);
    EXPECT_NE(written.find("nameserver 198.18.0.53\nnameserver 198.18.0.54\n"), std::string::npos);
    EXPECT_EQ(written.find("198.18.0.1\n"), std::string::npos);
    if (c.exists) {
      EXPECT_NE(written.find("search lan.test\n"), std::string::npos);
    }
    if (c.setTwice) {
      // The file now holds our own text. If this call saved that as the original, the byte
      // comparison after Restore would fail.
      ASSERT_TRUE(dns.Set(r, host));
    }
    if (c.changedBySomeoneElse != nullptr) writeAll(path, c.changedBySomeoneElse);
    ASSERT_TRUE(dns.Restore(tun, host));
    // Restore reports success here too, although it leaves the file alone: the content is no
    // longer what Set wrote, so putting back the old text would lose someone's change.
    if (c.changedBySomeoneElse != nullptr) {
      EXPECT_EQ(readAll(path), c.changedBySomeoneElse);
    } else if (c.exists) {
      EXPECT_EQ(readAll(path), original);
    } else {
      // With no file before, restoring means deleting ours, not leaving an empty one.
      EXPECT_FALSE(std::filesystem::exists(path));
    }
    // The host and its journal are shared by the cases, and records left here would be taken for
    // the next case's.
    host.journal->Clear();
  }
}

// A file that cannot be renamed over (a bind mount) is rewritten in place: a
// crash between its truncation and the last write leaves a prefix of the
// text being written. The restore knows it for ours; anything else stays.
TEST(ResolvConf, TornWriteOfOursRestored) {
  TempDir dir;
  std::string path = dir / "resolv.conf";
  const std::string original = "# local\nsearch lan.test\nnameserver 198.18.0.1\n";
  auto host = HostConfig{std::make_shared<RecordingRunner>(), std::make_shared<LinuxCommandSet>(), nullptr,
                         std::make_shared<Journal>(dir / "journal")};
  DnsRequest r{Tunnel{*InterfaceName::Parse("utun0"), *utils::IPv4::Parse("198.18.8.2")},
               {*utils::IPv4::Parse("198.18.0.53")},
               true};
  // A torn file counts as ours if it is a prefix of the text Set wrote or of the original being
  // put back. An empty file is a prefix of both. The 20 characters of the original end in the
  // middle of its second line, at "search lan.t".
  struct Case {
    const char* name;
    std::function<std::string(const std::string& written)> left;  // what the crash left
    bool restored;
  } cases[] = {
      {"truncated, nothing written yet", [](const std::string&) { return std::string(); }, true},
      {"half of ours written", [](const std::string& w) { return w.substr(0, w.size() / 2); }, true},
      {"half of the original written back", [&](const std::string&) { return original.substr(0, 20); }, true},
      {"someone else's shorter file", [](const std::string&) { return std::string("nameserver 198.18.0.99\n"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(path, original);
    ResolvConfDns dns(path);
    ASSERT_TRUE(dns.Set(r, host));
    auto records = host.journal->Load();
    ASSERT_TRUE(records);
    // The order matters: the temporary file is journaled before the change, so back() is the
    // record that holds the original and written texts.
    ASSERT_EQ(records->size(), 2u);  // the temporary file, then the change
    EXPECT_EQ(records->front().kind, Undo::Kind::TempFile);
    std::string left = c.left(readAll(path));
    writeAll(path, left);
    // Called directly with the loaded record, so the result depends on the journal and the file,
    // not on state kept in dns.
    RestoreResolvConf(records->back());  // as the next start does
    EXPECT_EQ(readAll(path), c.restored ? original : left);
    host.journal->Clear();
  }
}

// A core killed between making resolv.conf's temporary file and renaming
// it: the journal named the file before it was made, and the next start
// removes it. Only names of that form beside the managed file are removed.
TEST_F(Recorded, StartUpRemovesTheTemporaryFileOfAKilledRun) {
  use(std::make_shared<LinuxCommandSet>(), std::make_shared<ScutilDns>());
  const std::string conf = dir / "resolv.conf";
  writeAll(conf, "nameserver 198.18.0.1\n");
  // Points the managed path at the test's copy. The setting takes effect through LoadEnv, so that
  // call has to follow, here and again after the variable is removed at the end.
  setenv("VELMO_RESOLV_CONF", conf.c_str(), 1);
  base::LoadEnv();
  // What Set journals, in this order, before the file exists.
  {
    ResolvConfDns dns(conf);
    // This is the host installed by use(), so Set writes to the same journal that
    // RestoreFromJournal reads later.
    auto host = CurrentHost();
    DnsRequest r{Tunnel{*InterfaceName::Parse("utun0"), *utils::IPv4::Parse("198.18.8.2")},
                 {*utils::IPv4::Parse("198.18.0.53")},
                 true};
    ASSERT_TRUE(dns.Set(r, host));
    auto records = host.journal->Load();
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].kind, Undo::Kind::TempFile);
    EXPECT_TRUE((*records)[0].path.starts_with(conf + ".velmo-")) << (*records)[0].path;
    // The 13 extra characters are ".velmo-", which is 7, and a suffix of 6.
    EXPECT_EQ((*records)[0].path.size(), conf.size() + 13);
    EXPECT_FALSE(fs::exists((*records)[0].path));  // renamed into place
    // Without this the restore below would also find the two records of this Set, next to those of
    // the cases.
    host.journal->Clear();
    writeAll(conf, "nameserver 198.18.0.1\n");
  }
  // Against the accepted first name, the second has a suffix of seven characters instead of six,
  // the third another marker, and the last is an unrelated file in the same directory. A journal
  // record alone is thus not enough to get a file deleted.
  struct Case {
    std::string path;
    bool removed;
  } cases[] = {
      {conf + ".velmo-Ab3xZ9", true},
      {conf + ".velmo-Ab3xZ9x", false},
      {conf + ".other-Ab3xZ9", false},
      {std::string(dir / "data.db"), false},
  };
  Journal j(dir / "journal");
  for (const auto& c : cases) {
    // The files are really created, so that one left in place can be told from one that was not
    // there.
    writeAll(c.path, "nameserver 198.18.0.53\n");
    Undo u;
    u.kind = Undo::Kind::TempFile;
    u.path = c.path;
    u.tunnel = "t1";
    ASSERT_TRUE(j.Record(u));
  }
  // Refused records do not make the restore fail, and they are not kept for another try: the
  // journal is gone afterwards.
  ASSERT_TRUE(RestoreFromJournal());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
  EXPECT_EQ(readAll(conf), "nameserver 198.18.0.1\n");
  EXPECT_FALSE(fs::exists(dir / "journal"));
  // The environment belongs to the whole process, so it is put back for the tests that run later.
  unsetenv("VELMO_RESOLV_CONF");
  base::LoadEnv();
}

// Written beside the file and renamed: through a symbolic link the link
// stays and its target is replaced whole. Two tunnels keep their own state:
// restoring one leaves the other's servers, in either order.
TEST(ResolvConf, RenamedThroughLinkAndKeptPerInterface) {
  TempDir dir;
  const std::string target = dir / "resolv.target", link = dir / "resolv.conf";
  const std::string original = "search lan.test\nnameserver 198.18.0.1\n";
  auto host = HostConfig{std::make_shared<RecordingRunner>(), std::make_shared<LinuxCommandSet>(), nullptr,
                         std::make_shared<Journal>(dir / "journal")};
  // The last field is the tunnel's tag, the device name with "#1", in the form the journal records
  // use to tell tunnels apart.
  auto request = [](const char* name, const char* server) {
    return DnsRequest{Tunnel{*InterfaceName::Parse(name), *utils::IPv4::Parse("198.18.8.2")},
                      {*utils::IPv4::Parse(server)},
                      true,
                      std::string(name) + "#1"};
  };
  for (bool firstGoesFirst : {true, false}) {
    SCOPED_TRACE(firstGoesFirst ? "first restored first" : "second restored first");
    // Removes the link itself, not the file it points to. On the first pass there is nothing to
    // remove, which is no error.
    fs::remove(link);
    writeAll(target, original);
    fs::create_symlink(target, link);
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    ResolvConfDns dns(link);
    ASSERT_TRUE(dns.Set(request("utun0", "198.18.0.53"), host));
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    // A rename puts a new inode in place while the old file still exists, so the numbers must
    // differ. Readers see either the old or the new text, not half of one.
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file, not rewritten in place
    // The replacement is a new file, so the old mode has to be carried over or other users might
    // lose read access.
    EXPECT_EQ(after.st_mode & 0777, before.st_mode & 0777);
    ASSERT_TRUE(dns.Set(request("utun1", "198.18.0.54"), host));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(readAll(link).find("nameserver 198.18.0.54\n"), std::string::npos);
    // The latest Set wins: the file names the second tunnel's server alone, and the first one's is
    // kept for a later restore.
    EXPECT_EQ(readAll(link).find("198.18.0.53"), std::string::npos);

    const char* early = firstGoesFirst ? "utun0" : "utun1";
    const char* lateServer = firstGoesFirst ? "nameserver 198.18.0.54\n" : "nameserver 198.18.0.53\n";
    ASSERT_TRUE(dns.Restore(*InterfaceName::Parse(early), host));
    // If utun0 goes first, utun1's server simply stays. If utun1 goes first, utun0's server has to
    // come back. In both orders the original server must wait until the last tunnel is gone.
    EXPECT_NE(readAll(link).find(lateServer), std::string::npos) << readAll(link);
    EXPECT_EQ(readAll(link).find("198.18.0.1\n"), std::string::npos);
    // An interface with no state left makes Restore fail, unlike a file changed by someone else,
    // which counts as success.
    EXPECT_FALSE(dns.Restore(*InterfaceName::Parse(early), host));  // once
    ASSERT_TRUE(dns.Restore(*InterfaceName::Parse(firstGoesFirst ? "utun1" : "utun0"), host));
    EXPECT_EQ(readAll(link), original);
    EXPECT_TRUE(fs::is_symlink(link));
    // The empty name gives the directory itself. No temporary file may remain after two sets and
    // two restores.
    for (const auto& e : fs::directory_iterator(dir / ""))
      EXPECT_EQ(e.path().string().find(".velmo-"), std::string::npos);
    host.journal->Clear();
  }
}

TEST(Discovery, ProcNetRoute) {
  // Addresses are hexadecimal in little-endian byte order: 010071CB is read from the end as CB 71
  // 00 01, which is 203.113.0.1. Of the two default routes with a gateway, eth0 wins with metric
  // 100 against 600. tun9 has metric 0 but no gateway, and its flags lack the gateway bit, 2, so
  // it must not win.
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlan0\t00000000\t010012C6\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t010071CB\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t007100CB\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "tun9\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n";
  auto r = ParseProcNetRoute(table);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->interfaceName, "eth0");
  EXPECT_EQ(r->gateway, "203.113.0.1");
  // A table without a usable default route gives no result, rather than one with empty fields.
  EXPECT_FALSE(ParseProcNetRoute("Iface\tDestination\n"));
}

TEST(Discovery, RouteGetAndInterfaces) {
  auto r = ParseRouteGet(
      "   route to: default\ndestination: default\n       mask: default\n    gateway: 203.0.113.1\n"
      "  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->gateway, "203.0.113.1");
  EXPECT_EQ(r->interfaceName, "en0");
  // The tool's error text has neither a gateway nor an interface line, so it must not pass for an
  // answer.
  EXPECT_FALSE(ParseRouteGet("route: writing to routing socket: not in table\n"));

  // Host bits are kept by the parser, so an entry holds both the interface's own address and its
  // network length.
  auto p = [](const char* s) { return *utils::ParseSplitEntry(s); };
  std::vector<HostInterface> list = {
      {"lo", {}, {p("127.0.0.1/8")}},
      {"en0", {0xAA, 0x0B, 0xCC, 0x0D, 0xEE, 0x0F}, {p("198.18.5.5/24"), p("203.0.113.10/24")}},
      {"bridge0", {0x02, 0, 0, 0, 0, 1}, {p("203.0.113.10/24")}},
  };
  EXPECT_EQ(AddressTowards(list, "en0", "203.0.113.1"), "203.0.113.10");
  EXPECT_EQ(AddressTowards(list, "en0", "192.0.2.1"), "198.18.5.5");
  // Both en0 and bridge0 hold this address, so the order of the list decides the result.
  base::Interface i = SelectInterface(list, "203.0.113.10", "203.0.113.1");
  EXPECT_EQ(i.Name, "bridge0");  // the last holder wins
  EXPECT_EQ(i.Mac, "02:00:00:00:00:01");
  EXPECT_EQ(FormatInterface(SelectInterface(list, "198.18.5.5", "198.18.5.1")),
            "{Name:en0 Ip4:198.18.5.5 Mac:aa:0b:cc:0d:ee:0f Gateway:198.18.5.1}");
  // An address that no interface holds still gives a result: address and gateway are kept, name
  // and MAC stay empty. Callers must check the name to notice this.
  EXPECT_EQ(FormatInterface(SelectInterface(list, "192.0.2.9", "192.0.2.1")),
            "{Name: Ip4:192.0.2.9 Mac: Gateway:192.0.2.1}");
}

}  // namespace
}  // namespace velmo::vpnc
