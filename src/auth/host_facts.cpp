/*
 * Picks the VERSION_ID value out of os-release text and cuts a string at its first blank.
 */
#include "auth/host_facts.h"

namespace velmo::auth {

std::string OsReleaseVersion(std::string_view text) {
  constexpr std::string_view key = "VERSION_ID=";
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.starts_with(key)) continue;
    std::string_view v = line.substr(key.size());
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.remove_suffix(1);
    // Quotes go only as a matching pair: "12" in quotes gives 12. The size check keeps a lone
    // quote from counting as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return {};
}

std::string FirstPiece(std::string_view s) { return std::string(s.substr(0, s.find(' '))); }

}  // namespace velmo::auth
