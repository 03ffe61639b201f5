#include "base/config.h"

#include <algorithm>
#include <thread>

#include "base/env_settings.h"

namespace velmo::base {

ClientConfig Cfg;

void initCfg() {
  Cfg.LogLevel = "Info";
  Cfg.CompatMode = true;
  Cfg.AgentName = "vpn-desktop";
  Cfg.AgentVersion = kAgentVersion;
  Cfg.InsecureSkipVerify = Env().InsecureSkipVerify;
  Cfg.NoDTLS = Env().NoDTLS;
  if (!Env().LogLevel.empty()) Cfg.LogLevel = Env().LogLevel;
  Cfg.TunQueues = tunQueuesFrom(Env().TunQueues, std::thread::hardware_concurrency());
}

int tunQueuesFrom(std::optional<int> setting, unsigned cores) {
  return setting ? *setting : static_cast<int>(std::clamp(cores, 1u, 4u));
}

}  // namespace velmo::base
