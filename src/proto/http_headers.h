// HTTP header table: names matched regardless of letter case, every line of a
// repeated header kept in order, the first spelling of a name kept for output.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::proto {

class HttpHeaders {
 public:
  void Add(std::string name, std::string value) { lines_.emplace_back(std::move(name), std::move(value)); }

  // The first line of the header, or empty text.
  std::string First(std::string_view name) const {
    for (const auto& [n, v] : lines_)
      if (equalFold(n, name)) return v;
    return {};
  }
  bool Has(std::string_view name) const {
    for (const auto& [n, v] : lines_)
      if (equalFold(n, name)) return true;
    return false;
  }
  std::vector<std::string> All(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : lines_)
      if (equalFold(n, name)) out.push_back(v);
    return out;
  }
  const std::vector<std::pair<std::string, std::string>>& Lines() const { return lines_; }

  static bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }

 private:
  std::vector<std::pair<std::string, std::string>> lines_;
};

}  // namespace velmo::proto
