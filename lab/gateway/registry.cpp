/*
 * Keeps sessions, the address pool and live tunnels in tables behind one mutex, so that what one
 * connection's thread stores another can look up. Issue files a session under its token and Find
 * hands back a copy. A tunnel takes an id, is added under it and later removed; between those two
 * moments the lookups can reach it.
 */
#include "registry.h"

#include <arpa/inet.h>

#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace velmo::lab {

void RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

Registry::Registry(std::string poolFirst, int poolSize) : poolUsed_(static_cast<size_t>(poolSize)) {
  in_addr a{};
  ::inet_pton(AF_INET, poolFirst.c_str(), &a);
  poolFirst_ = ntohl(a.s_addr);
}

GatewaySession Registry::Issue(const std::string& username, const std::string& clientSubject,
                               const std::string& token) {
  GatewaySession s;
  s.username = username;
  s.clientSubject = clientSubject;
  s.token = token;
  if (s.token.empty()) {
    // 31 bytes are ten groups of three and one byte over, which encode to 40 + 4 = 44 characters
    // ending in "=="; with the terminating NUL they fill b64 exactly.
    uint8_t raw[31];
    RandomBytes(raw);
    char b64[45] = {};
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64), raw, sizeof raw);
    s.token = b64;  // 44 characters, the last one "="
    // Every token carries the characters that need care in cookies and XML.
    s.token[5] = '+';
    s.token[11] = '/';
  }
  std::lock_guard lock(mu_);
  s.id = ++nextSession_;
  // A fixed token issued again replaces the earlier session, so Find then returns the newest id
  // and user.
  sessions_[s.token] = s;
  return s;
}

std::optional<GatewaySession> Registry::Find(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

base::Result<std::string> Registry::AllocateAddress() {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < poolUsed_.size(); ++i) {
    if (poolUsed_[i]) continue;
    poolUsed_[i] = true;
    in_addr a{htonl(poolFirst_ + static_cast<uint32_t>(i))};
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text);
  }
  return base::Fail("address pool exhausted");
}

void Registry::ReleaseAddress(const std::string& address) {
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return;
  uint32_t host = ntohl(a.s_addr);
  std::lock_guard lock(mu_);
  // The lower bound comes first because the unsigned difference would wrap for a smaller address.
  // Addresses outside the pool are ignored.
  if (host >= poolFirst_ && host - poolFirst_ < poolUsed_.size()) poolUsed_[host - poolFirst_] = false;
}

int Registry::NextTunnelId() {
  std::lock_guard lock(mu_);
  return ++nextTunnel_;
}

void Registry::AddTunnel(std::shared_ptr<TunnelState> t) {
  std::lock_guard lock(mu_);
  tunnels_[t->id] = std::move(t);
}

void Registry::RemoveTunnel(int id) {
  std::lock_guard lock(mu_);
  tunnels_.erase(id);
}

// The shared_ptr keeps the state alive after RemoveTunnel, but not what its raw tunnel pointer
// refers to; WithTunnel is the way to reach that.
std::shared_ptr<TunnelState> Registry::FindByDtlsSessionId(std::span<const uint8_t> id) const {
  std::lock_guard lock(mu_);
  for (const auto& [_, t] : tunnels_)
    if (id.size() == t->dtlsSessionId.size() && std::equal(id.begin(), id.end(), t->dtlsSessionId.begin())) return t;
  return nullptr;
}

bool Registry::WithTunnel(int id, const std::function<void(Tunnel&)>& f) const {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end() || it->second->tunnel == nullptr) return false;
  f(*it->second->tunnel);
  return true;
}

}  // namespace velmo::lab
