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
// After the handshake the socket is kept out of OpenSSL: the reader receives
// into its own buffer and feeds a memory BIO, the records OpenSSL makes go
// to another memory BIO and are sent by the thread that made them, outside
// the lock. The lock then covers only the crypto: with the socket calls
// inside it, the TLS writer's sends (which carry the peer's TCP receive
// path on the lab) held the reader up, and 15 % of the writer's time went to
// waking it.
//
//   socket ─recv─► rxBuf ─► [lock: rbio ─► SSL_read] ─► Read
//   Write ─► [lock: SSL_write ─► wbio] ─► [send lock: wbio ─► txBuf ─send─►] socket
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/ssl.h>

#include "auth/client_cert.h"
#include "base/error.h"
#include "proto/stream.h"
#include "sync/short_lock.h"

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

  // Replaces the handshake's socket BIO by the two memory BIOs.
  void detachSocket();
  // Receives what the socket has into rbio_, waiting up to the deadline.
  base::Status fill(Clock::time_point deadline);
  // Sends what wbio_ holds, in order; wait: also when the socket is full.
  base::Status flush(bool wait);
  base::Status flushLocked(bool wait);  // sendMu_ held

  const int fd_;
  SSL_CTX* const ctx_;
  const std::string remote_;
  std::string cipher_;  // set before the connection is shared
  std::atomic<bool> closed_{false};
  std::atomic<Clock::rep> readDeadline_{Clock::time_point::max().time_since_epoch().count()};
  std::unique_ptr<uint8_t[]> rxBuf_;  // the reading thread's

  sync::ShortLock sslMu_;  // held around every call on ssl_ and its BIOs
  SSL* const ssl_;
  BIO* rbio_ = nullptr;  // guarded by sslMu_; null while the handshake reads the socket itself
  BIO* wbio_ = nullptr;  // guarded by sslMu_

  std::mutex sendMu_;                 // one thread at a time moves wbio_ to the socket
  std::unique_ptr<uint8_t[]> txBuf_;  // guarded by sendMu_
};

}  // namespace velmo::auth
