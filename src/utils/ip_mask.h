// Address/netmask to address/prefix length, as the gateway's split entries need.
#pragma once

#include <string>
#include <string_view>

namespace velmo::utils {

// "10.0.0.0/255.0.0.0" → "10.0.0.0/8". The address part is passed through
// unchanged and unchecked; a mask with holes or any other text gives 0, a
// decimal length is kept as written. Use ParseSplitEntry before the result
// goes anywhere near a command.
std::string IpMaskToCIDR(std::string_view ipMask);

}  // namespace velmo::utils
