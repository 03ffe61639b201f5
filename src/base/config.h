// The client configuration record and its one instance, filled at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmo::base {

// The client's version, the project version of the build (VELMO_VERSION):
// AgentVersion after Setup, what the gateway and the servers are told.
inline constexpr const char* kAgentVersion = VELMO_VERSION;

// The version of this build: kAgentVersion, plus "+dirty" when the tree it
// was built from had changes not committed. The command line's version line
// and the package's version show it.
std::string_view BuildVersion();

struct ClientConfig {
  std::string LogLevel;
  std::string LogPath;
  bool InsecureSkipVerify = false;
  bool CompatMode = false;
  bool NoDTLS = false;
  // Queues of the tun device, each with a reader of its own: VELMO_TUN_QUEUES
  // (1 to 16), else 1, the single-queue device. More do not pay while each
  // end receives on one thread (docs/decisions, one worker per TUN queue).
  int TunQueues = 1;
  std::string AgentName;
  std::string AgentVersion;
};

// Written only by Setup (and SetCommonHeader's AgentName), before any task
// that reads it starts.
extern ClientConfig Cfg;

// Fills Cfg with the start-up values; InsecureSkipVerify, NoDTLS, LogLevel
// and TunQueues from the environment's record (Env()).
void initCfg();

// TunQueues from the VELMO_TUN_QUEUES setting (EnvSettings::TunQueues,
// nothing when unset or not 1 to 16): the setting, else 1.
int tunQueuesFrom(std::optional<int> setting);

}  // namespace velmo::base
