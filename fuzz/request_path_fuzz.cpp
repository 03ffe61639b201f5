// The file server's request paths, as the page's browser (or anything else
// on the machine) sends them, into names under the served folder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/request_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto rel = velmo::bridge::DecodeRequestPath(raw);
  if (!rel) {
    if (rel.error() != 400 && rel.error() != 404) __builtin_trap();
    return 0;
  }
  // Never out of the folder: relative, no "." or ".." segment, no empty
  // segment, no NUL or backslash.
  std::string_view p = *rel;
  if (p.starts_with('/') || p.ends_with('/') || p.find('\0') != p.npos || p.find('\\') != p.npos) __builtin_trap();
  while (!p.empty()) {
    std::string_view seg = p.substr(0, p.find('/'));
    if (seg.empty() || seg == "." || seg == "..") __builtin_trap();
    p.remove_prefix(seg.size() == p.size() ? seg.size() : seg.size() + 1);
  }
  (void)velmo::bridge::ContentType(*rel);
  return 0;
}
