/*
 * Runs the server side of TLS on one connected socket, with a context that holds certificate and
 * client-certificate policy. Handshake comes first: it lets OpenSSL use the socket directly, then
 * installs the buffering BIO that Read and Write depend on. From then on mu_ guards the SSL
 * object, and encrypted output is taken from the BIO and sent under sendMu_, so one thread can
 * wait for input while another writes. Shutdown makes the waits of both give up.
 */
#include "tls_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "utils/openssl_errors.h"

namespace velmo::lab {

namespace {

// Once the handshake is done, one receive takes up to this many bytes:
// several records, read ahead.
constexpr size_t kReadAhead = 64 * 1024;

int versionOf(const std::string& v) {
  if (v == "1.2") return TLS1_2_VERSION;
  if (v == "1.3") return TLS1_3_VERSION;
  return 0;
}

}  // namespace

base::Result<TlsServerContext> TlsServerContext::Make(const TlsSettings& s) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return base::Fail("SSL_CTX_new: " + utils::OpenSslErrors("unknown TLS error"));
  // Takes ownership at once, so the error returns below free the context.
  TlsServerContext owner(ctx);
  SSL_CTX_set_min_proto_version(ctx, versionOf(s.minVersion.empty() ? "1.2" : s.minVersion));
  // An empty maximum maps to 0 and leaves the library's own limit in place.
  if (int v = versionOf(s.maxVersion)) SSL_CTX_set_max_proto_version(ctx, v);
  // A client that drops the TCP connection without close_notify simply ends
  // its stream; the gateway records that as an end, not as a TLS failure.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_default_read_buffer_len(ctx, kReadAhead);
  if (SSL_CTX_use_certificate_chain_file(ctx, s.certFile.c_str()) != 1)
    return base::Fail("gateway certificate " + s.certFile + ": " + utils::OpenSslErrors("unknown TLS error"));
  if (SSL_CTX_use_PrivateKey_file(ctx, s.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return base::Fail("gateway key " + s.keyFile + ": " + utils::OpenSslErrors("unknown TLS error"));
  if (SSL_CTX_check_private_key(ctx) != 1) return base::Fail("gateway key does not match its certificate");

  if (s.clientCert == "request" || s.clientCert == "require") {
    if (SSL_CTX_load_verify_locations(ctx, s.clientCaFile.c_str(), nullptr) != 1)
      return base::Fail("client CA " + s.clientCaFile + ": " + utils::OpenSslErrors("unknown TLS error"));
    // These names only tell the client which issuers to choose from; verification uses the
    // locations loaded above. The context takes ownership of the list.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.clientCaFile.c_str()))
      SSL_CTX_set_client_CA_list(ctx, names);
    // With "request" a client may show no certificate, but one that fails verification still ends
    // the handshake. "require" refuses a missing one as well.
    int mode = SSL_VERIFY_PEER;
    if (s.clientCert == "require") mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, nullptr);
  } else if (!s.clientCert.empty() && s.clientCert != "none") {
    return base::Fail("tls.client_cert must be none, request or require: " + s.clientCert);
  }
  return owner;
}

TlsServerContext::~TlsServerContext() {
  if (ctx_) SSL_CTX_free(ctx_);
}

TlsConn::TlsConn(SSL_CTX* ctx, int fd) : fd_(fd), ssl_(SSL_new(ctx)) { SSL_set_fd(ssl_, fd_); }

TlsConn::~TlsConn() {
  // Runs before the members are destroyed, so bio_ still exists while the SSL object releases the
  // BIO made from it. The descriptor belongs to this object and is closed last.
  SSL_free(ssl_);
  ::close(fd_);
}

// True means try the operation again, not that it will succeed: poll also returns above 0 for
// errors and hang-ups, which the next socket call then reports. False means shutdown, deadline
// passed or poll failure.
bool TlsConn::waitFor(int sslError, Clock::time_point deadline, bool writer) {
  // A writer told to wait for input retries soon: the reader thread may be
  // the one that consumes that input.
  const bool retrySoon = writer && sslError == SSL_ERROR_WANT_READ;
  pollfd pfd{fd_, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  for (;;) {
    if (IsShutdown()) return false;
    auto now = Clock::now();
    if (now >= deadline) return false;
    // Bounded, so that a Shutdown racing with the poll is noticed.
    auto cap = std::chrono::milliseconds(retrySoon ? 20 : 500);
    auto left = std::min<Clock::duration>(deadline - now, cap);
    // Rounded up, since 0.3 ms cut to 0 would make poll spin until the deadline. With 1.2 s left
    // and an idle socket the waits are about 500, 500 and 200 ms.
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    int r = ::poll(&pfd, 1, ms);
    if (r > 0 || (r == 0 && retrySoon)) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// The deadline is applied between SSL_accept calls, so it holds only if the descriptor is
// non-blocking.
base::Status TlsConn::Handshake(Clock::time_point deadline) {
  for (;;) {
    int r, err = 0;
    std::string text;
    {
      std::lock_guard lock(mu_);
      // SSL_get_error also looks at this thread's error queue; an old entry left there could turn
      // a plain "want read" into a failure.
      ERR_clear_error();
      r = SSL_accept(ssl_);
      if (r != 1) {
        err = SSL_get_error(ssl_, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          text = utils::OpenSslErrors("unknown TLS error");
          long v = SSL_get_verify_result(ssl_);
          if (v != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(v) + ")";
        }
      }
    }
    if (r == 1) {
      // The BIO is swapped only after the handshake has completed. Read and flush use bio_ without
      // a null check, so neither may run before this point.
      std::lock_guard lock(mu_);
      auto bio = std::make_unique<utils::SocketBio>(fd_);
      BIO* b = bio->Make();
      if (b == nullptr) return base::Fail("tls handshake: " + utils::OpenSslErrors("no memory for the socket BIO"));
      bio_ = std::move(bio);
      SSL_set_bio(ssl_, b, b);  // frees the socket BIO; the socket stays open
      SSL_set_read_ahead(ssl_, 1);
      return {};
    }
    if (!text.empty()) return base::Fail("tls handshake: " + text);
    if (!waitFor(err, deadline, false)) return base::Fail("tls handshake: timed out or closed");
  }
}

// Sends what the SSL object has produced. Locks are taken in the order sendMu_, then mu_, so
// callers must have released mu_. Holding sendMu_ throughout keeps records in order when a
// reader's replies and a writer's data meet; mu_ is free during the send itself.
base::Status TlsConn::flush() {
  std::lock_guard send(sendMu_);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Asked again after each batch, as another thread may have added output during the send.
      if (!bio_->HasOutput()) return {};
      bio_->TakeOutput(sending_);
    }
    // A send may take only part: of 3000 bytes it may accept 1200, and the next call offers the
    // other 1800.
    for (size_t off = 0; off < sending_.size();) {
      if (IsShutdown()) return base::Fail("connection closed");
      // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
      // end the process.
      ssize_t w = ::send(fd_, sending_.data() + off, sending_.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w > 0) {
        off += static_cast<size_t>(w);
      } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!waitFor(SSL_ERROR_WANT_WRITE, Clock::time_point::max(), true)) return base::Fail("connection closed");
      } else {
        return base::Fail(std::string("write: ") + std::strerror(errno));
      }
    }
  }
}

// Returns the number of bytes read, or 0 when the client has ended its stream; a timeout, a local
// Shutdown and TLS errors are failures.
base::Result<size_t> TlsConn::Read(std::span<uint8_t> p, Clock::time_point deadline) {
  for (;;) {
    if (IsShutdown()) return base::Fail("connection closed");
    int n, err = 0, sockErr = 0;
    bool ended = false;
    bool replies = false;
    std::string text;
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      n = SSL_read(ssl_, p.data(), static_cast<int>(std::min<size_t>(p.size(), 1 << 30)));
      if (n <= 0) {
        err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_SSL) text = utils::OpenSslErrors("unknown TLS error");
        // Copied under the lock, before flush or another thread can use the BIO again.
        sockErr = bio_->ReadErrno();
        ended = bio_->ReadEnded();
      }
      replies = bio_->HasOutput();  // alerts, key updates
    }
    // Reading can itself produce output, which would otherwise stay in the BIO until the next
    // Write. A failed send is ignored so that data already decrypted still reaches the caller.
    if (replies) (void)flush();
    if (n > 0) return static_cast<size_t>(n);
    // Both cases wait for input, because pending output was already flushed above.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (waitFor(SSL_ERROR_WANT_READ, deadline, false)) continue;
      return base::Fail(IsShutdown() ? "connection closed" : "read timed out");
    }
    // Tested before the end of stream, since a local Shutdown also ends the input and would pass
    // for the client leaving.
    if (IsShutdown()) return base::Fail("connection closed");
    // The client ended the stream, with or without close_notify.
    if (err == SSL_ERROR_ZERO_RETURN || (ended && err != SSL_ERROR_SSL)) return 0;
    if (err == SSL_ERROR_SYSCALL)
      return base::Fail(sockErr != 0 ? std::string("read: ") + std::strerror(sockErr) : std::string("read: eof"));
    return base::Fail("read: " + text);
  }
}

