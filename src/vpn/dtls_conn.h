// The client's DTLS 1.2 connection to the gateway: OpenSSL over a connected
// UDP socket, resuming the session the tunnel request set up.
//
//   SessionStore{id, secret} ─► SSL_SESSION (id, master key, cipher, DTLS 1.2)
//        ─► ClientHello with that id ─► abbreviated handshake ─► records
//
// One Read is one record's plaintext, one Write one record (proto::Stream).
// One reader thread and one writer thread may use a connection at once; an
// OpenSSL connection is not safe for that, so every SSL call runs under one
// mutex and the threads wait for the socket outside it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "base/error.h"
#include "proto/stream.h"

namespace velmo::vpn {

// The one DTLS session the client can resume: the id the gateway announced
// and the master secret the client sent.
struct StoredSession {
  std::vector<uint8_t> ID;
  std::vector<uint8_t> Secret;
};

// The DTLS client's resumption store: holds exactly one session. Get returns
// it whatever the key; Set and Del accept and change nothing, so a session
// the gateway hands out in a full handshake is never kept.
class SessionStore {
 public:
  explicit SessionStore(StoredSession s) : sess(std::move(s)) {}
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;
  ~SessionStore();

  base::Result<StoredSession> Get(std::string_view key) const;
  base::Status Set(std::string_view key, const StoredSession& s);
  base::Status Del(std::string_view key);

 private:
  StoredSession sess;
};

// DTLSId text → session id bytes: hexadecimal digits of either case, up to
// the first other character; a trailing unpaired digit is dropped.
std::vector<uint8_t> decodeDTLSId(std::string_view text);

struct DtlsDialConfig {
  std::string Address;  // the gateway's IPv4 address, dotted
  uint16_t Port = 0;
  // The gateway's X-DTLS12-CipherSuite: the cipher of the resumed session
  // and the choice of the second suite offered.
  std::string GatewaySuite;
  // A full handshake (the gateway declined to resume) is verified against
  // the system roots plus CAFile and against VerifyHost, unless skipped.
  bool InsecureSkipVerify = false;
  std::string VerifyHost;
  std::string CAFile;
  std::chrono::milliseconds HandshakeTimeout{5000};
};

class DtlsConn final : public proto::Stream {
 public:
  // Opens the socket and completes the handshake within HandshakeTimeout.
  static base::Result<std::shared_ptr<DtlsConn>> Dial(const DtlsDialConfig& cfg, const SessionStore& store);
  ~DtlsConn() override;
  DtlsConn(const DtlsConn&) = delete;
  DtlsConn& operator=(const DtlsConn&) = delete;

  // One record's plaintext. A record longer than p fails the read (its rest
  // is discarded).
  base::Result<size_t> Read(std::span<uint8_t> p) override;
  // p as one record.
  base::Result<size_t> Write(std::span<const uint8_t> p) override;
  void SetReadDeadline(Clock::time_point t) override;
  // Sends close_notify once and wakes blocked calls. Any thread, any number of times.
  void Close() override;

  uint16_t CipherID() const { return cipherID_; }
  // The status form of the negotiated suite.
  const std::string& CipherName() const { return cipherName_; }
  // True when the gateway resumed the stored session (no certificate exchanged).
  bool Resumed() const { return resumed_; }
  bool PeerCertificatePresented() const { return peerCert_; }

 private:
  DtlsConn(int fd, int wakeFd, SSL_CTX* ctx, SSL* ssl);
  base::Status handshake(Clock::time_point deadline);
  enum class Wait { Ready, Timeout, Closed };
  Wait waitSocket(short events, Clock::time_point until) const;

  const int fd_;
  const int wakeFd_;  // eventfd: Close makes blocked polls return
  SSL_CTX* const ctx_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadlineNs_;
  uint16_t cipherID_ = 0;   // fixed after the handshake
  std::string cipherName_;  // fixed after the handshake
  bool resumed_ = false;    // fixed after the handshake
  bool peerCert_ = false;   // fixed after the handshake

  // OpenSSL's connection state is shared by the reader and the writer.
  std::mutex mu_;
  SSL* const ssl_;  // guarded by mu_ once the handshake is done
};

}  // namespace velmo::vpn
