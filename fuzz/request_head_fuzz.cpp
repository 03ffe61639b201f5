// The request heads the bridge and the file server read from any local
// program (before any token is checked).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto len = velmo::bridge::RequestHeadLength(text);
  if (!len) return 0;
  if (*len > text.size() || text.substr(0, *len).find("\r\n\r\n") == std::string_view::npos) __builtin_trap();
  auto head = velmo::bridge::ParseRequestHead(text.substr(0, *len));
  if (!head) {
    if (head.error() != 400 && head.error() != 505) __builtin_trap();
    return 0;
  }
  // Nothing that could split a line survives into a parsed field.
  auto clean = [](std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; };
  if (head->method.empty() || head->target.empty() || !clean(head->method) || !clean(head->target)) __builtin_trap();
  for (const auto& [name, value] : head->headers)
    if (name.empty() || !clean(name) || !clean(value)) __builtin_trap();
  (void)head->KeepAlive();
  (void)head->HasBody();
  if (head->Path().size() + head->Query().size() > head->target.size()) __builtin_trap();
  return 0;
}
