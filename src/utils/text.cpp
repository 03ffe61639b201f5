/*
 * Plain text helpers working on bytes, with no locale involved.
 */
#include "utils/text.h"

#include <algorithm>

namespace velmo::utils {

// With markers "<" and ">", "a<x>b<y" becomes "ab<y": the first stretch goes, the unclosed one
// stays.
std::string RemoveBetween(std::string_view input, std::string_view start, std::string_view end) {
  std::string out;
  out.reserve(input.size());
  size_t pos = 0;
  while (pos <= input.size()) {
    size_t s = input.find(start, pos);
    if (s == std::string_view::npos) break;
    // Searched from behind the start marker, so both markers may be the same text: "a|b|c" with
    // "|" gives "ac".
    size_t e = input.find(end, s + start.size());
    if (e == std::string_view::npos) break;
    size_t stop = e + end.size();
    out.append(input.substr(pos, s - pos));
    if (stop == s) {  // both markers empty: nothing to remove here, step on
      if (s < input.size()) out.push_back(input[s]);
      stop = s + 1;
    }
    pos = stop;
  }
  // pos can be one past the end after the empty-marker step, where substr would throw.
  if (pos < input.size()) out.append(input.substr(pos));
  return out;
}

std::string FirstUpper(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

bool InArray(std::string_view s, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace velmo::utils
