// Login sessions, tunnel address pool and live tunnels of the gateway. Any
// thread.
//
// A session is issued by a "complete" answer and named by its token; the
// tunnel request may come on any later connection (a client reconnects with
// the token it holds). A tunnel keeps what its DTLS side needs to resume:
// the session id the gateway announced and the master secret the client sent.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmo::lab {

class Tunnel;

struct GatewaySession {
  int id = 0;
  std::string token;
  std::string username;
  std::string clientSubject;  // subject of the client certificate, if one was shown
};

struct TunnelState {
  int id = 0;
  int sessionId = 0;
  std::string address;  // the client's pool address
  std::array<uint8_t, 32> dtlsSessionId{};
  std::vector<uint8_t> masterSecret;  // X-DTLS-Master-Secret, decoded; empty when absent
  std::string dtlsCipherSuite;        // the suite announced in X-DTLS12-CipherSuite
  Tunnel* tunnel = nullptr;           // its data path while it runs
};

class Registry {
 public:
  // poolFirst: dotted address of the first pool entry; poolSize entries follow it.
  Registry(std::string poolFirst, int poolSize);

  // token empty: a fresh one holding "+", "/" and "=", as real gateways' do.
  GatewaySession Issue(const std::string& username, const std::string& clientSubject, const std::string& token);
  std::optional<GatewaySession> Find(const std::string& token) const;

  base::Result<std::string> AllocateAddress();
  void ReleaseAddress(const std::string& address);

  int NextTunnelId();
  void AddTunnel(std::shared_ptr<TunnelState> t);
  void RemoveTunnel(int id);
  // The tunnel that announced this DTLS session id, for the DTLS server.
  std::shared_ptr<TunnelState> FindByDtlsSessionId(std::span<const uint8_t> id) const;
  // Runs f on a tunnel that is still registered and has its data path,
  // under the registry's lock: RemoveTunnel waits for it, so the tunnel
  // cannot end meanwhile (the DTLS side hands packets in this way). f must
  // not call back into the registry. False when the tunnel is gone.
  bool WithTunnel(int id, const std::function<void(Tunnel&)>& f) const;

 private:
  mutable std::mutex mu_;
  uint32_t poolFirst_;                                   // host order
  std::vector<bool> poolUsed_;                           // guarded by mu_
  std::map<std::string, GatewaySession> sessions_;       // guarded by mu_
  std::map<int, std::shared_ptr<TunnelState>> tunnels_;  // guarded by mu_
  int nextSession_ = 0;                                  // guarded by mu_
  int nextTunnel_ = 0;                                   // guarded by mu_
};

// Random bytes from OpenSSL; aborts if the generator fails (test equipment
// has no sensible way on without it).
void RandomBytes(std::span<uint8_t> out);

}  // namespace velmo::lab
