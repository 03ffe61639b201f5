#include "vpn/dtls_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "base/env_settings.h"
#include "ciphersuite/cipher_suite.h"
#include "utils/hex.h"
#include "utils/openssl_errors.h"
#include "utils/platform.h"
#include "utils/trust_roots.h"
#include "utils/udp_gso.h"

namespace velmo::vpn {

using Clock = proto::Stream::Clock;

namespace {

constexpr int64_t kNoDeadline = INT64_MAX;
constexpr size_t kOutSlot = DtlsConn::kOutSlot;
// Received datagrams are taken in slots of this size; a record that does
// not fit one is too long for the channel's 2048-byte buffers anyway.
constexpr size_t kInSlot = kOutSlot;
constexpr size_t kInSlots = 32;
// With the receive offload one message holds a run of the gateway's
// datagrams (one of its segmented sends, up to 64 KB): fewer, larger slots.
constexpr size_t kGroSlot = 65536;
constexpr size_t kGroSlots = 8;
// The socket's receive buffer (the kernel doubles it for its bookkeeping).
constexpr int kReceiveBuffer = 4 << 20;

// OpenSSL 3.0 fails the whole connection (an internal error) on a sealed
// record too short to hold an explicit nonce and a tag, where DTLS drops a
// bad record: one 16-byte datagram from anyone could end the channel. A
// datagram holding such a record is dropped before OpenSSL sees it.
constexpr size_t kRecordHeader = 13;
constexpr size_t kMinSealedBody = 8 + 16;  // explicit nonce and tag of the AES-GCM suites offered

bool holdsShortSealedRecord(const uint8_t* d, size_t n) {
  for (size_t at = 0; at + kRecordHeader <= n;) {
    const uint8_t* r = d + at;
    const size_t epoch = size_t{r[3]} << 8 | r[4];
    const size_t length = size_t{r[11]} << 8 | r[12];
    if (epoch != 0 && length < kMinSealedBody) return true;
    at += kRecordHeader + length;
  }
  return false;
}

// The reason OpenSSL gives for the failed call r, with errno for socket faults.
std::string sslError(SSL* ssl, int r, int err) {
  std::string text = utils::OpenSslErrors();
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

// Checks the gateway's certificate (a full handshake) against the system
// roots, which are loaded only now: they took 0.8 MB of memory per context
// (1.4 MB for the first), and a resumed session, the normal case, shows no
// certificate at all. VELMO_CA_FILE is loaded at Dial, as before.
int verifyWithSystemRoots(X509_STORE_CTX* x, void*) {
  if (!utils::AddSystemRoots(X509_STORE_CTX_get0_store(x))) {
    X509_STORE_CTX_set_error(x, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  return X509_verify_cert(x);
}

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

std::vector<uint8_t> decodeDTLSId(std::string_view text) { return utils::HexDecodePrefix(text); }

struct DtlsConn::Inbox {
  const bool gro;  // messages may join several datagrams
  const size_t slots;
  std::unique_ptr<uint8_t[]> bytes;  // uninitialised, see Outbox
  std::array<iovec, kInSlots> iov{};
  std::array<utils::platform::BatchMessage, kInSlots> msgs{};
  alignas(cmsghdr) std::array<std::array<uint8_t, utils::platform::kUdpGroControl>, kGroSlots> ctl{};
  std::array<size_t, kInSlots> seg{};  // message i's datagram size
  size_t count = 0;
  size_t next = 0;
  size_t off = 0;        // where the next datagram of message next starts
  size_t datagrams = 0;  // in the last batch, joined ones counted apart
  explicit Inbox(bool joined)
      : gro(joined),
        slots(joined ? kGroSlots : kInSlots),
        bytes(new uint8_t[joined ? kGroSlots * kGroSlot : kInSlots * kInSlot]) {
    const size_t size = gro ? kGroSlot : kInSlot;
    for (size_t i = 0; i < slots; ++i) {
      iov[i] = {bytes.get() + i * size, size};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
  // The kernel shortens each message's control room to what it used.
  std::span<utils::platform::BatchMessage> Prepare() {
    for (size_t i = 0; i < slots; ++i) {
      msgs[i].msg_hdr.msg_flags = 0;
      if (gro) {
        msgs[i].msg_hdr.msg_control = ctl[i].data();
        msgs[i].msg_hdr.msg_controllen = ctl[i].size();
      }
    }
    return {msgs.data(), slots};
  }
};

bool DtlsConn::Outbox::Add(const uint8_t* d, size_t n) {
  if (!Room(n)) return false;
  std::memcpy(bytes.get() + used, d, n);
  iov[count++] = {bytes.get() + used, n};
  used += n;
  return true;
}

DtlsConn::DtlsConn(int fd, utils::platform::Waker waker, SSL_CTX* ctx, SSL* ssl)
    : fd_(fd),
      waker_(std::move(waker)),
      ctx_(ctx),
      readDeadlineNs_(kNoDeadline),
      writerOut_(kBatchRecords * kOutSlot),
      readerOut_(2 * kOutSlot),
      ssl_(ssl) {
  watch_.Attach(ssl_);
}

DtlsConn::~DtlsConn() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  ::close(fd_);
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
    SSL_CTX_set_cert_verify_callback(ctx.get(), &verifyWithSystemRoots, nullptr);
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

  int fd = utils::platform::OpenSocket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return base::Fail(fmt::format("dtls dial: socket: {}", std::strerror(errno)));
  // A download arrives in bursts of joined 64 KB messages; the default
  // buffer holds three of them, and what overflows is lost to the inner TCP
  // (0.5 % of a 1 Gbit/s download, which then backed off). Best effort.
  (void)utils::platform::GrowReceiveBuffer(fd, kReceiveBuffer);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(fmt::format("dtls dial {}:{}: {}", cfg.Address, cfg.Port, std::strerror(e)));
  }
  auto waker = utils::platform::Waker::Open();
  if (!waker) {
    ::close(fd);
    return base::Fail(base::Error::Wrap("dtls dial: ", waker.error()));
  }
  BIO* bio = BIO_new_dgram(fd, BIO_NOCLOSE);
  if (bio == nullptr) {
    ::close(fd);
    return base::Fail("dtls dial: " + sslError(nullptr, 0, SSL_ERROR_SSL));
  }
  BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &addr);
  SSL_set_bio(ssl.get(), bio, bio);

  std::shared_ptr<DtlsConn> conn(new DtlsConn(fd, std::move(*waker), ctx.release(), ssl.release()));
  if (auto st = conn->handshake(deadline); !st)
    return base::Fail(base::Error::Wrap(fmt::format("dtls handshake with {}:{}: ", cfg.Address, cfg.Port), st.error()));
  conn->detachSocket();
  return conn;
}

// ---- the BIO of the data phase: datagrams through inbox and outbox ----

BIO_METHOD* DtlsConn::bioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmo dtls datagrams");
    BIO_meth_set_write(m, &DtlsConn::bioWrite);
    BIO_meth_set_read(m, &DtlsConn::bioRead);
    BIO_meth_set_ctrl(m, &DtlsConn::bioCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// Called by OpenSSL under mu_ with one whole datagram.
int DtlsConn::bioWrite(BIO* b, const char* data, int len) {
  auto* c = static_cast<DtlsConn*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  const auto n = static_cast<size_t>(len);
  if (c->sink_ != nullptr && c->sink_->Add(bytes, n)) return len;
  // No batch to join (or it is full): straight out. A full socket buffer
  // loses the datagram, as the network could.
  ssize_t w = ::send(c->fd_, bytes, n, MSG_DONTWAIT);
  if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
  return len;
}

// Called by OpenSSL under mu_: hands out the datagram the reader fed, once.
int DtlsConn::bioRead(BIO* b, char* out, int size) {
  auto* c = static_cast<DtlsConn*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (c->pending_ == nullptr) {
    BIO_set_retry_read(b);
    return -1;
  }
  size_t n = std::min(c->pendingLen_, static_cast<size_t>(size));
  std::memcpy(out, c->pending_, n);
  c->pending_ = nullptr;
  c->pendingLen_ = 0;
  return static_cast<int>(n);
}

long DtlsConn::bioCtrl(BIO* b, int cmd, long, void*) {
  auto* c = static_cast<DtlsConn*>(BIO_get_data(b));
  if (c == nullptr) return 0;
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return c->linkMtu_;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 28;  // IPv4 and UDP headers
    default:
      return 0;
  }
}

void DtlsConn::detachSocket() {
  std::lock_guard lock(mu_);
  linkMtu_ = BIO_ctrl(SSL_get_rbio(ssl_), BIO_CTRL_DGRAM_QUERY_MTU, 0, nullptr);
  if (linkMtu_ <= 0) linkMtu_ = 1500 - 28;
  BIO* bio = BIO_new(bioMethod());
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // frees the datagram BIO; the socket stays open (BIO_NOCLOSE)
  // Only now: the handshake's datagram BIO takes one datagram per read.
  // VELMO_NO_UDP_GRO is the benchmark's way to compare with the offload off.
  const bool gro = !base::Env().NoUdpGro && utils::platform::EnableUdpGro(fd_);
  inbox_ = std::make_unique<Inbox>(gro);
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
    pollfd fds[2] = {{fd_, events, 0}, {waker_.fd(), POLLIN, 0}};
    int r = ::poll(fds, 2, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0 || closed_.load(std::memory_order_acquire)) return Wait::Closed;
    if (r > 0) return Wait::Ready;
    if (r == 0) continue;  // the loop re-checks the time left
    return Wait::Ready;    // a poll fault: let the SSL call report it
  }
}

base::Result<size_t> DtlsConn::readLocked(std::span<uint8_t> p, bool& needMore) {
  Inbox& in = *inbox_;
  for (;;) {
    // The thread's error queue is emptied once per batch of datagrams (in
    // receive()) and by every failure's report, not per record: clearing it
    // per record took 5 % of the DTLS writer's time.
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
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN) return base::Fail("dtls read: EOF");
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
      return base::Fail("dtls read: " + sslError(ssl_, n, err));
    // OpenSSL wants the next datagram (a record that fails authentication is
    // dropped the same way and the next one is fed).
    if (in.next == in.count) {
      needMore = true;
      return 0;
    }
    if ((in.msgs[in.next].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
      ++in.next;
      return base::Fail(fmt::format("dtls read: record longer than the {}-byte buffer", p.size()));
    }
    std::span<const uint8_t> d;
    if (!nextDatagram(d) || holdsShortSealedRecord(d.data(), d.size())) continue;
    pending_ = d.data();
    pendingLen_ = d.size();
  }
}

bool DtlsConn::nextDatagram(std::span<const uint8_t>& d) {
  Inbox& in = *inbox_;
  if (in.next == in.count) return false;
  // One datagram of the message at a time, as OpenSSL takes them.
  utils::platform::BatchMessage& m = in.msgs[in.next];
  const size_t len = m.msg_len;
  const size_t seg = std::min(in.seg[in.next], len - in.off);
  d = {static_cast<const uint8_t*>(m.msg_hdr.msg_iov->iov_base) + in.off, seg};
  in.off += seg;
  if (in.off >= len) {
    ++in.next;
    in.off = 0;
  }
  return true;
}

void DtlsConn::takeOver() {
  // A record OpenSSL still holds would be lost: wait for a read that leaves none.
  if (takeOverTried_ || SSL_has_pending(ssl_) == 1) return;
  takeOverTried_ = true;
  if (base::Env().OpenSslRecords) return;
  // A suite without a record layer of ours stays with OpenSSL's.
  auto own = dtls::DtlsRecords::Take(ssl_, true, watch_);
  if (!own) return;
  own_ = std::move(*own);
  owned_.store(true, std::memory_order_release);
}

base::Result<size_t> DtlsConn::readOwn(std::span<uint8_t> p, bool& needMore) {
  for (;;) {
    if (datagram_.empty()) {
      Inbox& in = *inbox_;
      if (in.next < in.count && (in.msgs[in.next].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        ++in.next;
        return base::Fail(fmt::format("dtls read: record longer than the {}-byte buffer", p.size()));
      }
      if (!nextDatagram(datagram_)) {
        needMore = true;
        return 0;
      }
    }
    dtls::DtlsRecords::Result r = own_->Open(datagram_, p);
    if (r.what == dtls::DtlsRecords::Opened::Broken) {
      datagram_ = {};
      continue;
    }
    datagram_ = datagram_.subspan(r.consumed);
    if (r.what == dtls::DtlsRecords::Opened::Dropped) continue;
    if (r.what == dtls::DtlsRecords::Opened::TooLong)
      return base::Fail(fmt::format("dtls read: record longer than the {}-byte buffer", p.size()));
    if (r.type == dtls::kRecordApplicationData) return r.length;
    // An alert: close_notify ends the channel like a fatal one; a warning
    // is passed over. Handshake records of a gateway still retransmitting
    // are dropped: OpenSSL answering them would reuse sequence numbers.
    if (r.type == dtls::kRecordAlert && r.length >= 2) {
      if (p[1] == 0) return base::Fail("dtls read: EOF");
      if (p[0] == 2) return base::Fail(fmt::format("dtls read: the gateway sent fatal alert {}", p[1]));
    }
  }
}

base::Status DtlsConn::receive() {
  Inbox& in = *inbox_;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return base::Fail("dtls read: use of closed connection");
    int r = utils::platform::RecvBatch(fd_, in.Prepare());
    if (r > 0) {
      in.count = static_cast<size_t>(r);
      in.next = 0;
      in.off = 0;
      in.datagrams = 0;
      for (size_t i = 0; i < in.count; ++i) {
        const size_t joined = in.gro ? utils::platform::UdpGroSegment(in.msgs[i].msg_hdr) : 0;
        in.seg[i] = joined > 0 ? joined : in.msgs[i].msg_len;
        in.datagrams += in.seg[i] == 0 ? 1 : (in.msgs[i].msg_len + in.seg[i] - 1) / in.seg[i];
      }
      ERR_clear_error();
      return {};
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return base::Fail(fmt::format("dtls read: {}", std::strerror(errno)));
    Wait w = waitSocket(POLLIN, fromNs(readDeadlineNs_.load(std::memory_order_acquire)));
    if (w == Wait::Closed) return base::Fail("dtls read: use of closed connection");
    if (w == Wait::Timeout) return base::Fail("dtls read: i/o timeout", true);
  }
}

base::Result<size_t> DtlsConn::Read(std::span<uint8_t> p) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return base::Fail("dtls read: use of closed connection");
    bool needMore = false;
    base::Result<size_t> got;
    if (owned_.load(std::memory_order_acquire)) {
      got = readOwn(p, needMore);
    } else {
      std::lock_guard lock(mu_);
      sink_ = &readerOut_;
      got = readLocked(p, needMore);
      sink_ = nullptr;
      if (got && *got > 0) takeOver();
    }
    if (readerOut_.count > 0) (void)send(readerOut_, false);
    if (!needMore) return got;
    if (auto st = receive(); !st) return base::Fail(st.error());
  }
}

base::Status DtlsConn::send(Outbox& out, bool wait) {
  // A bulk transfer's records all have one size: each run leaves as one GSO
  // send (the outbox keeps its datagrams back to back).
  utils::GsoMessages<kBatchRecords> plan;
  const std::span<const iovec> datagrams(out.iov.data(), out.count);
  size_t count = plan.Build(datagrams, 0, gso_.load(std::memory_order_relaxed));
  size_t done = 0;
  base::Status st;
  while (done < count) {
    int r = utils::platform::SendBatch(fd_, {plan.Messages() + done, count - done}, MSG_DONTWAIT);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EIO || errno == EINVAL) && plan.Segmented(done)) {
      // No segmentation offload on this path: one datagram per message from here on.
      gso_.store(false, std::memory_order_relaxed);
      count = plan.Build(datagrams, plan.First(done), false);
      done = 0;
      continue;
    }
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      st = base::Fail(fmt::format("dtls write: {}", std::strerror(errno)));
      break;
    }
    if (!wait) break;
    if (waitSocket(POLLOUT, Clock::time_point::max()) == Wait::Closed) {
      st = base::Fail("dtls write: use of closed connection");
      break;
    }
  }
  out.Clear();
  return st;
}

