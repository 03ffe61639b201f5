// The client certificate file as downloaded: PKCS#12 with the empty password.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/client_cert.h"

// The fuzzer explores the file's structure, not the key derivations' cost:
// the seeds carry iteration count 1, and a file that asks for more than this
// is refused as one past the real bound is. At the real bound one input
// could take seconds, and 2,048 iterations took a millisecond per input.
constexpr uint64_t kDerivationWork = 64;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cc = velmo::auth::DecodeP12(std::string_view(reinterpret_cast<const char*>(data), size), kDerivationWork);
  if (cc && (!cc->Cert || !cc->Key)) __builtin_trap();
  return 0;
}
