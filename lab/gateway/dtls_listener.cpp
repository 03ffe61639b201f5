#include "dtls_listener.h"

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>

#include <fmt/core.h>
#include <openssl/err.h>

#include "ciphersuite/cipher_suite.h"
#include "dtls/record.h"
#include "utils/openssl_errors.h"
#include "utils/udp_gso.h"

namespace velmo::lab {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kTypeData = 0;
constexpr uint8_t kTypeDPDRequest = 3;
constexpr uint8_t kTypeDPDResponse = 4;
constexpr uint8_t kTypeDisconnect = 5;
constexpr uint16_t kRenegotiationSCSV = 0x00FF;
constexpr uint16_t kRenegotiationInfoExt = 0xFF01;
constexpr int kLinkMtu = 1500;
// A client that has not finished its handshake by then is given up.
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
// Datagrams per sendmmsg, and the room a decrypted record may take: a
// record of a 2048-byte packet and its type byte fits with room to spare.
constexpr size_t kBatch = 64;
constexpr size_t kSlot = 4096;
// Messages per recvmmsg. With UDP_GRO one message holds a client's whole
// GSO send (up to 64 KiB of equal datagrams), so the receive path of the
// kernel runs once per send, not per datagram.
constexpr size_t kRecvBatch = 16;
constexpr size_t kRecvSlot = 65536;
// Datagrams kept per client for a replay: enough for a few seconds of pings
// and DPD answers, never a bulk transfer's worth.
constexpr size_t kKeptDatagrams = 512;

// Both parts stay in network byte order, since the value serves only as a map key and a seed. The
// 32-bit address sits above the 16-bit port, so two different clients cannot share a key.
uint64_t peerKey(const sockaddr_in& a) { return (uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port; }

uint32_t be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }
uint32_t be24(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }

}  // namespace

struct DtlsListener::Outbox {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kBatch * 2 * 1024 + kSlot);
  std::array<iovec, kBatch> iov{};
  size_t used = 0;
  size_t count = 0;
  bool Room(size_t n) const { return count < iov.size() && used + n <= bytes.size(); }
  bool Add(const uint8_t* d, size_t n) {
    if (!Room(n)) return false;
    std::memcpy(bytes.data() + used, d, n);
    Commit(n);
    return true;
  }
  // Where the next datagram is written in place; Commit counts it.
  uint8_t* Slot() { return bytes.data() + used; }
  void Commit(size_t n) {
    iov[count++] = {bytes.data() + used, n};
    used += n;
  }
};

struct DtlsListener::Peer {
  DtlsListener* server = nullptr;
  sockaddr_in addr{};
  SSL* ssl = nullptr;
  bool up = false;
  bool dead = false;
  Clock::time_point born = Clock::now();
  Clock::time_point heard = Clock::now();  // the last record that decrypted
  std::optional<DtlsResume> resume;
  DtlsHandshake info;
  std::mt19937 rng;
  // The datagram being fed to OpenSSL; the BIO hands it out once.
  const uint8_t* pending = nullptr;
  size_t pendingLen = 0;
  std::vector<std::vector<uint8_t>> sent;  // with keepSent: datagrams since the handshake
  dtls::DtlsRecordWatch watch;
  std::shared_ptr<dtls::DtlsRecords> own;  // set once the client's first data record came; senders may hold it
  bool takeOverTried = false;

  // SSL_free also releases the BIO, whose ownership passed to the SSL object in SSL_set_bio.
  ~Peer() { SSL_free(ssl); }

