// Brings a tunnel's host side up (device, address, routes, DNS) from the
// environment's HOME and VELMO_RESOLV_CONF, reports "ready", then waits to
// be killed. Refuses to run in the host's own network namespace (the test
// names it in VELMO_HOST_NETNS).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tun/device.h"
#include "vpnc/vpnc.h"

int main() {
  using namespace velmo;
  struct stat mine {};
  const char* host = std::getenv("VELMO_HOST_NETNS");
  if (host == nullptr || ::stat("/proc/self/ns/net", &mine) != 0 || std::to_string(mine.st_ino) == host) {
    std::fprintf(stderr, "not in a private network namespace\n");
    return 2;
  }
  if (!vpnc::GetLocalInterface()) return 3;
  auto dev = tun::CreateTUN("utun", 1333);
  if (!dev) return 4;
  session::ConnSession cs({.ServerAddress = "198.51.100.7",
                           .VPNAddress = "198.18.100.2",
                           .DNS = {"198.18.100.53"},
                           .SplitInclude = {"198.18.64.0/255.255.192.0"},
                           .SplitExclude = {"203.0.113.0/255.255.255.0", "198.51.100.7/32"}});
  cs.SetTunName(*(*dev)->Name());
  if (!vpnc::ConfigInterface(cs) || !vpnc::SetRoutes(cs)) return 5;
  std::printf("ready %s\n", cs.TunName().c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
