/*
 * Renders HTTP/1.1 requests to bytes and takes the answers apart. WriteRequest checks the target,
 * Host and header fields before it builds the text, so a refused request yields no partial output.
 * An answer is read in two steps over the same BufReader: ReadResponseHead comes first, because
 * ReadResponseBody chooses how the body is delimited from the status code and headers found there.
 * Bytes past the part being read stay in the BufReader for the next reader. FindSetCookie works on
 * the finished header table alone.
 */
#include "proto/http.h"

#include <charconv>

#include <fmt/core.h>

namespace velmo::proto {

namespace {

// Checked before each read with n counted from 0, so 512 lines plus the closing empty one pass.
// Continuation lines count too, and chunked trailers have the same bound.
constexpr size_t kMaxHeaderLines = 512;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and count as
// a control character.
bool isCtl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n)
    if (isCtl(c) || c == ' ' || c == ':') return false;
  return true;
}

// Field values may hold tabs and visible text, never a line end or NUL.
bool validValue(std::string_view v) {
  for (char c : v)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool sameText(std::string_view a, std::string_view b) { return HttpHeaders::equalFold(a, b); }

}  // namespace

base::Result<std::string> WriteRequest(const HttpRequest& r) {
  std::string target = r.Target.empty() ? "/" : r.Target;
  if (target.front() != '/') return base::Fail(fmt::format("invalid request target {:?}", target));
  for (char c : target)
    if (isCtl(c) || c == ' ') return base::Fail("invalid control character in URL");
  // A Host with a line end could start a header of its own, so it is refused before anything is
  // rendered.
  if (!validValue(r.Host) || r.Host.find(' ') != std::string::npos) return base::Fail("invalid Host header");
  for (const auto& [k, v] : r.Header)
    if (!validName(k) || !validValue(v)) return base::Fail(fmt::format("invalid header field {:?}", k));

  std::string out;
  out.reserve(256 + r.Body.size());
  fmt::format_to(std::back_inserter(out), "{} {} HTTP/1.1\r\nHost: {}\r\n", r.Method, target, r.Host);
  if (auto ua = r.Header.find("User-Agent"); ua != r.Header.end())
    fmt::format_to(std::back_inserter(out), "User-Agent: {}\r\n", ua->second);
  // A POST without a body still announces "Content-Length: 0", so the peer need not guess whether
  // one follows.
  if (!r.Body.empty() || r.Method == "POST")
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", r.Body.size());
  for (const auto& [k, v] : r.Header) {
    // These were written above or are computed here; a caller's own Content-Length could disagree
    // with the body. User-Agent is compared exactly because the lookup above was exact: another
    // spelling was not written there and goes out here.
    if (k == "User-Agent" || sameText(k, "Host") || sameText(k, "Content-Length")) continue;
    fmt::format_to(std::back_inserter(out), "{}: {}\r\n", k, v);
  }
  out += "\r\n";
  out += r.Body;
  return out;
}

base::Result<HttpResponse> ReadResponseHead(BufReader& r) {
  auto line = r.ReadLine();
  if (!line) return base::Fail(line.error());
  HttpResponse resp;
  std::string_view sl = *line;
  auto sp = sl.find(' ');
  if (sp == std::string_view::npos || !sl.starts_with("HTTP/"))
    return base::Fail(fmt::format("malformed HTTP response {:?}", *line));
  resp.Proto = sl.substr(0, sp);
  // For "HTTP/1.1 200 CONNECTED" this leaves "200 CONNECTED", kept whole as Status, while code
  // becomes "200". Without a reason phrase find gives npos and code is all of rest.
  std::string_view rest = sl.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  resp.Status = rest;
  std::string_view code = rest.substr(0, rest.find(' '));
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), resp.StatusCode);
  // Three digits: from_chars alone would also take "-04".
  if (code.size() != 3 || code.front() < '0' || code.front() > '9' || ec != std::errc() ||
      p != code.data() + code.size())
    return base::Fail(fmt::format("malformed HTTP status code {:?}", code));

  // The latest header is held back until the next one starts or the head ends, since a
  // continuation line may still extend it.
  std::string name, value;
  bool have = false;
  for (size_t n = 0;; ++n) {
    if (n > kMaxHeaderLines) return base::Fail("too many header lines");
    auto l = r.ReadLine();
    if (!l) return base::Fail(l.error());
    std::string_view hl = *l;
    if (hl.empty()) break;
    // A value "a" followed by the line "  b" becomes "a b". With no header pending, such a line is
    // parsed as an ordinary one.
    if ((hl.front() == ' ' || hl.front() == '\t') && have) {
      value += ' ';
      value += trim(hl);
      continue;
    }
    auto colon = hl.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return base::Fail(fmt::format("malformed MIME header line: {}", hl));
    if (have) resp.Header.Add(std::move(name), std::move(value));
    name = trim(hl.substr(0, colon));
    value = trim(hl.substr(colon + 1));
    have = true;
  }
  // The last header has no successor to push it into the table.
  if (have) resp.Header.Add(std::move(name), std::move(value));
  return resp;
}

