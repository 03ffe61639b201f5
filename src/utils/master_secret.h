// The DTLS master secret the client chooses for each tunnel request.
#pragma once

#include <array>
#include <cstdint>

#include "base/error.h"

namespace velmo::utils {

using MasterSecret = std::array<uint8_t, 48>;

// 0xFE 0xFD (the DTLS 1.2 version bytes) followed by 46 bytes from the
// system's cryptographic random source; the random source's error otherwise.
base::Result<MasterSecret> MakeMasterSecret();

}  // namespace velmo::utils