  // Whether a datagram about to go out to this client goes (else it is
  // lost on the way, as the scenario asks); counted and kept as asked.
  bool admit(const uint8_t* data, size_t len) {
    if (dropNow()) {
      server->counters_.datagramsDropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (!up) {
      auto ri = serverHelloHasRenegotiationInfo({data, len});
      if (ri && !*ri) server->counters_.serverHellosWithoutRenegotiationInfo++;
    } else if (server->behaviour_.keepSent && sent.size() < kKeptDatagrams) {
      sent.emplace_back(data, data + len);
    }
    return true;
  }

  // One datagram out to this client.
  void send(const uint8_t* data, size_t len) {
    if (!admit(data, len)) return;
    // Joins the batch being collected (sent after the lock), else goes now.
    if (server->sink_ != nullptr && server->sink_->Add(data, len)) return;
    // A full socket buffer loses the datagram, as the network could.
    if (::sendto(server->fd_, data, len, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) >= 0)
      server->counters_.datagramsOut++;
  }

  // Handshake datagrams are exempt because up is still false. With a share of 0.25 the threshold
  // is 250000, so draws from 0 to 249999 drop the datagram and draws from 250000 to 999999 let it
  // pass.
  bool dropNow() {
    uint32_t perMillion = server->dropPerMillion_.load(std::memory_order_relaxed);
    if (!up || perMillion == 0) return false;
    return std::uniform_int_distribution<uint32_t>(0, 999999)(rng) < perMillion;
  }
};

namespace {

bool writeRecord(DtlsListener::Peer& p, std::span<const uint8_t> record) {
  if (p.own) {
    // Sealed straight into the batch being collected when it has room.
    if (DtlsListener::Outbox* out = p.server->sink();
        out != nullptr && out->Room(record.size() + dtls::kDtlsSealOverhead)) {
      uint8_t* slot = out->Slot();
      size_t n = p.own->Seal(dtls::kRecordApplicationData, record, slot);
      if (n == 0) return false;
      if (p.admit(slot, n)) out->Commit(n);
      return true;
    }
    thread_local std::vector<uint8_t> sealed;
    sealed.resize(record.size() + dtls::kDtlsSealOverhead);
    size_t n = p.own->Seal(dtls::kRecordApplicationData, record, sealed.data());
    if (n == 0) return false;
    p.send(sealed.data(), n);
    return true;
  }
  ERR_clear_error();
  return SSL_write(p.ssl, record.data(), static_cast<int>(record.size())) > 0;
}

}  // namespace

namespace {

// A datagram BIO over the server's one socket: a write is one datagram to
// the peer, a read hands out the datagram the server loop received for it.
int bioWrite(BIO* b, const char* data, int len) {
  auto* p = static_cast<DtlsListener::Peer*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (p == nullptr) return -1;
  p->send(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
  return len;
}

// Hands over the pending datagram at most once. Without one it signals a retry, which
// SSL_get_error reports as WANT_READ; this is how drive learns that the datagram is used up. Bytes
// beyond size are discarded, as with a real datagram socket.
int bioRead(BIO* b, char* out, int size) {
  auto* p = static_cast<DtlsListener::Peer*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (p == nullptr || p->pending == nullptr) {
    BIO_set_retry_read(b);
    return -1;
  }
  int n = static_cast<int>(std::min<size_t>(p->pendingLen, static_cast<size_t>(size)));
  std::memcpy(out, p->pending, static_cast<size_t>(n));
  p->pending = nullptr;
  p->pendingLen = 0;
  return n;
}

long bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    // bioWrite has already passed the data on, so there is nothing to flush. Returning 0 would
    // look like an unfinished flush and hold up the handshake after a flight.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      // 1500 bytes of link MTU less 28 bytes of headers leave 1472 for the UDP payload. This must
      // agree with the overhead reported below, which OpenSSL subtracts from the link MTU set in
      // onDatagram.
      return kLinkMtu - 28;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 28;  // IPv4 and UDP headers
    default:
      return 0;
  }
}

}  // namespace

nlohmann::json DtlsCounters::ToJson() const {
  return {
      {"datagramsIn", datagramsIn.load()},
      {"datagramsOut", datagramsOut.load()},
      {"datagramsDropped", datagramsDropped.load()},
      {"datagramsIgnored", datagramsIgnored.load()},
      {"handshakes", handshakes.load()},
      {"resumed", resumed.load()},
      {"handshakeFailures", handshakeFailures.load()},
      {"serverHellosWithoutRenegotiationInfo", serverHellosWithoutRenegotiationInfo.load()},
      {"packetsIn", packetsIn.load()},
      {"packetsOut", packetsOut.load()},
      {"bytesIn", bytesIn.load()},
      {"bytesOut", bytesOut.load()},
      {"dpdRequestsIn", dpdRequestsIn.load()},
      {"dpdResponsesOut", dpdResponsesOut.load()},
      {"dpdResponsesIn", dpdResponsesIn.load()},
      {"disconnectsIn", disconnectsIn.load()},
      {"disconnectsOut", disconnectsOut.load()},
      {"otherFramesIn", otherFramesIn.load()},
      {"closeNotifies", closeNotifies.load()},
      {"recordTakeOvers", recordTakeOvers.load()},
  };
}

