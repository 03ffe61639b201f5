// HTTP/1.1 on an already open connection: the request bytes the gateway
// expects and the answer read back through the connection's BufReader.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "proto/buf_reader.h"
#include "proto/http_headers.h"

namespace velmo::proto {

// Streams end with an error of this text (the end of the peer's data).
inline constexpr std::string_view kEOF = "EOF";

// Header table of an outgoing request. Keys go on the wire exactly as stored;
// the map's order (name byte by byte) is the order they are written in.
using RequestHeaders = std::map<std::string, std::string>;

struct HttpRequest {
  std::string Method;
  std::string Host;    // the Host header, e.g. "vpn.example.com:443"
  std::string Target;  // path and query; empty means "/"
  RequestHeaders Header;
  std::string Body;
};

// The request's bytes: the request line; "Host", "User-Agent" (when set),
// "Content-Length" (when there is a body or the method is POST); every other
// header in the table's order; an empty line; the body. Fails, writing
// nothing, on a target that does not start with "/" or holds a blank or a
// control character, and on a header name or value that could end the line.
base::Result<std::string> WriteRequest(const HttpRequest& r);

struct HttpResponse {
  std::string Proto;   // "HTTP/1.1"
  int StatusCode = 0;  // 200
  std::string Status;  // code and reason phrase: "200 OK", "200 CONNECTED"
  HttpHeaders Header;
  std::string Body;
};

// Reads the status line and the headers. Values are trimmed; a line that
// begins with a blank continues the previous value.
base::Result<HttpResponse> ReadResponseHead(BufReader& r);

// Reads the body the head announces into resp.Body: chunked, Content-Length
// bytes, nothing for 1xx/204/304 or a HEAD request, otherwise up to the end of
// the stream. Bodies above kMaxBody fail: login answers are a few kilobytes.
// A body is refused as soon as it is known to exceed maxBody, announced or
// as it arrives; resp.Body then never grows past it, so a caller that has
// reserved maxBody sees no reallocation.
inline constexpr size_t kMaxBody = 16 * 1024 * 1024;
inline constexpr std::string_view kBodyTooLarge = "http: response body too large";
base::Status ReadResponseBody(BufReader& r, HttpResponse& resp, std::string_view method, size_t maxBody = kMaxBody);

// The value of the first Set-Cookie cookie named exactly name, taken verbatim
// up to its first ";" (surrounding blanks trimmed); empty when there is none.
std::string FindSetCookie(const HttpHeaders& h, std::string_view name);

}  // namespace velmo::proto
