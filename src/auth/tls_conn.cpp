/*
 * Dials the gateway, runs the TLS handshake and then carries plaintext both ways over one
 * non-blocking socket. Dial resolves and connects, Over builds the OpenSSL objects and handshakes
 * directly on the socket, and detachSocket then swaps in bio_, after which outgoing records
 * collect in memory until flush sends them. Read and Write enter OpenSSL under sslMu_, release it,
 * and then flush or wait without it. Locks nest in one order, sendMu_ outside sslMu_, so code
 * holding sslMu_ must not call flush. Close sets closed_ before it shuts the socket down, so
 * threads woken by it report a local close.
 */
#include "auth/tls_conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "proto/http.h"
#include "utils/openssl_errors.h"
#include "utils/platform.h"
#include "utils/trust_roots.h"

namespace velmo::auth {

namespace {

using Clock = proto::Stream::Clock;

// Takes the place of EOF or a socket error once Close has run, so a caller can tell its own close
// from the gateway's.
constexpr const char* kClosed = "use of closed network connection";
// Once the handshake is done, one receive takes up to this many bytes:
// several records, read ahead.
constexpr size_t kReadAhead = 64 * 1024;

// A literal address skips the resolver. For a name, the addresses keep the resolver's order, which
// is the order Dial tries them in, and a successful result holds at least one.
base::Result<std::vector<sockaddr_in>> resolve(const std::string& host, uint16_t port) {
  std::vector<sockaddr_in> out;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1) {
    out.push_back(a);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo lists an address once per type, and Dial would try the same
  // one several times.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
    return base::Fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)), true);
  for (addrinfo* i = res; i != nullptr; i = i->ai_next) {
    sockaddr_in s = *reinterpret_cast<sockaddr_in*>(i->ai_addr);
    s.sin_port = htons(port);
    out.push_back(s);
  }
  freeaddrinfo(res);
  if (out.empty()) return base::Fail(fmt::format("lookup {}: no IPv4 address", host), true);
  return out;
}

std::string addrText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(a.sin_port));
}

// Rounds up: with 0.4 ms left the answer is 1, not 0, so a caller's loop sleeps through the last
// fraction instead of spinning. A deadline already past gives 0, and time_point::max() gives -1,
// which poll takes as no limit.
int pollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms <= 0 ? 0 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// A non-blocking TCP connection to one address, made before the deadline.
base::Result<int> connectOne(const sockaddr_in& a, Clock::time_point deadline) {
  int fd = utils::platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return base::Fail(fmt::format("socket: {}", std::strerror(errno)), true);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  if (errno != EINPROGRESS) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    close(fd);
    return base::Fail(fmt::format("connect: {}", std::strerror(e)), true);
  }
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, pollTimeout(deadline));
    // A signal does not extend the wait, as the next pass works out the remaining time afresh from
    // the deadline.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      close(fd);
      return base::Fail("i/o timeout", true);
    }
    // The socket also turns writable when the connect has failed, so SO_ERROR has to be read to
    // tell the two apart.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      close(fd);
      return base::Fail(fmt::format("connect: {}", std::strerror(err)), true);
    }
    return fd;
  }
}

}  // namespace

TlsConn::TlsConn(int fd, SSL_CTX* ctx, SSL* ssl, std::string remote)
    : fd_(fd), ctx_(ctx), remote_(std::move(remote)), ssl_(ssl) {}

// SSL_free also frees the BIO attached to the connection. bio_ is a member and goes after this
// body, so it outlives the BIO made from it. The descriptor is closed here and not in Close,
// because a thread still in poll or send could otherwise meet a reused number.
TlsConn::~TlsConn() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  close(fd_);
}

