// The client certificate file as downloaded: PKCS#12 with the empty password.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/client_cert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cc = velmo::auth::DecodeP12(std::string_view(reinterpret_cast<const char*>(data), size));
  if (cc && (!cc->Cert || !cc->Key)) __builtin_trap();
  return 0;
}