// Walks the records of one datagram and stops at the first ServerHello. A record or body that runs
// past its end yields nothing rather than false, so only a message that could be parsed counts as
// lacking the extension.
std::optional<bool> serverHelloHasRenegotiationInfo(std::span<const uint8_t> d) {
  constexpr size_t kRecordHeader = 13, kHandshakeHeader = 12;
  size_t off = 0;
  while (off + kRecordHeader <= d.size()) {
    const uint8_t* r = d.data() + off;
    // A DTLS record header holds the type at byte 0, the epoch at bytes 3 and 4, and the payload
    // length at bytes 11 and 12.
    size_t len = be16(r + 11);
    if (off + kRecordHeader + len > d.size()) return std::nullopt;
    const uint8_t* h = r + kRecordHeader;
    // An unfragmented ServerHello (type 2) in an epoch-0 handshake record.
    if (r[0] == 22 && be16(r + 3) == 0 && len >= kHandshakeHeader && h[0] == 2 && be24(h + 6) == 0) {
      size_t bodyLen = be24(h + 9);
      if (kHandshakeHeader + bodyLen > len) return std::nullopt;
      const uint8_t* b = h + kHandshakeHeader;
      // Skips the version and the random. With a 32-byte session id, pos goes from 34 to 67 past
      // the id and to 70 past cipher and compression; the extension length is read there and the
      // first extension starts at 72.
      size_t pos = 2 + 32;
      if (pos + 1 > bodyLen) return std::nullopt;
      pos += 1 + b[pos];                    // session id
      pos += 2 + 1;                         // cipher, compression
      if (pos + 2 > bodyLen) return false;  // no extensions at all
      size_t extEnd = pos + 2 + be16(b + pos);
      pos += 2;
      // Each extension has a 2-byte type and a 2-byte length before its body, so an empty one
      // advances pos by 4. An extension block that claims to reach past the body is not read at
      // all.
      while (pos + 4 <= extEnd && extEnd <= bodyLen) {
        if (be16(b + pos) == kRenegotiationInfoExt) return true;
        pos += 4 + be16(b + pos + 2);
      }
      return false;
    }
    off += kRecordHeader + len;
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<DtlsListener>> DtlsListener::Listen(const std::string& address, uint16_t port,
                                                                 const std::string& certFile,
                                                                 const std::string& keyFile, DtlsBehaviour behaviour,
                                                                 Handlers handlers) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
    return base::Fail(fmt::format("dtls server: {} is not an IPv4 address", address));

  SSL_CTX* ctx = SSL_CTX_new(DTLS_server_method());
  if (ctx == nullptr) return base::Fail("dtls server: " + utils::OpenSslErrors("unknown error"));
  auto fail = [&](std::string text) {
    SSL_CTX_free(ctx);
    return base::Fail(std::move(text));
  };
  if (auto st = ciphersuite::ConfigureContext(ctx, ciphersuite::AllSuites); !st) return fail(st.error().text());
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Every lookup goes to getSession, and sessions of full handshakes are not kept.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_get_cb(ctx, &DtlsListener::getSession);
  SSL_CTX_set_client_hello_cb(ctx, &DtlsListener::clientHello, nullptr);
  if (!certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return fail(fmt::format("dtls server: certificate {}: {}", certFile, utils::OpenSslErrors("unknown error")));
  }

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("dtls server: socket: {}", std::strerror(errno)));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Datagrams of one GSO send from a client arrive as one (see run()).
  setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  int bufSize = 4 << 20;  // bursts of a bulk transfer
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof bufSize);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return fail(fmt::format("dtls server: bind {}:{}: {}", address, port, std::strerror(e)));
  }
  socklen_t alen = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen);
  int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    ::close(fd);
    return fail("dtls server: eventfd");
  }
  std::unique_ptr<DtlsListener> s(
      new DtlsListener(fd, wakeFd, ntohs(addr.sin_port), ctx, std::move(behaviour), std::move(handlers)));
  s->thread_ = std::thread([p = s.get()] { p->run(); });
  return s;
}

// dropPerMillion_ is computed from behaviour_, which works because behaviour_ is declared earlier
// in the class and is therefore initialised first.
DtlsListener::DtlsListener(int fd, int wakeFd, uint16_t port, SSL_CTX* ctx, DtlsBehaviour b, Handlers h)
    : fd_(fd),
      wakeFd_(wakeFd),
      port_(port),
      ctx_(ctx),
      behaviour_(std::move(b)),
      handlers_(std::move(h)),
      dropPerMillion_(static_cast<uint32_t>(std::clamp(behaviour_.dropShare, 0.0, 1.0) * 1e6)) {
  SSL_CTX_set_app_data(ctx_, this);
}

// Stop() comes first so that the loop no longer touches the peers, the context or the descriptors.
// It waits only for the listener's own thread: callers of the send methods must be finished before
// destruction.
DtlsListener::~DtlsListener() {
  Stop();
  {
    std::lock_guard lock(mu_);
    peers_.clear();
  }
  SSL_CTX_free(ctx_);
  ::close(fd_);
  ::close(wakeFd_);
}

// May be called repeatedly; only the first call writes to the eventfd. The flag is set before the
// write, so the woken loop is sure to see it. Called from a handler it does not join itself, and
// the loop ends after the handler returns. For that reason the destructor must not run on the
// listener's thread, where thread_ would still be joinable.
void DtlsListener::Stop() {
  if (!stop_.exchange(true)) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wakeFd_, &one, sizeof one);
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Applies from the next datagram on, for all peers. Relaxed ordering suffices because no other
// data depends on the value.
void DtlsListener::SetDropShare(double share) {
  dropPerMillion_.store(static_cast<uint32_t>(std::clamp(share, 0.0, 1.0) * 1e6), std::memory_order_relaxed);
}

