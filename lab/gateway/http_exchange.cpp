#include "http_exchange.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include <fmt/core.h>

namespace velmo::lab {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 1024 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// End of the head (index past the empty line), or npos.
size_t headEnd(const std::string& b) {
  size_t crlf = b.find("\r\n\r\n");
  size_t lf = b.find("\n\n");
  if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
  // The earlier ending wins, so an empty line inside the body is not taken for the end of the
  // head. For "GET / HTTP/1.1\r\n\r\n" crlf is 14 and the result 18.
  if (lf == std::string::npos || (crlf != std::string::npos && crlf < lf)) return crlf + 4;
  return lf + 2;
}

}  // namespace

std::string HttpAnswer::Serialize() const {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  bool haveLength = false;
  for (const auto& [n, v] : headers) {
    if (proto::HttpHeaders::equalFold(n, "Content-Length")) haveLength = true;
    out += n + ": " + v + "\r\n";
  }
  if (contentLength && !haveLength) out += fmt::format("Content-Length: {}\r\n", body.size());
  if (headOnly) return out;
  out += "\r\n";
  out += body;
  return out;
}

HttpAnswer RawHttpAnswer(const RawAnswer& raw) {
  HttpAnswer a{raw.status, raw.reason, raw.headers, raw.body, raw.close};
  a.headOnly = raw.head;
  a.tail = raw.tail;
  if (std::any_of(raw.headers.begin(), raw.headers.end(),
                  [](const auto& h) { return proto::HttpHeaders::equalFold(h.first, "Transfer-Encoding"); }))
    a.contentLength = false;
  return a;
}

base::Result<HttpRequest> ParseRequestHead(std::string_view head) {
  HttpRequest r;
  size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    size_t nl = head.find('\n', pos);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (line.empty()) break;
    if (first) {
      first = false;
      size_t a = line.find(' ');
      // For "POST /x HTTP/1.1" a is 4 and b is 7, which gives "POST", "/x" and "HTTP/1.1".
      size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
      if (b == std::string_view::npos) return base::Fail("bad request line");
      r.method = line.substr(0, a);
      r.target = line.substr(a + 1, b - a - 1);
      r.version = line.substr(b + 1);
      if (r.version.rfind("HTTP/1.", 0) != 0) return base::Fail("bad protocol " + r.version);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return base::Fail("bad header line");
    r.headers.Add(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  if (first) return base::Fail("empty request");
  return r;
}

base::Result<std::optional<HttpRequest>> RequestReader::Next(TlsConn::Clock::time_point deadline) {
  uint8_t chunk[16 * 1024];
  size_t end;
  while ((end = headEnd(buf_)) == std::string::npos) {
    if (buf_.size() > kMaxHead) return base::Fail("request head too long");
    auto n = conn_.Read(chunk, deadline);
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      // A close is a normal end only when no byte of a further request has arrived.
      if (buf_.empty()) return std::optional<HttpRequest>();
      return base::Fail("connection closed inside a request");
    }
    buf_.append(reinterpret_cast<const char*>(chunk), *n);
  }
  // The view is good only until buf_ next grows; the parsed request keeps its own strings.
  auto req = ParseRequestHead(std::string_view(buf_).substr(0, end));
  if (!req) return base::Fail(req.error());
  size_t bodyLen = 0;
  if (std::string cl = req->headers.First("Content-Length"); !cl.empty()) {
    // from_chars takes neither a plus sign nor blanks, and p must reach the end, so "12x" fails.
    // The cap also keeps end + bodyLen from overflowing.
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), bodyLen);
    if (ec != std::errc() || p != cl.data() + cl.size() || bodyLen > kMaxBody)
      return base::Fail("bad Content-Length " + cl);
  }
  while (buf_.size() < end + bodyLen) {
    auto n = conn_.Read(chunk, deadline);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail("connection closed inside a request body");
    buf_.append(reinterpret_cast<const char*>(chunk), *n);
  }
  req->body = buf_.substr(end, bodyLen);
  req->raw = buf_.substr(0, end + bodyLen);
  // With a 100-byte head, a 20-byte body and 150 bytes buffered, 120 are removed and 30 stay.
  buf_.erase(0, end + bodyLen);
  return std::optional<HttpRequest>(std::move(*req));
}

}  // namespace velmo::lab