std::unique_ptr<DtlsConn::Lane> DtlsConn::NewLane() { return std::make_unique<Lane>(); }

base::Result<size_t> DtlsConn::WriteBatch(Lane& lane, std::span<const std::span<const uint8_t>> records) {
  if (closed_.load(std::memory_order_acquire)) return base::Fail("dtls write: use of closed connection");
  if (!owned_.load(std::memory_order_acquire)) return base::Fail("dtls write: not sealing its own records");
  return writeOwn(lane.out, lane.sealer, records);
}

base::Result<size_t> DtlsConn::writeOwn(Outbox& out, std::unique_ptr<dtls::Sealer>& sealer,
                                        std::span<const std::span<const uint8_t>> records) {
  if (sealer == nullptr) sealer = own_->NewSealer();
  if (sealer == nullptr) return base::Fail("dtls write: cannot seal the record");
  dtls::SeqTurns& turns = own_->Turns();
  size_t total = 0;
  for (size_t at = 0; at < records.size();) {
    // As many records as the outbox takes, one run of numbers for them.
    size_t count = 0;
    size_t bytes = out.used;
    while (at + count < records.size() && out.count + count < kBatchRecords &&
           bytes + records[at + count].size() + dtls::kDtlsSealOverhead <= out.capacity) {
      bytes += records[at + count].size() + dtls::kDtlsSealOverhead;
      ++count;
    }
    if (count == 0) return base::Fail(fmt::format("dtls write: record of {} bytes is too long", records[at].size()));
    const uint64_t first = turns.Reserve(count);
    bool sealed = true;
    for (size_t i = 0; i < count && sealed; ++i) {
      const size_t n = own_->SealAt(*sealer, first + i, dtls::kRecordApplicationData, records[at + i], out.Slot());
      if (n == 0)
        sealed = false;
      else
        out.Commit(n);
    }
    base::Status st;
    if (!sealed) {
      st = base::Fail("dtls write: cannot seal the record");
    } else if (!turns.WaitTurn(first)) {
      st = base::Fail("dtls write: use of closed connection");
    } else {
      st = send(out, true);
    }
    out.Clear();
    // Given up or sent, the next run may go.
    turns.Done(first, count);
    if (!st) return base::Fail(st.error());
    for (size_t i = 0; i < count; ++i) total += records[at + i].size();
    at += count;
  }
  return total;
}