// OpenSSL calls this early in the handshake, before it looks for a session, so resume is filled in
// by the time getSession needs it. It runs under mu_, so the lookup handler must not call back
// into methods that lock mu_, such as Established or SendRecord; the mutex is not recursive.
int DtlsListener::clientHello(SSL* ssl, int*, void*) {
  auto* p = static_cast<Peer*>(SSL_get_app_data(ssl));
  const unsigned char* id = nullptr;
  size_t idLen = SSL_client_hello_get0_session_id(ssl, &id);
  p->resume = p->server->handlers_.lookup ? p->server->handlers_.lookup({id, idLen}) : std::nullopt;
  if (p->resume) p->info.tunnelId = p->resume->tunnelId;

  const unsigned char* ciphers = nullptr;
  size_t n = SSL_client_hello_get0_ciphers(ssl, &ciphers);
  p->info.offered.clear();
  // Suites are two bytes each; testing i + 1 keeps an odd trailing byte from being read as half a
  // suite.
  for (size_t i = 0; i + 1 < n; i += 2) {
    uint16_t c = static_cast<uint16_t>(be16(ciphers + i));
    if (c == kRenegotiationSCSV && p->server->behaviour_.noRenegotiationExtension) {
      // Emulates a gateway that ignores the signal: OpenSSL then answers
      // without renegotiation_info. The handshake transcript keeps the
      // bytes as received, so both sides still hash the same ClientHello.
      auto* w = const_cast<unsigned char*>(ciphers + i);
      // Overwriting in place keeps the length of the list and the position of every other suite.
      w[0] = 0xFF;
      w[1] = 0xFF;
      continue;
    }
    if (c != kRenegotiationSCSV) p->info.offered.push_back(c);
  }
  // A full handshake picks the announced suite.
  if (p->resume && p->server->behaviour_.fullHandshake) {
    if (const ciphersuite::Suite* s = ciphersuite::SuiteByOpenSSLName(p->resume->suite))
      SSL_set_cipher_list(ssl, std::string(s->OpenSSLName).c_str());
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Returning null makes OpenSSL carry on with a full handshake. Otherwise the session is built anew
// from what the tunnel announced, and with copy at 0 OpenSSL takes over the only reference, so it
// must not be freed or stored here.
SSL_SESSION* DtlsListener::getSession(SSL* ssl, const unsigned char* id, int len, int* copy) {
  *copy = 0;
  auto* p = static_cast<Peer*>(SSL_get_app_data(ssl));
  if (p == nullptr || !p->resume || p->server->behaviour_.fullHandshake) return nullptr;
  const ciphersuite::Suite* suite = ciphersuite::SuiteByOpenSSLName(p->resume->suite);
  // The secret must have exactly the 48 bytes of a TLS 1.2 master secret.
  if (suite == nullptr || p->resume->masterSecret.size() != SSL_MAX_MASTER_KEY_LENGTH) return nullptr;
  const SSL_CIPHER* cipher = ciphersuite::FindCipher(ssl, *suite);
  SSL_SESSION* s = SSL_SESSION_new();
  // The tests run left to right, so a null session or cipher is never passed to the setters.
  // SSL_SESSION_free accepts null, so one failure path serves all cases.
  if (s == nullptr || cipher == nullptr || SSL_SESSION_set1_id(s, id, static_cast<unsigned>(len)) != 1 ||
      SSL_SESSION_set1_master_key(s, p->resume->masterSecret.data(), p->resume->masterSecret.size()) != 1 ||
      SSL_SESSION_set_cipher(s, cipher) != 1 || SSL_SESSION_set_protocol_version(s, DTLS1_2_VERSION) != 1) {
    SSL_SESSION_free(s);
    return nullptr;
  }
  // OpenSSL refuses an expired session. Since the time is set to now at each lookup, the 3600
  // seconds cannot have run out when it checks.
  SSL_SESSION_set_time(s, static_cast<long>(std::time(nullptr)));
  SSL_SESSION_set_timeout(s, 3600);
  return s;
}

void DtlsListener::run() {
  std::vector<uint8_t> buf(kRecvBatch * kRecvSlot);
  std::array<iovec, kRecvBatch> iov{};
  std::array<mmsghdr, kRecvBatch> msgs{};
  std::array<sockaddr_in, kRecvBatch> from{};
  alignas(cmsghdr) std::array<std::array<uint8_t, CMSG_SPACE(sizeof(int))>, kRecvBatch> ctl{};
  Packets packets;
  packets.bytes.resize(kBatch * kSlot);
  packets.entries.reserve(kBatch);
  std::vector<std::span<uint8_t>> run;
  run.reserve(kBatch);
  while (!stop_.load()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int r = ::poll(fds, 2, handshakeTimeoutMs());
    if (r < 0 && errno != EINTR) break;
    if (stop_.load()) break;
    // Bounded per wake so timers and the stop flag are looked at often.
    for (int round = 0; round < 8 && (fds[0].revents & POLLIN); ++round) {
      for (size_t i = 0; i < kRecvBatch; ++i) {
        iov[i] = {buf.data() + i * kRecvSlot, kRecvSlot};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_control = ctl[i].data();
        msgs[i].msg_hdr.msg_controllen = ctl[i].size();
      }
      int n = ::recvmmsg(fd_, msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        const msghdr& h = msgs[i].msg_hdr;
        const uint8_t* at = buf.data() + static_cast<size_t>(i) * kRecvSlot;
        size_t len = msgs[i].msg_len;
        if ((h.msg_flags & MSG_TRUNC) != 0) {
          counters_.datagramsIn++;
          counters_.datagramsDropped++;  // longer than any send a client makes
          continue;
        }
        // The datagrams of a GSO send arrive joined: all of gso size, the last shorter.
        size_t seg = len;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
          if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(cm), sizeof size);
            if (size > 0) seg = static_cast<size_t>(size);
          }
        }
        onMessage(from[i], {at, len}, seg, packets);
        if (packets.entries.size() >= kBatch) deliver(packets, run);
      }
      deliver(packets, run);
      if (static_cast<size_t>(n) < kRecvBatch) break;
    }
    {
      std::lock_guard lock(mu_);
      for (auto& [key, p] : peers_) {
        timeval tv{};
        if (!p->up && !p->dead && DTLSv1_get_timeout(p->ssl, &tv) == 1 && tv.tv_sec == 0 && tv.tv_usec == 0) {
          ERR_clear_error();
          DTLSv1_handle_timeout(p->ssl);
        }
      }
    }
    reap();
  }
}

