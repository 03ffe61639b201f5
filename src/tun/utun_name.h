// Which unit a utun name asks for.
#pragma once

#include <string_view>

#include "base/error.h"

namespace velmo::tun {

inline constexpr const char* kBadNameError = "Interface name must be utun[0-9]*";

// "utun" → -1 (any free unit); "utun7" → 7. Anything else, including signs,
// blanks, trailing text and numbers too large for a unit, is refused with
// kBadNameError.
base::Result<int> ParseUtunName(std::string_view name);

}  // namespace velmo::tun