base::Result<std::shared_ptr<TlsConn>> TlsConn::Dial(const std::string& hostWithPort, const TlsConfig& cfg,
                                                     std::chrono::milliseconds limit) {
  // A write to a connection the gateway has dropped must fail, not end the process.
  static std::once_flag noSigpipe;
  std::call_once(noSigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  const auto deadline = Clock::now() + limit;
  auto dialErr = [&](const std::string& why) {
    return base::Fail(fmt::format("dial tcp4 {}: {}", hostWithPort, why), true);
  };
  auto colon = hostWithPort.rfind(':');
  if (colon == std::string::npos) return dialErr("missing port in address");
  std::string host = hostWithPort.substr(0, colon);
  std::string_view portText = std::string_view(hostWithPort).substr(colon + 1);
  uint16_t port = 0;
  // Parsing into 16 bits rejects large numbers, and the end pointer rejects trailing text: "443"
  // passes, "70000" is out of range, and "443x" stops one character early.
  auto [pe, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || pe != portText.data() + portText.size())
    return dialErr(fmt::format("invalid port {:?}", portText));

  auto addrs = resolve(host, port);
  if (!addrs) return dialErr(addrs.error().text());
  int fd = -1;
  sockaddr_in peer{};
  std::string lastErr;
  // The addresses share one deadline, so time spent on one is gone for those after it. resolve
  // returned at least one, so lastErr is set whenever fd stays negative.
  for (const auto& a : *addrs) {
    auto c = connectOne(a, deadline);
    if (c) {
      fd = *c;
      peer = a;
      break;
    }
    lastErr = c.error().text();
    if (Clock::now() >= deadline) break;
  }
  if (fd < 0) return dialErr(lastErr);
  // Login requests and tunnel frames go out as they are written: with Nagle,
  // a small write behind one not yet acknowledged waits for the gateway's
  // delayed ACK (40 ms), as a ping over the TLS channel would.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Handshake failures get the same "dial tcp4" prefix as connect failures, while set-up errors
  // such as an unreadable CA file are returned as they are.
  bool inHandshake = false;
  auto conn = Over(fd, addrText(peer), cfg, deadline, &inHandshake);
  if (!conn && inHandshake) return dialErr(conn.error().text());
  return conn;
}

base::Result<std::shared_ptr<TlsConn>> TlsConn::Over(int fd, std::string remote, const TlsConfig& cfg,
                                                     Clock::time_point deadline, bool* inHandshake) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    close(fd);
    return base::Fail(utils::OpenSslFailure("tls: context"));
  }
  // Until conn takes them over below, ctx and fd have no owner, so a failure before that point
  // must release both.
  auto failCtx = [&](const std::string& why) {
    SSL_CTX_free(ctx);
    close(fd);
    return base::Fail(why);
  };
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The one end-entity certificate, never a chain built from the trust store.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_default_read_buffer_len(ctx, kReadAhead);
  if (cfg.InsecureSkipVerify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (auto roots = utils::AddSystemRoots(SSL_CTX_get_cert_store(ctx)); !roots)
      return failCtx(fmt::format("tls: {}", roots.error().text()));
    if (!cfg.CAFile.empty() && SSL_CTX_load_verify_file(ctx, cfg.CAFile.c_str()) != 1)
      return failCtx(utils::OpenSslFailure(fmt::format("tls: load CA file {}", cfg.CAFile)));
    ERR_clear_error();
  }
  // OpenSSL takes its own references to the certificate and key, so cfg.Cert need not outlive this
  // call. The last check catches a key that does not belong to the certificate.
  if (cfg.Cert != nullptr) {
    if (SSL_CTX_use_certificate(ctx, cfg.Cert->Cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, cfg.Cert->Key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
      return failCtx(utils::OpenSslFailure("tls: client certificate"));
  }
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return failCtx(utils::OpenSslFailure("tls: connection"));
  SSL_set_fd(ssl, fd);
  // Sized for IPv6, so either inet_pton call can write into it; only the success of the parse
  // matters.
  in6_addr ip{};
  bool isIp =
      inet_pton(AF_INET, cfg.ServerName.c_str(), &ip) == 1 || inet_pton(AF_INET6, cfg.ServerName.c_str(), &ip) == 1;
  if (!isIp && !cfg.ServerName.empty()) SSL_set_tlsext_host_name(ssl, cfg.ServerName.c_str());
  if (!cfg.InsecureSkipVerify) {
    X509_VERIFY_PARAM* vp = SSL_get0_param(ssl);
    // Names only from subjectAltName, wildcards only as a whole label.
    X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (isIp)
      X509_VERIFY_PARAM_set1_ip_asc(vp, cfg.ServerName.c_str());
    else
      SSL_set1_host(ssl, cfg.ServerName.c_str());
  }

  // From here the destructor releases fd, ctx and ssl, so the returns below must not free them
  // again.
  std::shared_ptr<TlsConn> conn(new TlsConn(fd, ctx, ssl, std::move(remote)));
  if (auto st = conn->handshake(deadline); !st) {
    if (inHandshake != nullptr) *inHandshake = true;
    return base::Fail(st.error());
  }
  // Must follow the handshake, which waits on the socket by itself and does not call flush: with
  // bio_ in place earlier, its records would stay unsent.
  if (auto st = conn->detachSocket(); !st) return base::Fail(st.error());
  return conn;
}

// Repeats SSL_connect, waiting in between for whichever direction OpenSSL asks for, until it
// finishes, fails or the deadline passes. The verify result is looked at before the general
// errors, so a rejected certificate is reported by its own reason.
base::Status TlsConn::handshake(Clock::time_point deadline) {
  for (;;) {
    // SSL_get_error consults this thread's error queue, so an old entry left there would make a
    // plain "want read" look like a failure.
    ERR_clear_error();
    int r = SSL_connect(ssl_);
    if (r == 1) break;
    int e = SSL_get_error(ssl_, r);
    base::Status st;
    if (e == SSL_ERROR_WANT_READ) {
      st = wait(POLLIN, deadline, "handshake");
    } else if (e == SSL_ERROR_WANT_WRITE) {
      st = wait(POLLOUT, deadline, "handshake");
    } else if (long v = SSL_get_verify_result(ssl_); v != X509_V_OK) {
      ERR_clear_error();
      return base::Fail(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(v)));
    } else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return base::Fail(errno != 0 ? fmt::format("tls: handshake: {}", std::strerror(errno))
                                   : std::string("tls: handshake: connection closed by peer"),
                        true);
    } else {
      return base::Fail(utils::OpenSslFailure("tls: handshake"), true);
    }
    if (!st) return st;
  }
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) cipher_ = SSL_CIPHER_standard_name(c);
  return {};
}