// Hands the batch's packets on, consecutive packets of a tunnel together.
void DtlsListener::deliver(Packets& packets, std::vector<std::span<uint8_t>>& run) {
  // The batch's counts, added once.
  if (packets.packetsIn != 0) counters_.packetsIn.fetch_add(packets.packetsIn, std::memory_order_relaxed);
  if (packets.bytesIn != 0) counters_.bytesIn.fetch_add(packets.bytesIn, std::memory_order_relaxed);
  packets.packetsIn = packets.bytesIn = 0;
  auto& e = packets.entries;
  for (size_t at = 0; at < e.size();) {
    size_t end = at;
    run.clear();
    while (end < e.size() && e[end].tunnel == e[at].tunnel) {
      run.emplace_back(packets.bytes.data() + e[end].offset, e[end].length);
      ++end;
    }
    if (handlers_.onPackets) {
      handlers_.onPackets(e[at].tunnel, run);
    } else if (handlers_.onPacket) {
      for (auto pkt : run) handlers_.onPacket(e[at].tunnel, pkt);
    }
    at = end;
  }
  e.clear();
  packets.used = 0;
}

// Rounds down to whole milliseconds: 0 s and 250900 µs gives 250.
int DtlsListener::handshakeTimeoutMs() {
  int ms = 500;  // housekeeping
  std::lock_guard lock(mu_);
  for (auto& [key, p] : peers_) {
    timeval tv{};
    if (!p->up && !p->dead && DTLSv1_get_timeout(p->ssl, &tv) == 1)
      ms = std::min<int>(ms, static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000));
  }
  return ms;
}

// Erases under the lock but calls onState after it, so the handler may use the listener. Only
// peers that had completed their handshake are reported; failed or overdue handshakes vanish
// silently.
void DtlsListener::reap() {
  std::vector<DtlsHandshake> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      Peer& p = *it->second;
      if (p.dead || (!p.up && Clock::now() - p.born > kHandshakeLimit)) {
        if (p.up) ended.push_back(p.info);
        it = peers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& h : ended)
    if (handlers_.onState) handlers_.onState(h, false);
}

