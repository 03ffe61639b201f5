/*
 * Rewrites the part after the slash as a prefix length and leaves the address text alone. Text
 * without a slash counts as having an empty mask and ends in "/0".
 */
#include "utils/ip_mask.h"

#include "utils/ipv4.h"

namespace velmo::utils {

std::string IpMaskToCIDR(std::string_view ipMask) {
  size_t slash = ipMask.find('/');
  std::string_view address = ipMask.substr(0, slash);
  std::string_view mask = slash == std::string_view::npos ? std::string_view{} : ipMask.substr(slash + 1);
  std::string length = "0";
  // A bare number such as "24" does not parse as a dotted address, so it reaches the decimal
  // branch.
  if (auto dotted = IPv4::Parse(mask)) {
    if (auto len = MaskLength(*dotted)) length = std::to_string(*len);
  } else if (!mask.empty() && mask.find_first_not_of("0123456789") == std::string_view::npos) {
    // Leading zeros are dropped: "024" gives "24" and "000" gives "0".
    size_t first = mask.find_first_not_of('0');
    length = first == std::string_view::npos ? "0" : std::string(mask.substr(first));
  }
  return std::string(address) + "/" + length;
}

}  // namespace velmo::utils
