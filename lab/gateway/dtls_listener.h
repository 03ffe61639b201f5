// The gateway's DTLS engine: an OpenSSL DTLS 1.2 server on one UDP port that
// resumes the sessions the tunnel answers announced, and carries DTLS frames
// (one type byte, then the packet) between each client and its tunnel.
//
//   client ──UDP──► recvfrom ─► [drop?] ─► peer's BIO ─► SSL ─► frames
//                                                     type 0 ─► onPacket(tunnel)
//                                                     type 3 ─► answer 0x04
//   tunnel ─► SendPacket ─► SSL_write ─► peer's BIO ─► [drop?] ─► sendto
//
// Once a client's first data record has come, its records are sealed and
// opened by the client's own record layer (dtls::DtlsRecords) in place of
// SSL_write and SSL_read, unless opensslRecords is set.
//
// A client is known by its address and port. Resumption: the ClientHello
// names the session id of its tunnel answer; the session lookup builds that
// session (id, the master secret of X-DTLS-Master-Secret, the announced
// suite, DTLS 1.2), so the handshake is abbreviated and no certificate is
// sent.
//
// One thread runs the socket; SendPacket, SendControl and the rest may be
// called from any thread. Every SSL object is used under mu_. Datagrams come
// in with recvmmsg, and the records of one SendRecords call leave with one
// sendmmsg after mu_ is released: no system call runs under the lock, so the
// socket thread and a tunnel's downlink do not wait for each other's I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmo::lab {

// How the DTLS side behaves, for the whole gateway.
struct DtlsBehaviour {
  bool ignore = false;         // read and discard every datagram: handshakes time out
  bool fullHandshake = false;  // never resume: a full handshake with the gateway's certificate
  // Resumed ServerHello without renegotiation_info, as some real gateways
  // send it: the client's renegotiation signal is hidden from OpenSSL.
  bool noRenegotiationExtension = false;
  double dropShare = 0;  // share of data-phase datagrams dropped, each way
  bool answerDpd = true;
  uint32_t dropSeed = 1;  // the drops are a fixed pseudo-random sequence
  // Keep the first datagrams sent to each client after its handshake, so
  // that Replay can send them again.
  bool keepSent = false;
  // Leave every record to OpenSSL, as gateways built on it do. Otherwise
  // the gateway seals and opens a client's records itself once the
  // client's first data record has come.
  bool opensslRecords = false;
};

// What a tunnel announced, found by the session id a ClientHello names.
struct DtlsResume {
  int tunnelId = 0;
  std::vector<uint8_t> masterSecret;  // 48 bytes
  std::string suite;                  // OpenSSL name, as announced in X-DTLS12-CipherSuite
};

struct DtlsCounters {
  std::atomic<uint64_t> datagramsIn{0};
  std::atomic<uint64_t> datagramsOut{0};
  std::atomic<uint64_t> datagramsDropped{0};
  std::atomic<uint64_t> datagramsIgnored{0};
  std::atomic<uint64_t> handshakes{0};  // completed
  std::atomic<uint64_t> resumed{0};
  std::atomic<uint64_t> handshakeFailures{0};
  std::atomic<uint64_t> serverHellosWithoutRenegotiationInfo{0};
  std::atomic<uint64_t> packetsIn{0};  // type 0 from clients
  std::atomic<uint64_t> packetsOut{0};
  std::atomic<uint64_t> bytesIn{0};  // frame bytes, type byte included
  std::atomic<uint64_t> bytesOut{0};
  std::atomic<uint64_t> dpdRequestsIn{0};
  std::atomic<uint64_t> dpdResponsesOut{0};
  std::atomic<uint64_t> dpdResponsesIn{0};
  std::atomic<uint64_t> disconnectsIn{0};
  std::atomic<uint64_t> disconnectsOut{0};
  std::atomic<uint64_t> otherFramesIn{0};
  std::atomic<uint64_t> closeNotifies{0};
  std::atomic<uint64_t> recordTakeOvers{0};  // clients whose records the gateway seals itself

  nlohmann::json ToJson() const;
};

// One finished handshake, for events and tests.
struct DtlsHandshake {
  int tunnelId = 0;
  bool resumed = false;
  uint16_t cipherId = 0;
  std::string cipherName;         // standard name
  std::vector<uint16_t> offered;  // the client's suites, in its order
};

class DtlsListener {
 public:
  struct Handlers {
    // The tunnel that announced this session id; nothing for an unknown id.
    std::function<std::optional<DtlsResume>(std::span<const uint8_t> sessionId)> lookup;
    // A data packet from the tunnel's client. On the listener's thread, outside its lock.
    std::function<void(int tunnelId, std::span<const uint8_t> packet)> onPacket;
    // When set, used instead of onPacket: consecutive packets of one tunnel
    // from one batch of datagrams, in order.
    // The packets lie in the listener's buffer and may be changed in place.
    std::function<void(int tunnelId, std::span<const std::span<uint8_t>> packets)> onPackets;
    // A handshake finished (up), or an established client went away. Same thread, outside the lock.
    std::function<void(const DtlsHandshake& h, bool up)> onState;
  };

