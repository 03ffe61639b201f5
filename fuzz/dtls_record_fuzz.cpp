// A DTLS record from the gateway: what it is by its type byte, a data
// record's packet cut out in place, and the frame built back from it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "proto/payload_pool.h"
#include "vpn/dtls.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > proto::kPayloadSize) return 0;  // one datagram fills at most one record
  proto::Payload* p = proto::PoolGet();
  std::memcpy(p->data(), data, size);
  p->len = static_cast<uint32_t>(size);
  vpn::DtlsFrame kind = vpn::classifyDtlsFrame(p->bytes());
  if ((kind == vpn::DtlsFrame::Empty) != (size == 0)) __builtin_trap();
  if (kind == vpn::DtlsFrame::Data) {
    vpn::unframeDtlsData(*p);
    if (p->len != size - 1 || std::memcmp(p->data(), data + 1, p->len) != 0) __builtin_trap();
    p->Type = proto::kTypeData;
    uint8_t spare = 0;
    auto frame = vpn::frameDtlsRecord(*p, spare);
    if (frame.size() != size || std::memcmp(frame.data(), data, size) != 0) __builtin_trap();
  }
  proto::PoolPut(p);
  return 0;
}
