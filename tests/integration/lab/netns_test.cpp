// lab/netns from the host: the topology it builds and that "down" leaves the
// host as it found it.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/lab.h"

namespace velmo::labtest {
namespace {

namespace fs = std::filesystem;
using support::Lab;
using support::RunProgram;

std::string output(const std::vector<std::string>& argv, int* rc = nullptr) {
  std::string out;
  auto r = RunProgram(argv, &out);
  if (rc) *rc = r ? *r : -1;
  return out;
}

// Processes whose command line names the instance (its namespaces, its files).
std::vector<std::string> processesOf(const std::string& instance) {
  std::vector<std::string> out;
  for (const auto& d : fs::directory_iterator("/proc")) {
    std::ifstream f(d.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), {});
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(instance + "-") != std::string::npos || cmd.find("/" + instance + "/") != std::string::npos)
      out.push_back(d.path().filename().string() + ": " + cmd);
  }
  return out;
}

// The host's state that the instance touches. Other engineers' labs may come
// and go meanwhile, so only what this instance could have left is compared:
// its namespaces and /etc/netns folders (named after it), its state folder,
// and host interfaces under the names the topology uses inside namespaces.
struct HostState {
  std::vector<std::string> netns, etcNetns, links;
  bool state = false;
  bool operator==(const HostState&) const = default;
};

std::vector<std::string> linesWith(const std::string& text, const std::vector<std::string>& needles) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    for (const auto& n : needles)
      if (line.find(n) != std::string::npos) {
        out.push_back(line);
        break;
      }
  return out;
}

HostState snapshot(const Lab& lab) {
  HostState s;
  const std::string prefix = lab.Instance() + "-";
  s.netns = linesWith(output({"ip", "netns", "list"}), {prefix});
  if (fs::exists("/etc/netns"))
    for (const auto& d : fs::directory_iterator("/etc/netns"))
      if (d.path().filename().string().rfind(prefix, 0) == 0) s.etcNetns.push_back(d.path().string());
  s.links = linesWith(output({"ip", "-o", "link", "show"}), {": c0", ": g0", ": vgw", "link-netns " + prefix});
  s.state = fs::exists(lab.StateDir());
  return s;
}

TEST(LabNetns, TopologyAndATeardownThatLeavesNothing) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  ::setenv("VELMO_LAB_PKI", (fs::path(self).parent_path() / "lab-pki").c_str(), 0);
  Lab lab("vn" + std::to_string(::getpid()));
  const HostState before = snapshot(lab);

  ASSERT_TRUE(lab.Up());
  ASSERT_TRUE(lab.Up()) << "up is idempotent";
  auto inNs = [&](const std::string& role, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", lab.Namespace(role)});
    int rc = -1;
    std::string out = output(argv, &rc);
    return std::make_pair(rc, out);
  };
  EXPECT_EQ(inNs("client", {"ping", "-c1", "-W2", support::kGatewayAddress}).first, 0);
  EXPECT_NE(inNs("client", {"ping", "-c1", "-W1", support::kPrivateHost}).first, 0)
      << "the private network must be reachable only through the tunnel";
  EXPECT_EQ(inNs("gw", {"ping", "-c1", "-W2", support::kPrivateHost}).first, 0);

  auto [rc, multi] = inNs("priv", {"getent", "ahostsv4", "multi.corp.test"});
  EXPECT_NE(multi.find("198.19.0.11"), std::string::npos) << multi;
  EXPECT_NE(multi.find("198.19.0.12"), std::string::npos) << multi;
  EXPECT_NE(inNs("priv", {"getent", "ahostsv4", "alias.corp.test"}).second.find("198.19.0.10"), std::string::npos);

  auto code = [&](const std::string& name) {
    return inNs("client", {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", lab.PkiUrl(name)}).second;
  };
  EXPECT_EQ(code("client-rsa.p12"), "200");
  EXPECT_EQ(code("ca.pem"), "200");
  EXPECT_EQ(code("missing.p12"), "404");
  EXPECT_EQ(code("../private/ca.key"), "404");

  // A gateway the test started in the lab goes down with it.
  auto gw = support::Gateway::Start(lab, "{}");
  ASSERT_TRUE(gw) << gw.error().text();
  EXPECT_FALSE(processesOf(lab.Instance()).empty());

  ASSERT_TRUE(lab.Down());
  (*gw)->Stop();
  EXPECT_TRUE(lab.Down()) << "down is idempotent";
  EXPECT_EQ(processesOf(lab.Instance()), std::vector<std::string>{});
  const HostState after = snapshot(lab);
  EXPECT_EQ(after.netns, before.netns);
  EXPECT_EQ(after.etcNetns, before.etcNetns);
  EXPECT_EQ(after.links, before.links);
  EXPECT_EQ(after.state, before.state);
}

}  // namespace
}  // namespace velmo::labtest