void DtlsListener::onMessage(const sockaddr_in& from, std::span<const uint8_t> m, size_t seg, Packets& out) {
  const size_t datagrams = m.empty() ? 0 : (m.size() + seg - 1) / seg;
  counters_.datagramsIn.fetch_add(datagrams, std::memory_order_relaxed);
  if (behaviour_.ignore) {
    counters_.datagramsIgnored.fetch_add(datagrams, std::memory_order_relaxed);
    return;
  }
  std::optional<DtlsHandshake> established;
  {
    // One look-up, one lock and one reading of the clock for the whole
    // message: a client's GSO send.
    std::lock_guard lock(mu_);
    out.now = Clock::now();
    std::unique_ptr<Peer>* slot = nullptr;
    for (size_t off = 0; off < m.size(); off += seg) {
      if (slot == nullptr || !*slot || (*slot)->dead) slot = &peerFor(from);
      Peer& p = **slot;
      const std::span<const uint8_t> d = m.subspan(off, std::min(seg, m.size() - off));
      if (p.dropNow()) {
        counters_.datagramsDropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      bool wasUp = p.up;
      if (p.own) {
        openRecords(p, d, out);
      } else {
        p.pending = d.data();
        p.pendingLen = d.size();
        drive(p, out);
        p.pending = nullptr;
      }
      if (p.up && !wasUp) established = p.info;
    }
  }
  if (established && handlers_.onState) handlers_.onState(*established, true);
}

std::unique_ptr<DtlsListener::Peer>& DtlsListener::peerFor(const sockaddr_in& from) {
  auto& slot = peers_[peerKey(from)];
  if (!slot || slot->dead) {
    auto p = std::make_unique<Peer>();
    p->server = this;
    p->addr = from;
    p->rng.seed(behaviour_.dropSeed ^ static_cast<uint32_t>(peerKey(from)));
    p->ssl = SSL_new(ctx_);
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmo lab dtls");
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
      return m;
    }();
    BIO* bio = BIO_new(method);
    BIO_set_data(bio, p.get());
    SSL_set_bio(p->ssl, bio, bio);
    SSL_set_app_data(p->ssl, p.get());
    p->watch.Attach(p->ssl);
    SSL_set_options(p->ssl, SSL_OP_NO_QUERY_MTU);
    DTLS_set_link_mtu(p->ssl, kLinkMtu);
    SSL_set_accept_state(p->ssl);
    slot = std::move(p);
  }
  return slot;
}

// Runs the handshake and then reads every record the fed datagram holds.
void DtlsListener::drive(Peer& p, Packets& out) {
  if (!p.up) {
    ERR_clear_error();
    int r = SSL_do_handshake(p.ssl);
    if (r != 1) {
      int err = SSL_get_error(p.ssl, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        counters_.handshakeFailures++;
        fmt::print(stderr, "dtls server: handshake failed: {}\n", utils::OpenSslErrors("unknown error"));
        p.dead = true;
      }
      return;
    }
    p.up = true;
    const SSL_CIPHER* c = SSL_get_current_cipher(p.ssl);
    p.info.resumed = SSL_session_reused(p.ssl) == 1;
    p.info.cipherId = c == nullptr ? 0 : SSL_CIPHER_get_protocol_id(c);
    p.info.cipherName = c == nullptr ? "" : SSL_CIPHER_standard_name(c);
    counters_.handshakes++;
    if (p.info.resumed) counters_.resumed++;
  }
  for (;;) {
    // Decrypted straight into the batch's buffer; a data record stays there.
    if (out.bytes.size() - out.used < kSlot) out.bytes.resize(out.bytes.size() + kBatch * kSlot);
    uint8_t* rec = out.bytes.data() + out.used;
    ERR_clear_error();
    int n = SSL_read(p.ssl, rec, static_cast<int>(kSlot));
    if (n <= 0) {
      int err = SSL_get_error(p.ssl, n);
      if (err == SSL_ERROR_ZERO_RETURN) {
        counters_.closeNotifies++;
        p.dead = true;
      } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        p.dead = true;
      }
      return;
    }
    onRecord(p, static_cast<size_t>(n), out);
    // From the client's first data record on, its records are the gateway's own.
    if (!p.takeOverTried && !behaviour_.opensslRecords && SSL_has_pending(p.ssl) == 0) {
      p.takeOverTried = true;
      if (auto own = dtls::DtlsRecords::Take(p.ssl, false, p.watch)) {
        p.own = std::shared_ptr<dtls::DtlsRecords>(std::move(*own));
        counters_.recordTakeOvers++;
        return;
      }
    }
  }
}

void DtlsListener::openRecords(Peer& p, std::span<const uint8_t> d, Packets& out) {
  while (!d.empty() && !p.dead) {
    if (out.bytes.size() - out.used < kSlot) out.bytes.resize(out.bytes.size() + kBatch * kSlot);
    dtls::DtlsRecords::Result r = p.own->Open(d, {out.bytes.data() + out.used, kSlot});
    if (r.what == dtls::DtlsRecords::Opened::Broken) return;
    d = d.subspan(r.consumed);
    if (r.what != dtls::DtlsRecords::Opened::Record) continue;
    const uint8_t* rec = out.bytes.data() + out.used;
    if (r.type == dtls::kRecordApplicationData && r.length > 0) {
      onRecord(p, r.length, out);
    } else if (r.type == dtls::kRecordAlert && r.length >= 2 && (rec[1] == 0 || rec[0] == 2)) {
      if (rec[1] == 0) counters_.closeNotifies++;
      p.dead = true;
    }
  }
}

