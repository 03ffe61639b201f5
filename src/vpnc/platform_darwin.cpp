// The macOS host: ifconfig/route commands and scutil for DNS.
#include "vpnc/host.h"

namespace velmo::vpnc {

HostConfig PlatformHost() {
  return HostConfig{std::make_shared<ExecRunner>(), std::make_shared<MacCommandSet>(), std::make_shared<ScutilDns>(),
                    Journal::InDataFolder()};
}

}  // namespace velmo::vpnc