namespace {

// The room left is compared, not the sum: a length near 2^64 from the
// gateway would wrap out.size() + n past the limit.
bool fits(const std::string& out, size_t n, size_t max) { return out.size() <= max && n <= max - out.size(); }

base::Status readN(BufReader& r, std::string& out, size_t n, size_t max) {
  if (!fits(out, n, max)) return base::Fail(std::string(kBodyTooLarge));
  size_t at = out.size();
  out.resize(at + n);
  auto st = r.ReadFull(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + at, n));
  // The zero bytes added by resize are dropped again on failure. The plain end-of-stream text is
  // replaced, so a body cut short cannot be taken for a regular end.
  if (!st) {
    out.resize(at);
    return base::Fail(st.error().text() == kEOF ? base::Error("unexpected EOF") : st.error());
  }
  return {};
}

base::Status readChunked(BufReader& r, std::string& out, size_t max) {
  for (;;) {
    auto line = r.ReadLine(4096);
    if (!line) return base::Fail(line.error());
    std::string_view sz = *line;
    // Chunk extensions after ";" are ignored: "1a;x=y" gives "1a", which is 26 bytes.
    sz = trim(sz.substr(0, sz.find(';')));
    size_t n = 0;
    auto [p, ec] = std::from_chars(sz.data(), sz.data() + sz.size(), n, 16);
    if (sz.empty() || ec != std::errc() || p != sz.data() + sz.size())
      return base::Fail("http: malformed chunk length");
    // A chunk of size zero ends the data; only trailers follow.
    if (n == 0) break;
    if (auto st = readN(r, out, n, max); !st) return st;
    // The line end after the chunk data is not part of its size. Reading it here keeps the next
    // ReadLine at a size line, and anything else shows that size and data disagree.
    auto crlf = r.ReadLine(2);
    if (!crlf) return base::Fail(crlf.error());
    if (!crlf->empty()) return base::Fail("http: malformed chunk end");
  }
  // Trailer lines up to the empty line.
  for (size_t n = 0;; ++n) {
    if (n > kMaxHeaderLines) return base::Fail("too many trailer lines");
    auto l = r.ReadLine();
    if (!l) return base::Fail(l.error());
    if (l->empty()) return {};
  }
}

}  // namespace

base::Status ReadResponseBody(BufReader& r, HttpResponse& resp, std::string_view method, size_t maxBody) {
  resp.Body.clear();
  int c = resp.StatusCode;
  // These answers carry no body whatever their headers say; waiting for one could block on an open
  // connection.
  if ((c >= 100 && c < 200) || c == 204 || c == 304 || method == "HEAD") return {};
  // Chunked is looked for before Content-Length and wins when both are present.
  for (const auto& te : resp.Header.All("Transfer-Encoding"))
    if (sameText(trim(te), "chunked")) return readChunked(r, resp.Body, maxBody);
  if (resp.Header.Has("Content-Length")) {
    std::string cl = resp.Header.First("Content-Length");
    size_t n = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (cl.empty() || ec != std::errc() || p != cl.data() + cl.size())
      return base::Fail(fmt::format("bad Content-Length {:?}", cl));
    return readN(r, resp.Body, n, maxBody);
  }
  // No length: the body runs to the end of the stream.
  uint8_t buf[4096];
  for (;;) {
    auto n = r.Read(buf);
    // Here the end of the stream is the normal finish; any other error fails the read.
    if (!n) return n.error().text() == kEOF ? base::Status{} : base::Fail(n.error());
    if (!fits(resp.Body, *n, maxBody)) return base::Fail(std::string(kBodyTooLarge));
    resp.Body.append(reinterpret_cast<const char*>(buf), *n);
  }
}

std::string FindSetCookie(const HttpHeaders& h, std::string_view name) {
  for (const auto& line : h.All("Set-Cookie")) {
    std::string_view pair = std::string_view(line).substr(0, line.find(';'));
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the first "=" separates, so "sid=a=b; Path=/" gives "a=b" for sid. Names are compared
    // with case, and a cookie with an empty value looks the same as a missing one.
    if (trim(pair.substr(0, eq)) == name) return std::string(trim(pair.substr(eq + 1)));
  }
  return {};
}

}  // namespace velmo::proto
