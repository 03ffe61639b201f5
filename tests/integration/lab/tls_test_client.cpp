#include "tls_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include "utils/openssl_errors.h"

namespace velmo::labtest {

base::Result<std::unique_ptr<TlsTestClient>> TlsTestClient::Dial(const std::string& ip, uint16_t port,
                                                                 const Options& o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, o.caFile.c_str(), nullptr) != 1) {
    SSL_CTX_free(ctx);
    return base::Fail("CA " + o.caFile + ": " + utils::OpenSslErrors("TLS error"));
  }
  if (!o.p12File.empty()) {
    FILE* f = std::fopen(o.p12File.c_str(), "rb");
    PKCS12* p12 = f ? d2i_PKCS12_fp(f, nullptr) : nullptr;
    if (f) std::fclose(f);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    bool ok = p12 && PKCS12_parse(p12, o.p12Password.c_str(), &key, &cert, nullptr) == 1 &&
              SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    PKCS12_free(p12);
    EVP_PKEY_free(key);
    X509_free(cert);
    if (!ok) {
      SSL_CTX_free(ctx);
      return base::Fail("client certificate " + o.p12File + ": " + utils::OpenSslErrors("TLS error"));
    }
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Every read of a test is bounded.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    SSL_CTX_free(ctx);
    return base::Fail("connect: " + e);
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set1_host(ssl, ip.c_str());  // an IP address checks the IP SAN
  std::unique_ptr<TlsTestClient> c(new TlsTestClient(ctx, ssl, fd));
  if (SSL_connect(ssl) != 1) return base::Fail("handshake: " + utils::OpenSslErrors("TLS error"));
  return c;
}

TlsTestClient::~TlsTestClient() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  ::close(fd_);
}

base::Status TlsTestClient::Write(std::string_view bytes) {
  if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
    return base::Fail("write: " + utils::OpenSslErrors("TLS error"));
  return {};
}

base::Status TlsTestClient::fill() {
  char b[20000];
  int n = SSL_read(ssl_, b, sizeof b);
  if (n <= 0) return base::Fail("read: " + utils::OpenSslErrors("TLS error"));
  buf_.append(b, static_cast<size_t>(n));
  return {};
}

bool TlsTestClient::ReadsEof() {
  buf_.clear();
  char b[20000];
  for (;;) {
    // Cleared so that an old EAGAIN can't pass for a timeout.
    errno = 0;
    int n = SSL_read(ssl_, b, sizeof b);
    if (n > 0) continue;
    // A receive timeout is not an end of stream.
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

base::Result<std::string> TlsTestClient::ReadRecord() {
  if (buf_.empty())
    if (auto st = fill(); !st) return base::Fail(st.error());
  return std::exchange(buf_, {});
}

base::Result<HttpAnswerText> TlsTestClient::ReadAnswer() {
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (auto st = fill(); !st) return base::Fail(st.error());
  HttpAnswerText a;
  a.head = buf_.substr(0, end + 4);
  buf_.erase(0, end + 4);
  size_t pos = a.head.find("\r\n");
  a.statusLine = a.head.substr(0, pos);
  // The status code follows the 9 characters of "HTTP/1.1 ".
  a.status = std::atoi(a.statusLine.c_str() + 9);
  for (pos += 2; pos < end;) {
    size_t nl = a.head.find("\r\n", pos);
    std::string line = a.head.substr(pos, nl - pos);
    size_t colon = line.find(':');
    a.headers.Add(line.substr(0, colon), line.substr(colon + 2));
    pos = nl + 2;
  }
  // Without this header the body stays empty and any bytes already read remain in buf_, as the
  // tunnel answer needs.
  if (std::string cl = a.headers.First("Content-Length"); !cl.empty()) {
    size_t len = std::stoul(cl);
    while (buf_.size() < len)
      if (auto st = fill(); !st) return base::Fail(st.error());
    a.body = buf_.substr(0, len);
    buf_.erase(0, len);
  }
  return a;
}

base::Result<std::string> TlsTestClient::ReadFrame() {
  while (buf_.size() < 8)
    if (auto st = fill(); !st) return base::Fail(st.error());
  // The length excludes the header: 0x00 0x24 means 36, so 44 bytes are taken.
  size_t len = static_cast<uint8_t>(buf_[4]) << 8 | static_cast<uint8_t>(buf_[5]);
  while (buf_.size() < 8 + len)
    if (auto st = fill(); !st) return base::Fail(st.error());
  std::string f = buf_.substr(0, 8 + len);
  buf_.erase(0, 8 + len);
  return f;
}

}  // namespace velmo::labtest
