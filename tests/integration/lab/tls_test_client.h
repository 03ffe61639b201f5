// A bare TLS client for the gateway's own tests: writes hand-made bytes and
// reads answers and CSTP frames back, one TLS record per read, so a test sees
// how the gateway cut its records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "base/error.h"
#include "proto/http_headers.h"

namespace velmo::labtest {

struct HttpAnswerText {
  std::string statusLine;  // "HTTP/1.1 200 CONNECTED"
  int status = 0;
  proto::HttpHeaders headers;
  std::string head;  // status line to the empty line, as received
  std::string body;
};

class TlsTestClient {
 public:
  struct Options {
    std::string caFile;
    std::string p12File;  // empty: no client certificate
    std::string p12Password;
  };
  static base::Result<std::unique_ptr<TlsTestClient>> Dial(const std::string& ip, uint16_t port, const Options& o);
  ~TlsTestClient();

  base::Status Write(std::string_view bytes);
  // Status line and headers; the body by Content-Length (none without one).
  base::Result<HttpAnswerText> ReadAnswer();
  // The plaintext of the next TLS record (or what remains buffered).
  base::Result<std::string> ReadRecord();
  // One whole CSTP frame, header included, however the records cut it.
  base::Result<std::string> ReadFrame();
  // Discards what arrives until the stream ends; false when a read timed
  // out instead.
  bool ReadsEof();

 private:
  TlsTestClient(SSL_CTX* c, SSL* s, int fd) : ctx_(c), ssl_(s), fd_(fd) {}
  base::Status fill();
  SSL_CTX* ctx_;
  SSL* ssl_;
  int fd_;
  std::string buf_;
};

}  // namespace velmo::labtest
