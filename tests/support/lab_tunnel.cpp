/*
 * Opens a tunnel to the lab gateway with the client's own login and set-up code, then moves
 * checkable bulk data through it. SetUpLogAndHost comes first, since it installs the process-wide
 * logger, host and configuration; Open then fills the global auth profile, logs in and keeps the
 * resulting session. Over that tunnel a test dials the private host and hands the socket to
 * SendPattern, which returns the hash and length the far end should report.
 */
#include "support/lab_tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <fmt/core.h>

#include "auth/login.h"
#include "auth/profile.h"
#include "base/config.h"
#include "logger/logger.h"
#include "support/checks.h"
#include "support/pattern.h"
#include "vpn/tunnel.h"
#include "vpnc/host.h"
#include "vpnc/vpnc.h"

namespace velmo::support {

void LabTunnelTest::SetUpLogAndHost(std::string_view prefix, std::shared_ptr<vpnc::CommandRunner> runner) {
  const Lab& lab = Lab::Current();
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  log_ = lab.StateDir() / (std::string(prefix) + "-" + info->name() + ".log");
  logger::Install(std::make_unique<logger::Logger>(log_.string(), logger::Level::Info));
  vpnc::HostConfig h = vpnc::PlatformHost();
  if (runner) h.runner = std::move(runner);
  // The journal's name holds only the prefix, so tests with the same prefix share one journal,
  // while each has its own log.
  h.journal = std::make_shared<vpnc::Journal>((lab.StateDir() / (std::string(prefix) + ".journal")).string());
  vpnc::SetHost(h);
  base::initCfg();
}

base::Status LabTunnelTest::Open(const std::string& scenarioJson) {
  auto gw = Gateway::Start(Lab::Current(), scenarioJson);
  if (!gw) return base::Fail(gw.error());
  // The fixture owns the gateway from here, so it keeps running when a later step fails and its
  // records can still be read.
  gw_ = std::move(*gw);
  if (auto st = vpnc::GetLocalInterface(); !st) return st;
  auth::Prof = {};
  auth::Prof.HostWithPort = kGatewayHostPort;
  auth::Prof.Scheme = "https://";
  auth::Prof.P12 = Lab::Current().PkiUrl("client-rsa.p12");
  auth::Prof.Username = "alice";
  auth::Prof.Password = "s3cret";
  if (auto st = auth::InitAuth(); !st) return st;
  if (auto st = auth::PasswordAuth(); !st) return st;
  if (auto st = vpn::SetupTunnel(); !st) return st;
  cs_ = session::Sess.CSess();
  return cs_ ? base::Status{} : base::Fail("no current tunnel after SetupTunnel");
}

std::string LabTunnelTest::Log() const { return ReadFile(log_); }

Sha256::Sha256() : md_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md_, EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(md_); }
void Sha256::Update(const void* data, size_t n) { EVP_DigestUpdate(md_, data, n); }
// Finishes the digest, so call it once and add nothing with Update afterwards.
std::string Sha256::Hex() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md_, d, &len);
  std::string s;
  for (unsigned i = 0; i < len; ++i) s += fmt::format("{:02x}", d[i]);
  return s;
}

int DialPrivateHost(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, kPrivateHost, &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

base::Result<std::string> SendPattern(int fd, uint64_t bytes, uint64_t seed) {
  Pattern pattern(seed);
  Sha256 sha;
  std::vector<uint8_t> buf(64 * 1024);
  for (uint64_t sent = 0; sent < bytes;) {
    // The last round takes the rest: 100000 bytes go as 65536 and then 34464.
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - sent));
    pattern.Fill(buf.data(), n);
    sha.Update(buf.data(), n);
    for (size_t off = 0; off < n;) {
      ssize_t w = write(fd, buf.data() + off, n - off);
      if (w <= 0) return base::Fail("write failed");
      off += static_cast<size_t>(w);
    }
    sent += n;
  }
  // Ends only the sending side: the far end sees end of stream while fd can still receive, and
  // closing it stays with the caller.
  shutdown(fd, SHUT_WR);
  return sha.Hex() + " " + std::to_string(bytes);
}

}  // namespace velmo::support
