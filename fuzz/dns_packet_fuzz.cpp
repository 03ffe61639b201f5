// The packet readers that see gateway traffic: ResolvePacket on every packet
// while dynamic split tunnelling is on, the DNS decoder on answers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "utils/dns_answer.h"
#include "utils/resolve_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> p(data, size);
  if (auto a = velmo::utils::ResolvePacket(p)) {
    // The ports lie inside the packet.
    size_t h = size_t(data[0] & 0x0F) * 4;
    if (h + 4 > size) __builtin_trap();
  }
  (void)velmo::utils::PacketSourcePort(p);
  if (auto m = velmo::utils::DecodeDnsPacket(p)) {
    for (const auto& r : m->answers) {
      if (!r.address.empty() && r.type != velmo::utils::kDnsTypeA) __builtin_trap();
    }
  }
  (void)velmo::utils::DecodeDnsMessage(p);
  return 0;
}