// SSL_write puts its records into the BIO under mu_; flush then blocks until they are sent or the
// connection fails. The size must fit an int.
base::Status TlsConn::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  if (IsShutdown()) return base::Fail("connection closed");
  {
    std::lock_guard lock(mu_);
    ERR_clear_error();
    if (SSL_write(ssl_, p.data(), static_cast<int>(p.size())) <= 0)
      return base::Fail("write: " + utils::OpenSslErrors("unknown TLS error"));
  }
  return flush();
}

void TlsConn::Shutdown() {
  // Only the first call reaches the socket. The flag is set before the shutdown wakes waiting
  // threads, and the descriptor stays open until the destructor, so its number cannot be reused
  // under them.
  if (shut_.exchange(true, std::memory_order_acq_rel)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

std::string TlsConn::PeerSubject() const {
  std::lock_guard lock(mu_);
  // get0 lends the certificate without a new reference, so it is not freed here.
  X509* cert = SSL_get0_peer_certificate(ssl_);
  if (!cert) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  // RFC 2253 order puts the last name part first: O=Lab followed by CN=user prints as
  // "CN=user,O=Lab".
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string TlsConn::Protocol() const {
  std::lock_guard lock(mu_);
  return SSL_get_version(ssl_);
}

std::string TlsConn::Cipher() const {
  std::lock_guard lock(mu_);
  return SSL_get_cipher_name(ssl_);
}

std::string TlsConn::PeerAddress() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // An empty string stands for a failed lookup, for instance on a socket that is no longer
  // connected.
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

}  // namespace velmo::lab
