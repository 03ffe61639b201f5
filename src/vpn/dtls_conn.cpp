#include "vpn/dtls_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "ciphersuite/cipher_suite.h"

namespace velmo::vpn {

using Clock = proto::Stream::Clock;

namespace {

constexpr int64_t kNoDeadline = INT64_MAX;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The reason OpenSSL gives for the failed call r, with errno for socket faults.
std::string sslError(SSL* ssl, int r, int err) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  if (err == SSL_ERROR_SSL && ssl != nullptr && SSL_get_verify_result(ssl) != X509_V_OK && !SSL_session_reused(ssl))
    text += fmt::format(" (certificate: {})", X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
  if (text.empty()) {
    if (err == SSL_ERROR_SYSCALL && errno != 0) return std::strerror(errno);
    return fmt::format("ssl error {} (return {})", err, r);
  }
  return text;
}

bool isIPv4Literal(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

int64_t toNs(Clock::time_point t) {
  if (t == Clock::time_point::max()) return kNoDeadline;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Clock::time_point fromNs(int64_t ns) {
  if (ns == kNoDeadline) return Clock::time_point::max();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};

// The client's half of the resumed session, built before the ClientHello.
base::Status attachSession(SSL* ssl, const StoredSession& stored, const ciphersuite::Suite& suite) {
  if (stored.ID.empty()) return base::Fail("dtls session: the gateway announced no session id");
  if (stored.ID.size() > SSL_MAX_SSL_SESSION_ID_LENGTH)
    return base::Fail(fmt::format("dtls session: session id of {} bytes is longer than {}", stored.ID.size(),
                                  SSL_MAX_SSL_SESSION_ID_LENGTH));
  if (stored.Secret.size() != SSL_MAX_MASTER_KEY_LENGTH)
    return base::Fail(fmt::format("dtls session: master secret of {} bytes, not 48", stored.Secret.size()));
  const SSL_CIPHER* cipher = ciphersuite::FindCipher(ssl, suite);
  if (cipher == nullptr) return base::Fail(fmt::format("dtls session: cipher {} unavailable", suite.OpenSSLName));
  std::unique_ptr<SSL_SESSION, SessionFree> sess(SSL_SESSION_new());
  if (!sess || SSL_SESSION_set1_id(sess.get(), stored.ID.data(), static_cast<unsigned>(stored.ID.size())) != 1 ||
      SSL_SESSION_set1_master_key(sess.get(), stored.Secret.data(), stored.Secret.size()) != 1 ||
      SSL_SESSION_set_cipher(sess.get(), cipher) != 1 ||
      SSL_SESSION_set_protocol_version(sess.get(), DTLS1_2_VERSION) != 1 || SSL_set_session(ssl, sess.get()) != 1)
    return base::Fail("dtls session: cannot build the session to resume");
  return {};
}

}  // namespace

SessionStore::~SessionStore() {
  if (!sess.Secret.empty()) OPENSSL_cleanse(sess.Secret.data(), sess.Secret.size());
}

base::Result<StoredSession> SessionStore::Get(std::string_view) const { return sess; }
base::Status SessionStore::Set(std::string_view, const StoredSession&) { return {}; }
base::Status SessionStore::Del(std::string_view) { return {}; }

std::vector<uint8_t> decodeDTLSId(std::string_view text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

DtlsConn::DtlsConn(int fd, int wakeFd, SSL_CTX* ctx, SSL* ssl)
    : fd_(fd), wakeFd_(wakeFd), ctx_(ctx), readDeadlineNs_(kNoDeadline), ssl_(ssl) {}

DtlsConn::~DtlsConn() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  ::close(fd_);
  ::close(wakeFd_);
}

base::Result<std::shared_ptr<DtlsConn>> DtlsConn::Dial(const DtlsDialConfig& cfg, const SessionStore& store) {
  const Clock::time_point deadline = Clock::now() + cfg.HandshakeTimeout;
  ERR_clear_error();

  const ciphersuite::Suite* resumeSuite = ciphersuite::SuiteByOpenSSLName(cfg.GatewaySuite);
  if (resumeSuite == nullptr)
    return base::Fail(fmt::format("dtls session: the gateway chose no known cipher suite ({:?})", cfg.GatewaySuite));

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(cfg.Port);
  if (inet_pton(AF_INET, cfg.Address.c_str(), &addr.sin_addr) != 1)
    return base::Fail(fmt::format("dtls dial: {:?} is not an IPv4 address", cfg.Address));

  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(DTLS_client_method()));
  if (!ctx) return base::Fail("dtls dial: " + sslError(nullptr, 0, SSL_ERROR_SSL));
  auto offered = ciphersuite::OfferedSuites(cfg.GatewaySuite);
  if (auto st = ciphersuite::ConfigureContext(ctx.get(), offered); !st) return base::Fail(st.error());
  // No extended master secret: the secret was fixed before the handshake.
  // Legacy server connect: a gateway's resumed ServerHello may lack the
  // renegotiation extension; this channel never renegotiates.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_EXTENDED_MASTER_SECRET | SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_NO_TICKET |
                                     SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  if (!cfg.InsecureSkipVerify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
      return base::Fail("dtls dial: system roots: " + sslError(nullptr, 0, SSL_ERROR_SSL));
    if (!cfg.CAFile.empty() && SSL_CTX_load_verify_locations(ctx.get(), cfg.CAFile.c_str(), nullptr) != 1)
      return base::Fail(fmt::format("dtls dial: CA file {}: {}", cfg.CAFile, sslError(nullptr, 0, SSL_ERROR_SSL)));
  }

  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return base::Fail("dtls dial: " + sslError(nullptr, 0, SSL_ERROR_SSL));
  if (!cfg.InsecureSkipVerify) {
    const std::string& host = cfg.VerifyHost.empty() ? cfg.Address : cfg.VerifyHost;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    int ok = isIPv4Literal(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                 : SSL_set1_host(ssl.get(), host.c_str());
    if (ok != 1) return base::Fail(fmt::format("dtls dial: cannot check the name {}", host));
  }
  if (!cfg.VerifyHost.empty() && !isIPv4Literal(cfg.VerifyHost))
    SSL_set_tlsext_host_name(ssl.get(), cfg.VerifyHost.c_str());

  auto stored = store.Get(fmt::format("{}:{}", cfg.Address, cfg.Port));
  if (!stored) return base::Fail(stored.error());
  base::Status attached = attachSession(ssl.get(), *stored, *resumeSuite);
  OPENSSL_cleanse(stored->Secret.data(), stored->Secret.size());
  if (!attached) return base::Fail(attached.error());

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(fmt::format("dtls dial: socket: {}", std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(fmt::format("dtls dial {}:{}: {}", cfg.Address, cfg.Port, std::strerror(e)));
  }
  int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(fmt::format("dtls dial: eventfd: {}", std::strerror(e)));
  }
  BIO* bio = BIO_new_dgram(fd, BIO_NOCLOSE);
  if (bio == nullptr) {
    ::close(fd);
    ::close(wakeFd);
    return base::Fail("dtls dial: " + sslError(nullptr, 0, SSL_ERROR_SSL));
  }
  BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &addr);
  SSL_set_bio(ssl.get(), bio, bio);

  std::shared_ptr<DtlsConn> conn(new DtlsConn(fd, wakeFd, ctx.release(), ssl.release()));
  if (auto st = conn->handshake(deadline); !st)
    return base::Fail(base::Error::Wrap(fmt::format("dtls handshake with {}:{}: ", cfg.Address, cfg.Port), st.error()));
  return conn;
}

base::Status DtlsConn::handshake(Clock::time_point deadline) {
  std::lock_guard lock(mu_);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_connect(ssl_);
    if (r == 1) break;
    int err = SSL_get_error(ssl_, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return base::Fail(sslError(ssl_, r, err));
    Clock::time_point now = Clock::now();
    if (now >= deadline) return base::Fail("i/o timeout", true);
    // Wake for the retransmission timer as well as for the socket.
    Clock::time_point until = deadline;
    timeval tv{};
    if (DTLSv1_get_timeout(ssl_, &tv) == 1) {
      auto retransmit = now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
      if (retransmit < until) until = retransmit;
    }
    Wait w = waitSocket(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, until);
    if (w == Wait::Closed) return base::Fail("use of closed connection");
    if (w == Wait::Timeout) {
      if (Clock::now() >= deadline) return base::Fail("i/o timeout", true);
      if (DTLSv1_handle_timeout(ssl_) < 0) return base::Fail(sslError(ssl_, -1, SSL_ERROR_SSL));
    }
  }
  cipherID_ = ciphersuite::NegotiatedID(ssl_);
  cipherName_ = ciphersuite::NegotiatedName(ssl_);
  resumed_ = SSL_session_reused(ssl_) == 1;
  X509* peer = SSL_get0_peer_certificate(ssl_);
  peerCert_ = peer != nullptr;
  return {};
}

DtlsConn::Wait DtlsConn::waitSocket(short events, Clock::time_point until) const {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return Wait::Closed;
    int timeoutMs = -1;
    if (until != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return Wait::Timeout;
      timeoutMs = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
    }
    pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    int r = ::poll(fds, 2, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0 || closed_.load(std::memory_order_acquire)) return Wait::Closed;
    if (r > 0) return Wait::Ready;
    if (r == 0) continue;  // the loop re-checks the time left
    return Wait::Ready;    // a poll fault: let the SSL call report it
  }
}

base::Result<size_t> DtlsConn::Read(std::span<uint8_t> p) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return base::Fail("dtls read: use of closed connection");
    int err = 0;
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      errno = 0;
      int n = SSL_read(ssl_, p.data(), static_cast<int>(p.size()));
      if (n > 0) {
        if (static_cast<size_t>(n) == p.size() && SSL_pending(ssl_) > 0) {
          uint8_t rest[512];
          while (SSL_pending(ssl_) > 0 && SSL_read(ssl_, rest, sizeof rest) > 0) {
          }
          return base::Fail(fmt::format("dtls read: record longer than the {}-byte buffer", p.size()));
        }
        return static_cast<size_t>(n);
      }
      err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_ZERO_RETURN) return base::Fail("dtls read: EOF");
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
        return base::Fail("dtls read: " + sslError(ssl_, n, err));
    }
    Wait w = waitSocket(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN,
                        fromNs(readDeadlineNs_.load(std::memory_order_acquire)));
    if (w == Wait::Closed) return base::Fail("dtls read: use of closed connection");
    if (w == Wait::Timeout) return base::Fail("dtls read: i/o timeout", true);
  }
}

base::Result<size_t> DtlsConn::Write(std::span<const uint8_t> p) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return base::Fail("dtls write: use of closed connection");
    int err = 0;
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      errno = 0;
      int n = SSL_write(ssl_, p.data(), static_cast<int>(p.size()));
      if (n > 0) return static_cast<size_t>(n);
      err = SSL_get_error(ssl_, n);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
        return base::Fail("dtls write: " + sslError(ssl_, n, err));
    }
    if (waitSocket(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, Clock::time_point::max()) == Wait::Closed)
      return base::Fail("dtls write: use of closed connection");
  }
}

void DtlsConn::SetReadDeadline(Clock::time_point t) { readDeadlineNs_.store(toNs(t), std::memory_order_release); }

void DtlsConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  {
    std::lock_guard lock(mu_);
    ERR_clear_error();
    SSL_shutdown(ssl_);  // one close_notify; the gateway need not answer
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wakeFd_, &one, sizeof one);
}

}  // namespace velmo::vpn