  // Binds address:port (port 0: any; see Port()). certFile and keyFile serve
  // full handshakes and may be empty when resumption is all that is needed.
  static base::Result<std::unique_ptr<DtlsListener>> Listen(const std::string& address, uint16_t port,
                                                            const std::string& certFile, const std::string& keyFile,
                                                            DtlsBehaviour behaviour, Handlers handlers);
  ~DtlsListener();
  DtlsListener(const DtlsListener&) = delete;
  DtlsListener& operator=(const DtlsListener&) = delete;

  uint16_t Port() const { return port_; }
  // One DTLS record (type byte, then the packet) to the tunnel's client;
  // false when the tunnel has no established client or the write failed.
  bool SendRecord(int tunnelId, std::span<const uint8_t> record);
  // Each of records as SendRecord does, in order, sent together; false as
  // soon as one cannot be written.
  bool SendRecords(int tunnelId, std::span<const std::span<const uint8_t>> records);
  // One IP packet as a type 0 record.
  bool SendPacket(int tunnelId, std::span<const uint8_t> packet);
  // A bare control record (3 DPD request, 5 disconnect, ...).
  bool SendControl(int tunnelId, uint8_t type);
  bool Established(int tunnelId) const;
  // How long since the tunnel's client last sent a record that decrypted
  // (data, DPD, anything); nothing when it has no established client.
  std::optional<std::chrono::steady_clock::duration> Quiet(int tunnelId) const;
  // A hostile gateway's datagrams to the tunnel's client, straight on the
  // socket: count junk datagrams (random bytes, application-data records of
  // the current epoch that fail their check, records longer than their
  // datagram, bare headers, records too short for a nonce and a tag); and,
  // with keepSent, every kept datagram sent copies times again. Each
  // returns how many datagrams went out.
  size_t SendGarbage(int tunnelId, int count);
  size_t Replay(int tunnelId, int copies);
  // Drops the tunnel's client association (the tunnel ended).
  void Forget(int tunnelId);
  void SetDropShare(double share);

  const DtlsCounters& Counters() const { return counters_; }
  void Stop();

  struct Peer;
  // Datagrams of one SendRecords call, collected under mu_, sent after it.
  struct Outbox;
  // The batch a SendRecords call collects; under mu_.
  Outbox* sink() const { return sink_; }

 private:
  // Packets decrypted from one batch of datagrams: (tunnel, offset, length)
  // into one reused buffer, so that nothing is allocated per packet.
  struct Packets {
    std::vector<uint8_t> bytes;
    size_t used = 0;
    struct Entry {
      int tunnel;
      size_t offset;
      size_t length;
    };
    std::vector<Entry> entries;
    // Counted per batch, added to the counters as it is handed on.
    uint64_t packetsIn = 0;
    uint64_t bytesIn = 0;
    std::chrono::steady_clock::time_point now;  // when the message being read arrived
  };
  DtlsListener(int fd, int wakeFd, uint16_t port, SSL_CTX* ctx, DtlsBehaviour b, Handlers h);
  void run();
  // One received message: a datagram, or a client's GSO send of datagrams of seg bytes each.
  void onMessage(const sockaddr_in& from, std::span<const uint8_t> m, size_t seg, Packets& out);
  // The client's association, made anew when there is none or it ended. Under mu_.
  std::unique_ptr<Peer>& peerFor(const sockaddr_in& from);
  void deliver(Packets& packets, std::vector<std::span<uint8_t>>& run);
  void drive(Peer& p, Packets& out);
  // The records of a datagram from a client whose records the gateway opens itself.
  void openRecords(Peer& p, std::span<const uint8_t> d, Packets& out);
  // One decrypted record (type byte, then the packet) at out's free end.
  void onRecord(Peer& p, size_t n, Packets& out);
  int handshakeTimeoutMs();
  void reap();
  static int clientHello(SSL* ssl, int* alert, void* arg);
  static SSL_SESSION* getSession(SSL* ssl, const unsigned char* id, int len, int* copy);

  const int fd_;
  const int wakeFd_;
  const uint16_t port_;
  SSL_CTX* const ctx_;
  const DtlsBehaviour behaviour_;
  const Handlers handlers_;
  DtlsCounters counters_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> dropPerMillion_;

  mutable std::mutex mu_;
  std::map<uint64_t, std::unique_ptr<Peer>> peers_;  // by address and port; guarded by mu_
  Outbox* sink_ = nullptr;                           // guarded by mu_: where a peer's BIO puts datagrams
  std::thread thread_;
};

// Whether a datagram that holds a ServerHello also holds the
// renegotiation_info extension; nothing when it holds no ServerHello.
std::optional<bool> serverHelloHasRenegotiationInfo(std::span<const uint8_t> datagram);

}  // namespace velmo::lab
