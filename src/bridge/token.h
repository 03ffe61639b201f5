// The bridge token: random per launch, compared in constant time.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::bridge {

// 32 bytes from the system's cryptographic random source, as 64 lower-case
// hex digits. Fails rather than fall back to a weaker source.
base::Result<std::string> NewBridgeToken();

// True when given equals expected. The time taken depends only on the
// lengths, so a page cannot learn the token a byte at a time.
bool TokenEquals(std::string_view expected, std::string_view given);

}  // namespace velmo::bridge
