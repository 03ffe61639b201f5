// The CSTP byte stream from the gateway, cut into reads of varying sizes
// (taken from the input itself) and reassembled into frames.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "proto/payload_pool.h"
#include "vpn/cstp.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  // One read size per input, from its last byte: 1..256 bytes, or as much as fits.
  const size_t step = size == 0 || data[size - 1] == 0 ? SIZE_MAX : data[size - 1];
  vpn::CstpDeframer d;
  size_t fed = 0, framed = 0;
  while (!in.empty()) {
    auto space = d.Space();
    if (space.empty()) __builtin_trap();  // Next() below always empties a full frame
    size_t n = std::min({space.size(), step, in.size()});
    std::memcpy(space.data(), in.data(), n);
    d.Commit(n);
    in = in.subspan(n);
    fed += n;
    for (;;) {
      auto f = d.Next();
      if (!f) return 0;  // a length the buffer cannot hold ends the stream
      if (*f == nullptr) break;
      proto::Payload* p = *f;
      // The view is the frame's payload, its header in the 8 bytes in front.
      size_t announced = size_t{p->data()[-4]} << 8 | p->data()[-3];
      if (p->len != announced || p->Type != p->data()[-2] || p->capacity() < p->len) __builtin_trap();
      framed += vpn::kCstpHeaderLen + p->len;
      proto::PoolPut(p);
    }
    if (framed + d.Pending() != fed) __builtin_trap();
  }
  return 0;
}
