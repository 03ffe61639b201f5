#include "tun/utun_name.h"

namespace velmo::tun {

base::Result<int> ParseUtunName(std::string_view name) {
  constexpr std::string_view kPrefix = "utun";
  if (name == kPrefix) return -1;
  if (!name.starts_with(kPrefix)) return base::Fail(kBadNameError);
  std::string_view digits = name.substr(kPrefix.size());
  // Interface names hold at most 15 characters, so 11 digits after "utun";
  // the unit must also fit the kernel's 32-bit unit field after adding one.
  if (digits.empty() || digits.size() > 9) return base::Fail(kBadNameError);
  int unit = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return base::Fail(kBadNameError);
    unit = unit * 10 + (c - '0');
  }
  return unit;
}

}  // namespace velmo::tun
