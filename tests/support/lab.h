// The lab for client integration tests: namespaces, PKI, and the lab gateway.
//
//   client ─────────── inet (router) ─────────── gw ───────────── priv
//   eth0 198.18.1.2   c0 198.18.1.1  g0 198.18.2.1   eth0 198.18.2.2   eth0 198.19.0.10 (host.corp.test)
//   default via .1.1  PKI files :8000              eth1 198.19.0.1        198.19.0.11/.12 (multi.corp.test)
//                                                  vgwN 198.18.100.1      198.19.0.53 (DNS), web :80
//                                                  ⇢ pool 198.18.100.10…
//
// 198.19.0.0/24 is reachable only through a tunnel of velmo-gateway, which
// listens on 198.18.2.2:443 by default.
//
// A test program hands its main to LabMain:
//
//   int main(int argc, char** argv) { return velmo::support::LabMain(argc, argv); }
//
// LabMain brings up a lab instance of its own ("vt" + pid), then re-runs the
// program through `ip netns exec <instance>-client`: the whole test process,
// every thread it starts and its view of /etc/resolv.conf live in the client
// namespace from the first instruction, exactly like a client started in the
// lab. When the tests end it takes the instance down again (namespaces,
// processes, files). Inside, VELMO_LAB names the instance and VELMO_CA_FILE
// is the lab CA. Listing tests (--gtest_list_tests) needs no lab.
//
// Everything here may be called from the test process inside the client
// namespace: gateways are started with `ip netns exec` into the gateway
// namespace.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmo::support {

inline constexpr const char* kClientAddress = "198.18.1.2";
inline constexpr const char* kRouterAddress = "198.18.1.1";
inline constexpr const char* kGatewayAddress = "198.18.2.2";
inline constexpr const char* kGatewayHostPort = "198.18.2.2:443";
inline constexpr const char* kPrivateHost = "198.19.0.10";
inline constexpr const char* kDnsServer = "198.19.0.53";
inline constexpr const char* kTunnelGateway = "198.18.100.1";
inline constexpr const char* kFirstPoolAddress = "198.18.100.10";

class Lab {
 public:
  explicit Lab(std::string instance);
  // The instance this test process runs in (VELMO_LAB).
  static const Lab& Current();

  const std::string& Instance() const { return instance_; }
  // "<instance>-client", "-inet", "-gw", "-priv".
  std::string Namespace(std::string_view role) const { return instance_ + "-" + std::string(role); }

  // lab/netns up / down for this instance. Down leaves nothing behind.
  base::Status Up() const;
  base::Status Down() const;

  std::filesystem::path StateDir() const;  // removed by Down
  std::filesystem::path PkiDir() const;
  // The lab CA (for VELMO_CA_FILE) and PKI files by name ("client-rsa.p12").
  std::string CaFile() const;
  std::string PkiFile(std::string_view name) const;
  // URL of a file on the lab's plain HTTP file server; missing files get 404.
  std::string PkiUrl(std::string_view name) const;
  // The password of client-password.p12.
  std::string P12Password() const;

 private:
  std::string instance_;
};

// One request the gateway received, with its answer, byte for byte.
struct RecordedExchange {
  int seq = 0;
  int conn = 0;
  std::string method;
  std::string target;
  std::string request;
  std::string answer;
  nlohmann::json note;  // the gateway's reading: doc_type, outcome, username, session, ...
};

class Gateway {
 public:
  // Starts velmo-gateway in the gateway namespace with the scenario (JSON
  // text, see lab/README.md) and returns once it accepts connections, or
  // fails within 10 seconds with what the gateway printed.
  static base::Result<std::unique_ptr<Gateway>> Start(const Lab& lab, std::string_view scenarioJson);
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  ~Gateway();

  // SIGTERM, then SIGKILL if it has not ended within 5 seconds. Idempotent.
  // A gateway that does not end cleanly (crash, sanitizer report, hang)
  // adds a test failure with its output.
  void Stop();

  std::filesystem::path RecordDir() const { return dir_ / "record"; }
  std::vector<RecordedExchange> Exchanges() const;
  std::vector<nlohmann::json> Events() const;
  nlohmann::json Counters() const;
  // The CSTP bytes of tunnel n (1 = first) as received ("up") or sent
  // ("down"); needs data.record_frames in the scenario.
  std::string Frames(int tunnel, std::string_view direction) const;

  // Polls the records until pred holds or the limit passes; false then.
  bool WaitCounters(const std::function<bool(const nlohmann::json&)>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool WaitEvent(std::string_view name, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  Gateway(std::filesystem::path dir, pid_t pid) : dir_(std::move(dir)), pid_(pid) {}
  std::filesystem::path dir_;
  pid_t pid_;
};

// Runs a program (no shell) and waits for it; its exit status, with its
// standard output and error in output when given.
base::Result<int> RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

// The test program's main; see the top of this file.
int LabMain(int argc, char** argv);

}  // namespace velmo::support
