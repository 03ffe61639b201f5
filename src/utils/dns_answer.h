// Finds a DNS message in an IPv4 packet and reads what dynamic split
// tunnelling needs from it: the answer count, the question names and each
// answer record's type and IPv4 address.
//
// The DNS message itself is read by the C library's resolver parser
// (libresolv), which checks every name and record against the message's end;
// the IPv4 and UDP layers in front of it are ours.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmo::utils {

struct DnsRecord {
  uint16_t type = 0;
  std::string address;  // dotted, for an A record with 4 bytes of data; else empty
};

struct DnsMessage {
  uint16_t answerCount = 0;            // as the header announces it
  std::vector<std::string> questions;  // labels joined by dots, no final dot, case as sent
  std::vector<DnsRecord> answers;      // in message order
};

inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypeCNAME = 5;
inline constexpr uint16_t kDnsTypeAAAA = 28;

// The DNS message of a UDP datagram from or to port 53 inside an IPv4
// packet. Nothing when the packet is not such a datagram (other version or
// protocol, a later fragment, short headers) or when the message does not
// parse to its end.
std::optional<DnsMessage> DecodeDnsPacket(std::span<const uint8_t> packet);

// The same for a bare DNS message (the UDP payload).
std::optional<DnsMessage> DecodeDnsMessage(std::span<const uint8_t> message);

}  // namespace velmo::utils
