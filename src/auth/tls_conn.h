// The TLS connection to the gateway. The login, the tunnel request and then
// the TLS data channel all run over one of these.
//
// Threads: one reader and one writer may use a connection at once (the data
// channel's reader and writer); Close may come from any thread. An OpenSSL
// connection must not be entered by two threads at once, so the socket is
// non-blocking, every SSL call runs under one lock, and the waits for
// readiness (poll) happen outside it. Close shuts the socket down, which
// wakes a blocked poll at once.
//
// After the handshake OpenSSL reads the socket itself, never waiting
// (utils::SocketBio), and the records it makes are sent by the thread that
// made them, outside the lock. The lock then covers the crypto and the
// reader's non-blocking receive, never a send: with the sends inside it, the
// TLS writer's sends (which carry the peer's TCP receive path on the lab)
// held the reader up, and 15 % of the writer's time went to waking it.
//
//   socket ─[lock: recv ─► SSL_read]─► Read
//   Write ─► [lock: SSL_write ─► bio output] ─► [send lock: output ─send─►] socket
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "auth/client_cert.h"
#include "base/error.h"
#include "proto/stream.h"
#include "sync/short_lock.h"
#include "utils/socket_bio.h"

namespace velmo::auth {

struct TlsConfig {
  // The host part of the address: the SNI name (names only, never an IP
  // address) and the name or address the certificate must be valid for.
  std::string ServerName;
  // Skips the certificate check; only ever set by explicit configuration.
  bool InsecureSkipVerify = false;
  // Trust anchors beside the system roots (VELMO_CA_FILE); empty for none.
  std::string CAFile;
  // Offered when the gateway asks; null for none.
  const ClientCert* Cert = nullptr;
};

class TlsConn final : public proto::Stream {
 public:
  // Dials hostWithPort over IPv4 and completes the handshake, both within
  // limit. A host name is resolved first, outside the limit.
  static base::Result<std::shared_ptr<TlsConn>> Dial(const std::string& hostWithPort, const TlsConfig& cfg,
                                                     std::chrono::milliseconds limit);
  // The handshake over fd, a connected TCP socket (non-blocking) that the
  // connection owns from here on, closed on failure too. remote names the
  // peer in error texts. inHandshake, when given, is set when the handshake
  // itself failed (not the set-up before it).
  static base::Result<std::shared_ptr<TlsConn>> Over(int fd, std::string remote, const TlsConfig& cfg,
                                                     Clock::time_point deadline, bool* inHandshake = nullptr);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // At most one TLS record's plaintext. "EOF" when the gateway ends the
  // stream; "i/o timeout" after the read deadline.
  base::Result<size_t> Read(std::span<uint8_t> p) override;
  // Whether the last Read left plaintext or received bytes inside OpenSSL:
  // the next Read returns without waiting for the socket. The reader's.
  bool ReadBuffered() const override { return readBuffered_; }
  base::Result<size_t> Write(std::span<const uint8_t> p) override;
  // Applies to reads that start after the call. Any thread.
  void SetReadDeadline(Clock::time_point t) override;
  // Sends close_notify when no other SSL call is running, then shuts the
  // socket down. Any thread, any number of times.
  void Close() override;
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // The gateway's address as "ip:port".
  const std::string& RemoteAddr() const { return remote_; }
  // Standard name of the negotiated suite, e.g. TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256.
  const std::string& CipherSuite() const { return cipher_; }

 private:
  TlsConn(int fd, SSL_CTX* ctx, SSL* ssl, std::string remote);
  base::Status handshake(Clock::time_point deadline);
  // Waits until the socket is ready for events or the deadline passes.
  base::Status wait(short events, Clock::time_point deadline, const char* op);

  // Replaces the handshake's socket BIO by bio_; fails only when OpenSSL
  // has no memory for it.
  base::Status detachSocket();
  // Sends the records bio_ holds, in order; wait: also when the socket is full.
  base::Status flush(bool wait);
  base::Status flushLocked(bool wait);  // sendMu_ held

  const int fd_;
  SSL_CTX* const ctx_;
  const std::string remote_;
  std::string cipher_;  // set before the connection is shared
  std::atomic<bool> closed_{false};
  std::atomic<Clock::rep> readDeadline_{Clock::time_point::max().time_since_epoch().count()};
  bool readBuffered_ = false;  // the reading thread's

  sync::ShortLock sslMu_;  // held around every call on ssl_ and its BIO
  SSL* const ssl_;
  // Guarded by sslMu_; null while the handshake uses the socket BIO.
  std::unique_ptr<utils::SocketBio> bio_;

  std::mutex sendMu_;             // one thread at a time sends bio_'s records
  std::vector<uint8_t> sending_;  // guarded by sendMu_
};

}  // namespace velmo::auth
