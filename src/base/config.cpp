/*
 * Sets the shared Cfg to fixed start values and then applies the environment's settings; an empty
 * log level leaves "Info" in place.
 */
#include "base/config.h"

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
  Cfg.TunQueues = tunQueuesFrom(Env().TunQueues);
}

int tunQueuesFrom(std::optional<int> setting) { return setting.value_or(1); }

}  // namespace velmo::base
