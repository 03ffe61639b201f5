// A tunnel to the lab gateway for tests of the data path and the DTLS
// channel, and bulk transfers to the private host through it:
//
//   this test (client ns) ══TLS/DTLS══► velmo-gateway (gw ns) ── vgwN ──► priv ns 198.19.0.10
//        utunN 198.18.100.x ─ routes 198.19.0.0/24
//
// LabTunnelTest logs every test to a file of its own in the lab's state
// folder and journals host changes there; Open runs the real login and
// SetupTunnel. Tests call these from the main test thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/error.h"
#include "session/session.h"
#include "support/lab.h"
#include "vpnc/command.h"

namespace velmo::support {

class LabTunnelTest : public ::testing::Test {
 protected:
  // Installs the logger on "<prefix>-<test name>.log", the platform host
  // with the journal "<prefix>.journal" (and runner when given), and the
  // start-up configuration.
  void SetUpLogAndHost(std::string_view prefix, std::shared_ptr<vpnc::CommandRunner> runner = nullptr);

  // Gateway with the scenario, login as the lab user, SetupTunnel; cs_ is
  // the current tunnel afterwards.
  base::Status Open(const std::string& scenarioJson);

  // What this test logged so far.
  std::string Log() const;

  std::filesystem::path log_;
  std::unique_ptr<Gateway> gw_;
  std::shared_ptr<session::ConnSession> cs_;
};

// SHA-256 of a byte stream, as the sinks print it (lower-case hex).
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();
  void Update(const void* data, size_t n);
  std::string Hex();

 private:
  EVP_MD_CTX* md_;
};

// A TCP connection to the private host through the tunnel, with 60 s send
// and receive limits; -1 when it cannot be made.
int DialPrivateHost(uint16_t port);

// Writes bytes of Pattern(seed) to fd and shuts its sending side; what the
// sink should print for them: "<sha256 hex> <bytes>".
base::Result<std::string> SendPattern(int fd, uint64_t bytes, uint64_t seed);

}  // namespace velmo::support
