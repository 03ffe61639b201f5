// The "config-auth" documents of the login answers and of the tunnel
// answer's X-CSTP-Post-Auth-XML header.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/dtd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmo::proto::DTD dtd;
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  if (velmo::proto::ParseDTD(xml, dtd) && dtd.XMLName != "config-auth") __builtin_trap();
  return 0;
}
