// HTTP/1.1 on the gateway's side of a TLS connection: requests read whole and
// kept byte for byte for the record, answers serialised exactly as the
// scenario asks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "proto/http_headers.h"
#include "scenario.h"
#include "tls_conn.h"

namespace velmo::lab {

struct HttpRequest {
  std::string method;
  std::string target;
  std::string version;
  proto::HttpHeaders headers;
  std::string body;
  std::string raw;  // head and body as received
};

struct HttpAnswer {
  int status = 200;
  std::string reason = "OK";
  HeaderList headers;
  std::string body;
  bool close = false;
  bool contentLength = true;  // false for the tunnel answer: no length, no body
  bool headOnly = false;      // the head without its empty line (a tail goes on with it)
  std::optional<AnswerTail> tail;

  std::string Serialize() const;
};

// A scenario's raw answer as it goes on the wire; a body framed by its own
// chunks gets no length beside them.
HttpAnswer RawHttpAnswer(const RawAnswer& raw);

// Parses a request head (up to and including the empty line). Pure.
base::Result<HttpRequest> ParseRequestHead(std::string_view head);

class RequestReader {
 public:
  explicit RequestReader(TlsConn& c) : conn_(c) {}
  // The next request; nullopt when the client closed the connection between
  // requests.
  base::Result<std::optional<HttpRequest>> Next(TlsConn::Clock::time_point deadline);
  // Bytes that arrived behind the last request (the first CSTP frames).
  std::string TakeRest() { return std::move(buf_); }

 private:
  TlsConn& conn_;
  std::string buf_;
};

}  // namespace velmo::lab
