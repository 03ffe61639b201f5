// The netlink runner against ip itself, in the case's own network namespace
// (loopback only): every change it makes must leave the same addresses and
// routes as the ip command it stands for, and fail with ip's own text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "vpnc/command_set.h"
#include "vpnc/netlink_runner_linux.h"

namespace velmo::vpnc {
namespace {

// Records what it is asked to run, and runs it.
class PassingRunner final : public CommandRunner {
 public:
  base::Status Run(const Command& c, std::string& output) override {
    ran.push_back(c.String());
    return exec.Run(c, output);
  }
  ExecRunner exec;
  std::vector<std::string> ran;
};

std::string show(const std::vector<std::string>& args) {
  ExecRunner r;
  std::string out;
  (void)r.Run({"/sbin/ip", args, ""}, out);
  return out;
}

std::string hostState() {
  return show({"-4", "address", "show", "dev", "lo"}) + show({"-4", "route", "show", "table", "main"});
}

Command ip(std::vector<std::string> args) { return {"/sbin/ip", std::move(args), ""}; }

bool ownNamespace() {
  // Only root, in the namespace the unit wrapper made (loopback alone, no
  // routes): never the host's.
  const std::string links = show({"-o", "link", "show"});
  return ::geteuid() == 0 && show({"-4", "route", "show", "table", "main"}).empty() && links.starts_with("1: lo:") &&
         std::count(links.begin(), links.end(), '\n') == 1;
}

TEST(NetlinkChange, ParsesOnlyTheCommandSetsForms) {
  LinuxCommandSet set;
  Tunnel t{*InterfaceName::Parse("utun3"), *utils::IPv4::Parse("198.18.100.10")};
  auto gw = *utils::IPv4::Parse("198.18.2.2");
  utils::Prefix net{*utils::IPv4::Parse("198.19.0.0"), 24};
  std::vector<Command> ours;
  for (const Step& s : set.TunnelAddress(t)) ours.push_back(s.run);
  ours.push_back(set.IncludeRoute(net, t).run);
  ours.push_back(set.ExcludeRoute(net, gw).run);
  for (const Step& s : set.FullTunnelRoutes(t)) ours.push_back(s.run);
  ours.push_back(set.ServerRouteRemoval(gw, gw));
  ours.push_back(set.ExcludeRouteRemoval(net, gw));
  for (const Command& c : ours) EXPECT_TRUE(ParseNetlinkChange(c)) << c.String();

  // Anything else goes to a process, as before.
  const Command others[] = {
      ip({"route", "add", "198.19.0.1/24", "dev", "utun3"}),  // host bits: ip's own refusal
      ip({"route", "add", "198.19.0.0/24", "dev", "-x"}),
      ip({"route", "del", "198.19.0.0/24", "dev", "utun3"}),
      ip({"route", "add", "198.19.0.0/24", "via", "198.18.2.256"}),
      ip({"address", "add", "198.18.100.10", "dev", "utun3"}),
      ip({"address", "del", "198.18.100.10/32", "dev", "utun3"}),
      ip({"link", "set", "dev", "utun3", "down"}),
      ip({"route", "add", "198.19.0.0/24", "via", "198.18.2.2", "metric", "5"}),
      {"/usr/bin/resolvectl", {"revert", "utun3"}, ""},
      {"/sbin/ip", {"link", "set", "dev", "utun3", "up"}, "stdin"},
  };
  for (const Command& c : others) EXPECT_FALSE(ParseNetlinkChange(c)) << c.String();
}

TEST(NetlinkRunner, LeavesWhatIpLeavesAndFailsAsIpFails) {
  if (!ownNamespace()) GTEST_SKIP() << "needs root in a network namespace of its own";
  auto fallback = std::make_shared<PassingRunner>();
  NetlinkRunner netlink(fallback);
  ExecRunner exec;
  // Each step through ip first, then undone, then through the runner: the
  // host must look the same after both, and a repeated step fail the same.
  struct Case {
    Command run;
    Command undo;
  } cases[] = {
      {ip({"address", "add", "198.18.5.1/32", "dev", "lo"}), ip({"address", "del", "198.18.5.1/32", "dev", "lo"})},
      {ip({"route", "add", "198.18.6.0/24", "dev", "lo"}), ip({"route", "del", "198.18.6.0/24", "dev", "lo"})},
      {ip({"route", "add", "198.18.7.0/24", "via", "198.18.5.9"}), ip({"route", "del", "198.18.7.0/24"})},
      {ip({"route", "add", "198.18.5.9/32", "dev", "lo"}), ip({"route", "del", "198.18.5.9/32"})},
  };
  std::string out;
  ASSERT_TRUE(exec.Run(ip({"address", "add", "198.18.5.2/24", "dev", "lo"}), out)) << out;
  // The gateway of the "via" case must be on a link first.
  for (const Case& c : cases) {
    const std::string before = hostState();
    ASSERT_TRUE(exec.Run(c.run, out)) << c.run.String() << ": " << out;
    const std::string byIp = hostState();
    auto againIp = exec.Run(c.run, out);
    ASSERT_TRUE(exec.Run(c.undo, out)) << out;
    ASSERT_EQ(hostState(), before);

    std::string got = "left over";
    ASSERT_TRUE(netlink.Run(c.run, got)) << c.run.String();
    EXPECT_EQ(got, "");
    EXPECT_EQ(hostState(), byIp) << c.run.String();
    auto againNetlink = netlink.Run(c.run, got);
    ASSERT_FALSE(againIp);
    ASSERT_FALSE(againNetlink);
    EXPECT_EQ(againNetlink.error().text(), againIp.error().text());
    ASSERT_TRUE(exec.Run(c.undo, out)) << out;
  }

  // Deleting a route "via" its gateway, and one that is not there.
  ASSERT_TRUE(exec.Run(ip({"route", "add", "198.18.7.0/24", "via", "198.18.5.9"}), out)) << out;
  const Command del = ip({"route", "del", "198.18.7.0/24", "via", "198.18.5.9"});
  ASSERT_TRUE(netlink.Run(del, out));
  EXPECT_EQ(show({"-4", "route", "show", "198.18.7.0/24"}), "");
  auto goneNetlink = netlink.Run(del, out);
  auto goneIp = exec.Run(del, out);
  ASSERT_FALSE(goneNetlink);
  ASSERT_FALSE(goneIp);
  EXPECT_EQ(goneNetlink.error().text(), goneIp.error().text());

  // A device that does not exist, and the link brought up.
  const Command missing = ip({"route", "add", "198.18.8.0/24", "dev", "utun97"});
  auto missingNetlink = netlink.Run(missing, out);
  auto missingIp = exec.Run(missing, out);
  ASSERT_FALSE(missingNetlink);
  ASSERT_FALSE(missingIp);
  EXPECT_EQ(missingNetlink.error().text(), missingIp.error().text());
  ASSERT_TRUE(exec.Run(ip({"link", "set", "dev", "lo", "down"}), out));
  ASSERT_TRUE(netlink.Run(ip({"link", "set", "dev", "lo", "up"}), out));
  EXPECT_NE(show({"-o", "link", "show", "dev", "lo"}).find(",UP"), std::string::npos);

  // None of the above went to a process; the rest does.
  EXPECT_TRUE(fallback->ran.empty());
  ASSERT_TRUE(netlink.Run({"/bin/true", {}, ""}, out));
  EXPECT_EQ(fallback->ran, std::vector<std::string>{"/bin/true"});
}

}  // namespace
}  // namespace velmo::vpnc
