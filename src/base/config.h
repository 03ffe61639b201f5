// The client configuration record and its one instance, filled at start-up.
#pragma once

#include <string>

namespace velmo::base {

// The client's version; AgentVersion after Setup and the source of the
// version line of the command line.
inline constexpr const char* kAgentVersion = "1.0.0";

struct ClientConfig {
  std::string LogLevel;
  std::string LogPath;
  bool InsecureSkipVerify = false;
  bool CompatMode = false;
  bool NoDTLS = false;
  std::string AgentName;
  std::string AgentVersion;
};

// Written only by Setup (and SetCommonHeader's AgentName), before any task
// that reads it starts.
extern ClientConfig Cfg;

// Fills Cfg with the start-up values. InsecureSkipVerify comes from the
// environment variable VELMO_INSECURE_SKIP_VERIFY ("1" or "true"); unset, it
// stays false. VELMO_NO_DTLS likewise sets NoDTLS (lab and benchmarks only).
void initCfg();

}  // namespace velmo::base
