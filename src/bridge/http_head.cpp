#include "bridge/http_head.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace velmo::bridge {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

size_t leadingEmptyLines(std::string_view data) {
  size_t at = 0;
  while (data.substr(at, 2) == "\r\n") at += 2;
  return at;
}

// Calls f with each comma-separated element of every header of that name.
template <class F>
void forEachListElement(const RequestHead& h, std::string_view name, F f) {
  for (const auto& [n, v] : h.headers) {
    if (!EqualsNoCase(n, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      f(trimBlanks(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
}

}  // namespace

bool ContainsNoCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < word.size() && lower(text[i + k]) == lower(word[k])) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && ContainsNoCase(a, b); }

std::optional<std::string_view> RequestHead::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (EqualsNoCase(n, name)) return std::string_view(v);
  return std::nullopt;
}

size_t RequestHead::HeaderCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& [n, v] : headers)
    if (EqualsNoCase(n, name)) ++count;
  return count;
}

std::string_view RequestHead::Path() const { return std::string_view(target).substr(0, target.find('?')); }

std::string_view RequestHead::Query() const {
  const size_t q = target.find('?');
  return q == std::string::npos ? std::string_view{} : std::string_view(target).substr(q + 1);
}

bool RequestHead::KeepAlive() const {
  bool close = false, keep = false;
  forEachListElement(*this, "Connection", [&](std::string_view token) {
    close = close || EqualsNoCase(token, "close");
    keep = keep || EqualsNoCase(token, "keep-alive");
  });
  return !close && (minorVersion >= 1 || keep);
}

bool RequestHead::HasBody() const {
  if (HeaderCount("Transfer-Encoding") > 0) return true;
  for (const auto& [n, v] : headers)
    if (EqualsNoCase(n, "Content-Length") && v.find_first_not_of('0') != std::string::npos) return true;
  return false;
}

std::optional<size_t> RequestHeadLength(std::string_view data, size_t from) {
  const size_t end = data.find("\r\n\r\n", std::max(leadingEmptyLines(data), from));
  if (end == std::string_view::npos) return std::nullopt;
  return end + 4;
}

std::expected<RequestHead, int> ParseRequestHead(std::string_view head) {
  head.remove_prefix(leadingEmptyLines(head));
  if (!head.ends_with("\r\n\r\n")) return std::unexpected(400);
  head.remove_suffix(2);  // each line below keeps its own CRLF
  RequestHead h;
  bool first = true;
  std::optional<uint64_t> contentLength;
  while (!head.empty()) {
    const size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    // A lone CR or LF, or any other control byte but tab, ends the parse:
    // it is how requests are smuggled past a reader that splits otherwise.
    for (char c : line)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return std::unexpected(400);
    if (first) {
      first = false;
      const size_t sp1 = line.find(' ');
      const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return std::unexpected(400);
      const std::string_view method = line.substr(0, sp1);
      const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::string_view version = line.substr(sp2 + 1);
      if (!isToken(method) || target.empty() || target.find('\t') != std::string_view::npos)
        return std::unexpected(400);
      if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' || version[5] < '0' ||
          version[5] > '9' || version[7] < '0' || version[7] > '9')
        return std::unexpected(400);
      if (version[5] != '1') return std::unexpected(505);
      h.method = method;
      h.target = target;
      h.minorVersion = version[7] - '0';
      continue;
    }
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return std::unexpected(400);  // folding
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return std::unexpected(400);
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    if (EqualsNoCase(name, "Content-Length")) {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return std::unexpected(400);
      if (contentLength && *contentLength != n) return std::unexpected(400);
      contentLength = n;
    }
    h.headers.emplace_back(name, value);
  }
  if (first) return std::unexpected(400);
  return h;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 426:
      return "Upgrade Required";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

}  // namespace velmo::bridge