void DtlsListener::onRecord(Peer& p, size_t n, Packets& out) {
  const uint8_t* rec = out.bytes.data() + out.used;
  out.bytesIn += n;
  p.heard = out.now;
  switch (rec[0]) {
    case kTypeData:
      ++out.packetsIn;
      if (p.resume) {
        out.entries.push_back({p.resume->tunnelId, out.used + 1, n - 1});
        out.used += n;
      }
      break;
    case kTypeDPDRequest:
      counters_.dpdRequestsIn++;
      if (behaviour_.answerDpd) {
        const uint8_t answer = kTypeDPDResponse;
        if (writeRecord(p, {&answer, 1})) {
          counters_.dpdResponsesOut++;
          counters_.bytesOut++;
        }
      }
      break;
    case kTypeDPDResponse:
      counters_.dpdResponsesIn++;
      break;
    case kTypeDisconnect:
      counters_.disconnectsIn++;
      break;
    default:
      counters_.otherFramesIn++;
  }
}

bool DtlsListener::SendRecord(int tunnelId, std::span<const uint8_t> record) {
  std::span<const uint8_t> one[1] = {record};
  return SendRecords(tunnelId, one);
}

namespace {

// The calling thread's sealer for records: made anew for another client.
dtls::Sealer* threadSealer(const std::shared_ptr<dtls::DtlsRecords>& records) {
  thread_local std::weak_ptr<dtls::DtlsRecords> of;
  thread_local std::unique_ptr<dtls::Sealer> sealer;
  if (!sealer || of.owner_before(records) || records.owner_before(of) || of.expired()) {
    sealer = records->NewSealer();
    of = records;
  }
  return sealer.get();
}

}  // namespace