base::Result<size_t> DtlsConn::WriteBatch(std::span<const std::span<const uint8_t>> records) {
  if (closed_.load(std::memory_order_acquire)) return base::Fail("dtls write: use of closed connection");
  Outbox& out = writerOut_;
  size_t total = 0;
  ERR_clear_error();  // once per batch, as for reads
  for (size_t at = 0; at < records.size(); ++at) {
    std::span<const uint8_t> rec = records[at];
    // The reader may take over between two records; OpenSSL must not seal
    // once it has, or a sequence number would be used twice.
    if (owned_.load(std::memory_order_acquire)) {
      // What OpenSSL sealed goes first, then the rest as the program's own.
      if (out.count > 0)
        if (auto st = send(out, true); !st) return base::Fail(st.error());
      auto n = writeOwn(out, writerSealer_, records.subspan(at));
      if (!n) return base::Fail(n.error());
      return total + *n;
    }
    // A datagram that may not fit goes after what is collected, in order.
    if (!out.Room(rec.size() + dtls::kDtlsSealOverhead))
      if (auto st = send(out, true); !st) return base::Fail(st.error());
    if (!out.Room(rec.size() + dtls::kDtlsSealOverhead))
      return base::Fail(fmt::format("dtls write: record of {} bytes is too long", rec.size()));
    // One lock per record, so that the reader's records interleave.
    std::unique_lock lock(mu_);
    if (owned_.load(std::memory_order_relaxed)) {
      lock.unlock();
      --at;  // this record again, as the program's
      continue;
    }
    sink_ = &out;
    errno = 0;
    int n = SSL_write(ssl_, rec.data(), static_cast<int>(rec.size()));
    sink_ = nullptr;
    if (n <= 0) {
      int err = SSL_get_error(ssl_, n);
      out.Clear();
      return base::Fail("dtls write: " + sslError(ssl_, n, err));
    }
    total += rec.size();
  }
  if (auto st = send(out, true); !st) return base::Fail(st.error());
  return total;
}

