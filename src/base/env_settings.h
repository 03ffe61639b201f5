// The environment variables the programs read, read once into one record.
// docs/CONFIGURATION.md is the table of them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace velmo::base {

// Texts that stay empty mean "unset or empty": each reader then keeps its
// default. A number that does not parse, or is out of range, reads as unset.
struct EnvSettings {
  // Logging and trust (core).
  std::string LogLevel;             // VELMO_LOG_LEVEL
  bool InsecureSkipVerify = false;  // VELMO_INSECURE_SKIP_VERIFY: "1", "true" or "yes"
  bool NoDTLS = false;              // VELMO_NO_DTLS: likewise
  std::string CaFile;               // VELMO_CA_FILE
  // OpenSSL's own names (SSL_CERT_FILE, SSL_CERT_DIR); set but empty is
  // not unset for the folder, as in OpenSSL.
  std::optional<std::string> CertFile;
  std::optional<std::string> CertDir;
  // Proxies, curl's names: the lower-case one first, then the upper-case.
  std::string HttpProxy;   // http_proxy, HTTP_PROXY
  std::string HttpsProxy;  // https_proxy, HTTPS_PROXY
  std::string NoProxy;     // no_proxy, NO_PROXY

  // Servers and ports (core).
  std::string ServerUrl;                                      // VELMO_SERVER_URL, checked where it is used
  std::string IpInfoUrl;                                      // VELMO_IPINFO_URL
  std::optional<int> FilePort;                                // VELMO_FILE_PORT, 0 to 65535 (0: any free port)
  std::optional<int> BridgePort;                              // VELMO_BRIDGE_PORT, likewise
  std::optional<std::chrono::milliseconds> LoginReadTimeout;  // VELMO_LOGIN_READ_TIMEOUT_MS, 1 to 600000

  // The host's network and the data path (core).
  std::optional<std::string> ResolvConf;  // VELMO_RESOLV_CONF: set (even empty) forces the file
  std::string TunNameFile;                // WG_TUN_NAME_FILE
  bool OpenSslAesGcm = false;             // VELMO_AES_GCM=openssl
  bool OpenSslRecords = false;            // VELMO_OPENSSL_RECORDS set, whatever its value
  bool NoUdpGro = false;                  // VELMO_NO_UDP_GRO likewise
  bool NoTunJoin = false;                 // VELMO_NO_TUN_JOIN likewise
  std::optional<int> TunQueues;           // VELMO_TUN_QUEUES, 1 to 16 (Cfg.TunQueues)

  // Elevation and the window.
  std::string ElevateCmd;         // VELMO_ELEVATE_CMD (first process)
  bool WindowAutomation = false;  // VELMO_WINDOW_AUTOMATION=1 (core)
  bool WindowGpu = false;         // VELMO_WINDOW_GPU=1 (window host)

  // What the system passes.
  std::string Home;                            // HOME
  std::string PkexecUid;                       // PKEXEC_UID
  std::string SudoUid;                         // SUDO_UID
  std::map<std::string, std::string> Display;  // those of kDisplayVariables that are set
};

// Every name the record is made from.
std::span<const char* const> EnvNames();

// The value of a name, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The record from a lookup (a test's table, or the process's environment).
EnvSettings EnvSettingsFrom(const EnvLookup& lookup);
EnvSettings EnvSettingsFrom(const std::map<std::string, std::string>& vars);

// The process's record. Read from the environment the first time it is
// needed; LoadEnv reads it again.
const EnvSettings& Env();

// Reads the process's environment into Env(): first thing in main, before
// any thread starts; a test after it has changed a variable (no thread may
// read Env() meanwhile).
void LoadEnv();

}  // namespace velmo::base
