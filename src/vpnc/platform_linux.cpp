// The Linux host: ip commands (made over netlink by this process),
// resolvectl when systemd-resolved runs, else resolv.conf.
#include <sys/stat.h>

#include "base/env_settings.h"
#include "vpnc/host.h"
#include "vpnc/netlink_runner_linux.h"

namespace velmo::vpnc {

namespace {
// systemd-resolved's own socket; present only while the service runs.
constexpr const char* kResolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";

std::shared_ptr<DnsBackend> linuxDns() {
  struct stat st {};
  const bool forcedFile = base::Env().ResolvConf.has_value();
  if (!forcedFile && ::stat(kResolvedSocket, &st) == 0) return std::make_shared<ResolvectlDns>();
  return std::make_shared<ResolvConfDns>(ResolvConfPath());
}
}  // namespace

HostConfig PlatformHost() {
  return HostConfig{std::make_shared<NetlinkRunner>(std::make_shared<ExecRunner>()),
                    std::make_shared<LinuxCommandSet>(), linuxDns(), Journal::InDataFolder()};
}

}  // namespace velmo::vpnc
