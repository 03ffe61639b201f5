/*
 * Digs a DNS message out of an IPv4 packet and turns it into plain questions and answers. The
 * packet decoder peels off the IP and UDP headers, checking each length before using it, and
 * passes the payload to the message decoder, which can also be called directly. Any failed check
 * gives nothing instead of a partial result.
 */
#include "utils/dns_answer.h"

#include <arpa/nameser.h>
#include <resolv.h>

#include <algorithm>

#include "utils/ipv4.h"

namespace velmo::utils {

namespace {
constexpr uint16_t kDnsPort = 53;
constexpr size_t kUdpHeader = 8;
}  // namespace

std::optional<DnsMessage> DecodeDnsMessage(std::span<const uint8_t> message) {
  // The upper limit is the largest size a 16-bit length field can express.
  if (message.size() < NS_HFIXEDSZ || message.size() > 0xFFFF) return std::nullopt;
  ns_msg handle;
  if (ns_initparse(message.data(), int(message.size()), &handle) != 0) return std::nullopt;
  DnsMessage out;
  out.answerCount = ns_msg_count(handle, ns_s_an);
  int questions = ns_msg_count(handle, ns_s_qd);
  for (int i = 0; i < questions; ++i) {
    ns_rr rr;
    if (ns_parserr(&handle, ns_s_qd, i, &rr) != 0) return std::nullopt;
    out.questions.emplace_back(ns_rr_name(rr));
    // The root name prints as "."; as a joined list of labels it is empty.
    if (out.questions.back() == ".") out.questions.back().clear();
  }
  for (int i = 0; i < int(out.answerCount); ++i) {
    ns_rr rr;
    // One record that cannot be parsed discards the whole message, including the answers read so
    // far.
    if (ns_parserr(&handle, ns_s_an, i, &rr) != 0) return std::nullopt;
    DnsRecord rec;
    rec.type = ns_rr_type(rr);
    // An A record with another data length is still listed, with its address left empty, so the
    // answers keep their positions.
    if (rec.type == kDnsTypeA && ns_rr_rdlen(rr) == 4) rec.address = DottedFromBytes(ns_rr_rdata(rr));
    out.answers.push_back(std::move(rec));
  }
  return out;
}

std::optional<DnsMessage> DecodeDnsPacket(std::span<const uint8_t> p) {
  if (p.size() < size_t(kIPv4MinHeader) || IPVersion(p) != 4) return std::nullopt;
  size_t header = size_t(IPv4HeaderLength(p));
  size_t total = IPv4TotalLength(p);
  // These checks keep the subtraction below from wrapping: both total and p.size() are at least
  // header afterwards.
  if (header < size_t(kIPv4MinHeader) || total < header || p.size() < header) return std::nullopt;
  if (IPv4Protocol(p) != kProtoUDP || IPv4IsLaterFragment(p) || IPv4MoreFragments(p)) return std::nullopt;
  // A buffer longer than the packet carries padding; a shorter one is cut.
  auto datagram = p.subspan(header, std::min(total, p.size()) - header);
  if (datagram.size() < kUdpHeader) return std::nullopt;
  uint16_t sport = uint16_t(datagram[0] << 8 | datagram[1]);
  uint16_t dport = uint16_t(datagram[2] << 8 | datagram[3]);
  if (sport != kDnsPort && dport != kDnsPort) return std::nullopt;
  size_t udpLength = size_t(datagram[4] << 8 | datagram[5]);
  // The length field counts its own 8-byte header, so smaller values are refused before 8 is
  // subtracted. A length of 40 leaves 32 bytes of payload, or fewer if the packet was cut.
  if (udpLength < kUdpHeader) return std::nullopt;
  auto payload = datagram.subspan(kUdpHeader, std::min(udpLength, datagram.size()) - kUdpHeader);
  return DecodeDnsMessage(payload);
}

}  // namespace velmo::utils