// A poll that times out or is interrupted goes round again, and the checks at the top decide
// between a local close, a timeout and another wait. Readiness includes error and hang-up events,
// which the caller's next socket call then reports.
base::Status TlsConn::wait(short events, Clock::time_point deadline, const char* op) {
  for (;;) {
    if (Closed()) return base::Fail(kClosed);
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline)
      return base::Fail(fmt::format("{} tcp {}: i/o timeout", op, remote_), true);
    pollfd p{fd_, events, 0};
    int r = poll(&p, 1, pollTimeout(deadline));
    if (r < 0 && errno != EINTR) return base::Fail(fmt::format("{} tcp {}: {}", op, remote_, std::strerror(errno)));
    if (r > 0) return {};
  }
}

base::Status TlsConn::detachSocket() {
  std::lock_guard lock(sslMu_);
  auto bio = std::make_unique<utils::SocketBio>(fd_);
  BIO* b = bio->Make();
  if (b == nullptr) return base::Fail(utils::OpenSslFailure("tls: connection"));
  bio_ = std::move(bio);
  SSL_set_bio(ssl_, b, b);  // frees the socket BIO; the socket stays open
  // Without read-ahead OpenSSL fetches a record's header and body separately, and the large buffer
  // set on the context would go unused.
  SSL_set_read_ahead(ssl_, 1);
  return {};
}

base::Status TlsConn::flush(bool waitForRoom) {
  std::lock_guard send(sendMu_);
  return flushLocked(waitForRoom);
}

// Sends batch after batch until bio_ is empty, including records other threads add meanwhile.
// Taking a batch while sendMu_ is held keeps the records in the order they were made; the peer
// would reject them in any other order.
base::Status TlsConn::flushLocked(bool waitForRoom) {
  for (;;) {
    {
      std::lock_guard lock(sslMu_);
      if (!bio_->HasOutput()) return {};
      bio_->TakeOutput(sending_);
    }
    for (size_t off = 0; off < sending_.size();) {
      ssize_t w =
          ::send(fd_, sending_.data() + off, sending_.size() - off, MSG_DONTWAIT | utils::platform::SendNoSignal());
      if (w > 0) {
        // The kernel may take part of a batch: of 1000 bytes with 600 accepted, off becomes 600
        // and the next send offers the other 400.
        off += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitForRoom) return {};  // closing: what is left is given up
        // Sends have no deadline. A full socket holds the writer until the gateway reads on or
        // Close wakes the poll.
        if (auto st = wait(POLLOUT, Clock::time_point::max(), "write"); !st) return st;
        continue;
      }
      if (Closed()) return base::Fail(kClosed);
      return base::Fail(fmt::format("write tcp {}: {}", remote_, std::strerror(errno)), true);
    }
  }
}

