/*
 * Turns a raw request path into a path relative to the served folder, and picks a content type
 * from a file name. Escapes are decoded once, over the whole text, before it is split on slashes,
 * so the segment checks see what each escape stood for. The two functions share no state.
 */
#include "bridge/request_path.h"

#include <array>
#include <utility>

#include "utils/hex.h"

namespace velmo::bridge {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::expected<std::string, int> DecodeRequestPath(std::string_view raw) {
  if (raw.empty() || raw.front() != '/') return std::unexpected(400);
  std::string decoded;
  decoded.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      decoded.push_back(raw[i]);
      continue;
    }
    // Two digits must follow the percent sign. In "/a%4", i is 2 and the size is 4, so 2 + 2 >= 4
    // refuses it before raw[i + 2] reads past the end.
    if (i + 2 >= raw.size()) return std::unexpected(400);
    int hi = utils::HexDigit(raw[i + 1]), lo = utils::HexDigit(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::unexpected(400);
    decoded.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Backslash is a separator elsewhere; refuse it rather than serve odd names.
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return std::unexpected(404);
  std::string rel;
  std::string_view rest(decoded);
  // Rebuilds the path segment by segment, so "/a//./b/" gives "a/b". An escaped slash separates
  // too, as it is already decoded here.
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    // Refused rather than resolved, even where the result would stay inside the folder, as in
    // "/a/../b".
    if (seg == "..") return std::unexpected(404);
    if (!rel.empty()) rel.push_back('/');
    rel.append(seg);
  }
  return rel;
}

std::string_view ContentType(std::string_view fileName) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
  }};
  size_t slash = fileName.rfind('/');
  // Only the last segment counts: "v1.2/readme" has no extension, while "app.min.JS" is looked up
  // as ".js".
  std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext;
  for (char c : base.substr(dot)) ext.push_back(lower(c));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

}  // namespace velmo::bridge
