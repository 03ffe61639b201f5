// The gateway's HTTP answers: status line, headers (folded lines, the line
// and count limits), then the body by chunked coding, Content-Length or the
// end of the stream, within the body limit; and the cookie lookup.
#include <cstddef>
#include <cstdint>
#include <span>

#include "byte_stream.h"
#include "proto/buf_reader.h"
#include "proto/http.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteStream s(std::span(data, size), fuzz::StepFor(size));
  // A small buffer as well: lines and bodies then cross many refills.
  proto::BufReader r(&s, size % 2 == 0 ? 4096 : 64);
  auto resp = proto::ReadResponseHead(r);
  if (!resp) return 0;
  if (resp->StatusCode < 0 || resp->StatusCode > 999) __builtin_trap();
  (void)proto::FindSetCookie(resp->Header, "webvpn");
  if (auto st = proto::ReadResponseBody(r, *resp, size % 5 == 0 ? "HEAD" : "POST"); st) {
    // Everything the body holds came from the input.
    if (resp->Body.size() > size || resp->Body.size() > proto::kMaxBody) __builtin_trap();
  }
  return 0;
}