base::Result<size_t> DtlsConn::Write(std::span<const uint8_t> p) {
  std::span<const uint8_t> one[1] = {p};
  return WriteBatch(one);
}

bool DtlsConn::Buffered() const { return inbox_->next < inbox_->count || !datagram_.empty(); }

size_t DtlsConn::LastReceived() const { return inbox_->datagrams; }

void DtlsConn::SetReadDeadline(Clock::time_point t) { readDeadlineNs_.store(toNs(t), std::memory_order_release); }

void DtlsConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  Outbox bye(kOutSlot);
  {
    std::lock_guard lock(mu_);
    if (owned_.load(std::memory_order_acquire)) {
      // close_notify, a warning alert, sealed like the data before it with
      // a number of its own. Writers waiting for their turn give up.
      static constexpr uint8_t kCloseNotify[2] = {1, 0};
      dtls::SeqTurns& turns = own_->Turns();
      const uint64_t seq = turns.Reserve(1);
      turns.Abort();
      if (auto sealer = own_->NewSealer())
        if (size_t n = own_->SealAt(*sealer, seq, dtls::kRecordAlert, kCloseNotify, bye.Slot()); n > 0) bye.Commit(n);
    } else {
      sink_ = &bye;
      ERR_clear_error();
      SSL_shutdown(ssl_);  // one close_notify; the gateway need not answer
      sink_ = nullptr;
    }
  }
  (void)send(bye, false);
  waker_.Wake();
}

}  // namespace velmo::vpn