// Tries OpenSSL first and waits only when it has nothing to give, since a whole record may already
// be buffered while poll sees an idle socket. The error details are gathered under the lock, and
// the waiting and reporting happen after it is released.
base::Result<size_t> TlsConn::Read(std::span<uint8_t> p) {
  if (p.empty()) return 0;
  for (;;) {
    if (Closed()) return base::Fail(kClosed);
    int e = 0;
    int r = 0;
    size_t n = 0;
    int sockErr = 0;
    bool replies = false;
    std::string why;
    {
      std::lock_guard lock(sslMu_);
      ERR_clear_error();
      r = SSL_read_ex(ssl_, p.data(), p.size(), &n);
      if (r != 1) {
        e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_SSL) {
          // OpenSSL 3 reports a peer that drops TCP without close_notify as a protocol error; it
          // is turned into the same EOF as an orderly end.
          if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) e = SSL_ERROR_ZERO_RETURN;
          why = utils::OpenSslFailure("read");
        }
        sockErr = bio_->ReadErrno();
      }
      readBuffered_ = r == 1 && SSL_has_pending(ssl_) == 1;
      // A read can make records of its own (alerts, key updates).
      replies = bio_->HasOutput();
    }
    // Sent before any wait, as the gateway may be waiting for these records. A failed send is
    // ignored here so that plaintext already decrypted still reaches the caller.
    if (replies) (void)flush(true);
    if (r == 1) return n;
    switch (e) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: {
        auto deadline = Clock::time_point(Clock::duration(readDeadline_.load(std::memory_order_acquire)));
        if (auto st = wait(POLLIN, deadline, "read"); !st) return base::Fail(st.error());
        break;
      }
      case SSL_ERROR_ZERO_RETURN:
        return base::Fail(Closed() ? kClosed : std::string(proto::kEOF), true);
      case SSL_ERROR_SYSCALL:
        if (Closed()) return base::Fail(kClosed);
        if (sockErr != 0) return base::Fail(fmt::format("read tcp {}: {}", remote_, std::strerror(sockErr)), true);
        return base::Fail(std::string(proto::kEOF), true);
      default:
        return base::Fail(Closed() ? std::string(kClosed) : why, true);
    }
  }
}

// Encrypts all of p under one hold of the lock, so records from two calls do not interleave, and
// sends afterwards. Success means the kernel has taken the records, not that the gateway has
// received them.
base::Result<size_t> TlsConn::Write(std::span<const uint8_t> p) {
  if (Closed()) return base::Fail(kClosed);
  size_t done = 0;
  std::string why;
  {
    std::lock_guard lock(sslMu_);
    while (done < p.size()) {
      ERR_clear_error();
      size_t n = 0;
      if (SSL_write_ex(ssl_, p.data() + done, p.size() - done, &n) != 1) {
        why = utils::OpenSslFailure("write");
        break;
      }
      done += n;
    }
  }
  if (done < p.size()) return base::Fail(Closed() ? std::string(kClosed) : why, true);
  if (auto st = flush(true); !st) return base::Fail(st.error());
  return done;
}

void TlsConn::SetReadDeadline(Clock::time_point t) {
  // Kept as a tick count so that it fits an atomic integer; Read rebuilds the time point from it.
  // time_point::max() means no deadline.
  readDeadline_.store(t.time_since_epoch().count(), std::memory_order_release);
}

void TlsConn::Close() {
  // The first caller does the work, and later or concurrent calls return at once.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // close_notify only if no reader or writer is inside OpenSSL right now,
  // and sent only if no other thread is sending; the shutdown below wakes
  // them either way.
  if (sslMu_.try_lock()) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
    // Read while sslMu_ is still held, because that lock guards bio_.
    const bool detached = bio_ != nullptr;
    sslMu_.unlock();
    // try_lock because a sender stuck on a full socket holds sendMu_, and waiting for it would
    // keep Close from the shutdown that frees it.
    if (detached && sendMu_.try_lock()) {
      (void)flushLocked(false);
      sendMu_.unlock();
    }
  }
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace velmo::auth
