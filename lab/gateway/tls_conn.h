// The gateway's TLS server side: one context for the listener, one TlsConn per
// accepted connection.
//
// Two threads use a TlsConn at once during a tunnel (the uplink reads, the
// downlink writes). OpenSSL does not allow that on one SSL object, so the
// socket is non-blocking, every SSL call runs under mu_, and waiting happens
// in poll() outside the lock: a reader blocked for data never holds up a
// writer. After the handshake OpenSSL reads the socket itself, never
// waiting, and the records it makes are sent outside the lock
// (utils::SocketBio): the lock covers the crypto and non-blocking receives,
// never a send. With the sends inside it, the uplink (the TLS bottleneck at
// 2.5 Gbit/s) spent 10 % of its time in futex waits behind the downlink's
// sends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "base/error.h"
#include "sync/short_lock.h"
#include "utils/socket_bio.h"

namespace velmo::lab {

struct TlsSettings {
  std::string certFile;      // PEM chain, leaf first
  std::string keyFile;       // PEM private key
  std::string clientCaFile;  // CA that client certificates must chain to
  std::string clientCert;    // "none", "request" or "require"
  std::string minVersion;    // "1.2" or "1.3"
  std::string maxVersion;    // "" (library default), "1.2" or "1.3"
};

class TlsServerContext {
 public:
  static base::Result<TlsServerContext> Make(const TlsSettings& s);
  TlsServerContext(TlsServerContext&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
  TlsServerContext(const TlsServerContext&) = delete;
  ~TlsServerContext();
  SSL_CTX* get() const { return ctx_; }

 private:
  explicit TlsServerContext(SSL_CTX* c) : ctx_(c) {}
  SSL_CTX* ctx_;
};

class TlsConn {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes ownership of the accepted socket.
  TlsConn(SSL_CTX* ctx, int fd);
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;
  ~TlsConn();

  // Server handshake, bounded by the deadline.
  base::Status Handshake(Clock::time_point deadline);

  // Some bytes (at most one record's plaintext), 0 at a clean end of stream.
  // Fails on error, on Shutdown, or when the deadline passes.
  base::Result<size_t> Read(std::span<uint8_t> p, Clock::time_point deadline = Clock::time_point::max());
  // All of p in one SSL_write (one TLS record when p fits one), or fails.
  base::Status Write(std::span<const uint8_t> p);

  // Ends the connection from any thread: blocked reads and writes fail promptly.
  void Shutdown();
  bool IsShutdown() const { return shut_.load(std::memory_order_acquire); }

  // After the handshake.
  std::string PeerSubject() const;  // client certificate's subject, empty without one
  std::string Protocol() const;     // "TLSv1.3"
  std::string Cipher() const;       // OpenSSL name of the negotiated suite
  std::string PeerAddress() const;  // "198.18.1.2:40000"

 private:
  // Waits for the socket as an SSL call asked (WANT_READ / WANT_WRITE).
  bool waitFor(int sslError, Clock::time_point deadline, bool writer);
  // Sends the records bio_ holds, in order.
  base::Status flush();

  int fd_;
  std::atomic<bool> shut_{false};
  // Held for a record's crypto or a non-blocking receive: a few µs, so a
  // thread that finds it taken spins before it sleeps (with a mutex, the
  // uplink spent 7 % of its time asleep behind the downlink's records).
  mutable sync::ShortLock mu_;
  SSL* ssl_;  // guarded by mu_
  // Guarded by mu_; set once the handshake is done.
  std::unique_ptr<utils::SocketBio> bio_;
  std::mutex sendMu_;             // one thread at a time sends bio_'s records
  std::vector<uint8_t> sending_;  // guarded by sendMu_
};

}  // namespace velmo::lab