bool DtlsListener::SendRecords(int tunnelId, std::span<const std::span<const uint8_t>> records) {
  thread_local Outbox out;
  // An outbox at a time. Sealed under the lock and sent after it; or, for
  // a client whose records are the gateway's own and with nothing to drop
  // or keep, a run of sequence numbers reserved under the lock, sealed
  // outside it by this thread's sealer and sent in its turn, so that the
  // downlinks of several queues seal at once and the datagrams still leave
  // in the order of their numbers.
  for (size_t at = 0; at < records.size() || at == 0;) {
    out.used = out.count = 0;
    sockaddr_in to{};
    bool ok = true;
    uint64_t bytes = 0;
    uint64_t packets = 0;
    std::shared_ptr<dtls::DtlsRecords> own;
    uint64_t first = 0;
    size_t count = 0;
    {
      std::lock_guard lock(mu_);
      Peer* peer = nullptr;
      for (auto& [key, p] : peers_)
        if (p->up && !p->dead && p->resume && p->resume->tunnelId == tunnelId) peer = p.get();
      if (peer == nullptr) return false;
      to = peer->addr;
      if (peer->own && !behaviour_.keepSent && dropPerMillion_.load(std::memory_order_relaxed) == 0 &&
          !records.empty()) {
        own = peer->own;
        size_t room = out.bytes.size();
        while (at + count < records.size() && count < kBatch &&
               records[at + count].size() + dtls::kDtlsSealOverhead <= room) {
          room -= records[at + count].size() + dtls::kDtlsSealOverhead;
          ++count;
        }
        if (count == 0) return false;  // longer than any record a client takes
        first = own->Turns().Reserve(count);
      } else {
        sink_ = &out;
        for (; at < records.size() && out.count < kBatch; ++at) {
          std::span<const uint8_t> record = records[at];
          if (!writeRecord(*peer, record)) {
            ok = false;
            break;
          }
          bytes += record.size();
          if (!record.empty() && record[0] == kTypeData) ++packets;
          if (!record.empty() && record[0] == kTypeDisconnect) counters_.disconnectsOut++;
        }
        sink_ = nullptr;
      }
    }
    if (own) {
      dtls::Sealer* sealer = threadSealer(own);
      for (size_t i = 0; i < count && ok; ++i) {
        std::span<const uint8_t> record = records[at + i];
        const size_t n =
            sealer == nullptr ? 0 : own->SealAt(*sealer, first + i, dtls::kRecordApplicationData, record, out.Slot());
        if (n == 0) {
          ok = false;
          break;
        }
        out.Commit(n);
        bytes += record.size();
        if (!record.empty() && record[0] == kTypeData) ++packets;
        if (!record.empty() && record[0] == kTypeDisconnect) counters_.disconnectsOut++;
      }
      at += count;
      (void)own->Turns().WaitTurn(first);
    }
    counters_.bytesOut.fetch_add(bytes, std::memory_order_relaxed);
    counters_.packetsOut.fetch_add(packets, std::memory_order_relaxed);
    // Runs of datagrams of one size leave as one GSO send each; the outbox
    // keeps them back to back.
    utils::GsoMessages<kBatch> plan;
    const size_t gsoCount = plan.Build({out.iov.data(), out.count}, 0, true, &to);
    // A full socket buffer loses the rest, as the network could.
    for (size_t done = 0; done < gsoCount;) {
      int n = utils::platform::SendBatch(fd_, {plan.Messages() + done, gsoCount - done}, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      counters_.datagramsOut.fetch_add(plan.First(done + static_cast<size_t>(n)) - plan.First(done),
                                       std::memory_order_relaxed);
      done += static_cast<size_t>(n);
    }
    if (own) own->Turns().Done(first, count);
    if (!ok) return false;
    if (records.empty()) break;
  }
  return true;
}

// The record is assembled in a per-thread buffer that keeps its capacity between calls; a 40-byte
// packet becomes a 41-byte record.
bool DtlsListener::SendPacket(int tunnelId, std::span<const uint8_t> packet) {
  thread_local std::vector<uint8_t> record;
  record.resize(packet.size() + 1);
  record[0] = kTypeData;
  std::memcpy(record.data() + 1, packet.data(), packet.size());
  return SendRecord(tunnelId, record);
}

bool DtlsListener::SendControl(int tunnelId, uint8_t type) { return SendRecord(tunnelId, {&type, 1}); }

// Uses the same test as SendRecords, but the answer can be outdated once the lock is released, so
// a later send may still fail.
bool DtlsListener::Established(int tunnelId) const {
  std::lock_guard lock(mu_);
  for (auto& [key, p] : peers_)
    if (p->up && !p->dead && p->resume && p->resume->tunnelId == tunnelId) return true;
  return false;
}

size_t DtlsListener::SendGarbage(int tunnelId, int count) {
  sockaddr_in to{};
  uint16_t epoch = 1;
  {
    std::lock_guard lock(mu_);
    Peer* peer = nullptr;
    for (auto& [key, p] : peers_)
      if (p->up && !p->dead && p->resume && p->resume->tunnelId == tunnelId) peer = p.get();
    if (peer == nullptr) return 0;
    to = peer->addr;
  }
  std::mt19937 rng(static_cast<uint32_t>(tunnelId) * 7919u + 17u);
  auto byte = [&] { return static_cast<uint8_t>(rng()); };
  std::vector<uint8_t> d;
  size_t sent = 0;
  for (int i = 0; i < count; ++i) {
    d.clear();
    size_t n = 1 + rng() % 1400;
    switch (i % 5) {
      case 0:  // no DTLS at all
        for (size_t k = 0; k < n; ++k) d.push_back(byte());
        break;
      case 1:    // an application-data record of the live epoch whose check fails
      case 2:    // ... or one whose length runs past the datagram
      case 4: {  // ... or one too short for an explicit nonce and a tag
        if (i % 5 == 4) n = rng() % 24;
        d = {23, 0xfe, 0xfd, static_cast<uint8_t>(epoch >> 8), static_cast<uint8_t>(epoch)};
        for (int k = 0; k < 6; ++k) d.push_back(byte());
        size_t said = i % 5 == 2 ? n + 1 + rng() % 2000 : n;
        d.push_back(static_cast<uint8_t>(said >> 8));
        d.push_back(static_cast<uint8_t>(said));
        for (size_t k = 0; k < n; ++k) d.push_back(byte());
        break;
      }
      default:  // a bare header: no fragment, no nonce, no tag
        d = {23, 0xfe, 0xfd, 0, static_cast<uint8_t>(epoch), 0, 0, 0, 0, byte(), byte(), 0, 0};
        break;
    }
    if (::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) {
      counters_.datagramsOut++;
      ++sent;
    }
  }
  return sent;
}

size_t DtlsListener::Replay(int tunnelId, int copies) {
  sockaddr_in to{};
  std::vector<std::vector<uint8_t>> kept;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, p] : peers_)
      if (p->up && !p->dead && p->resume && p->resume->tunnelId == tunnelId) {
        to = p->addr;
        kept = p->sent;
      }
  }
  size_t sent = 0;
  for (int c = 0; c < copies; ++c)
    for (const auto& d : kept)
      if (::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) {
        counters_.datagramsOut++;
        ++sent;
      }
  return sent;
}

std::optional<Clock::duration> DtlsListener::Quiet(int tunnelId) const {
  std::lock_guard lock(mu_);
  for (auto& [key, p] : peers_)
    if (p->up && !p->dead && p->resume && p->resume->tunnelId == tunnelId) return Clock::now() - p->heard;
  return std::nullopt;
}

// Only marks the peers, including those still in their handshake, and sends nothing to the client.
// The loop erases them on a later pass and then reports the established ones as gone.
void DtlsListener::Forget(int tunnelId) {
  std::lock_guard lock(mu_);
  for (auto& [key, p] : peers_)
    if (p->resume && p->resume->tunnelId == tunnelId) p->dead = true;
}

}  // namespace velmo::lab
