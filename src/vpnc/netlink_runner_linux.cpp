/*
 * Makes address, link and route changes by talking to the kernel over rtnetlink instead of
 * starting the ip program. Run hands each command to ParseNetlinkChange; one that is not
 * recognised word for word goes to the fallback runner unchanged. A recognised one becomes a
 * NetlinkChange, is built into a single Request, and exchange sends it and waits for the
 * acknowledgement. The answer is then worded as ip would print it, so callers see the same kind of
 * output and status on either path.
 */
#include "vpnc/netlink_runner_linux.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "vpnc/command_set.h"

namespace velmo::vpnc {

namespace {

constexpr std::string_view kIp = "/sbin/ip";

// An empty string in want stands for any argument at that place, and the count must match exactly.
// A route command with a sixth word, such as a metric, therefore matches no form and goes to the
// fallback.
bool words(const Command& c, std::initializer_list<std::string_view> want) {
  if (c.args.size() != want.size()) return false;
  size_t i = 0;
  for (std::string_view w : want) {
    if (!w.empty() && c.args[i] != w) return false;
    ++i;
  }
  return true;
}

std::optional<std::string> device(const std::string& text) {
  auto n = InterfaceName::Parse(text);
  if (!n) return std::nullopt;
  return n->text();
}

// A route destination as ip takes it: no host bits set (ip refuses those
// itself, so they are left to it).
std::optional<utils::Prefix> destination(const std::string& text) {
  if (text.find('/') == std::string::npos) return std::nullopt;
  auto p = utils::ParseSplitEntry(text);
  if (!p || !(p->Network() == *p) || p->text() != text) return std::nullopt;
  return p;
}

// An IPv4 netlink request with room for its attributes.
struct Request {
  // Starts zeroed, since the builders set only the fields they need. attr does not check the room:
  // the largest request built here, a route with a destination and either a gateway or a device,
  // takes 16 + 12 + 2 * 8 = 44 bytes.
  alignas(NLMSG_ALIGNTO) std::array<uint8_t, 256> buf{};
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf.data()); }

  // Must come before any attr call: it sets the message length to header plus body, and attr
  // appends from that length.
  template <class Body>
  Body* start(uint16_t type, uint16_t flags) {
    nlmsghdr* h = hdr();
    h->nlmsg_len = NLMSG_LENGTH(sizeof(Body));
    h->nlmsg_type = type;
    h->nlmsg_flags = flags;
    return reinterpret_cast<Body*>(NLMSG_DATA(h));
  }
  void attr(uint16_t type, const void* data, size_t len) {
    nlmsghdr* h = hdr();
    auto* a = reinterpret_cast<rtattr*>(buf.data() + NLMSG_ALIGN(h->nlmsg_len));
    a->rta_type = type;
    a->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
    // Both lengths are rounded up to 4 so the next attribute starts aligned. A 4-byte address
    // makes an 8-byte attribute: a route message grows from 28 to 36.
    h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(a->rta_len);
  }
  void address(uint16_t type, utils::IPv4 ip) {
    uint32_t net = htonl(ip.value());
    attr(type, &net, sizeof net);
  }
};

// Closes the descriptor on every way out of exchange. The returned errno is read before the
// destructor runs, so close cannot change it.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// The kernel's answer to a request: its errno (0: done) and the text it
// gave with it, if any.
struct Answer {
  int error = 0;
  std::string message;
};

// The extended acknowledgement's text (NLMSGERR_ATTR_MSG), when it has one.
std::string ackMessage(const nlmsghdr* m) {
  if ((m->nlmsg_flags & NLM_F_ACK_TLVS) == 0) return {};
  const auto* e = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(m));
  size_t at = NLMSG_HDRLEN + sizeof(nlmsgerr);
  // Unless the answer is capped, the kernel echoes the whole request, of which nlmsgerr covers
  // only the header. For a 44-byte request the attributes start at 16 + 20 + 28 = 64.
  if ((m->nlmsg_flags & NLM_F_CAPPED) == 0) at += e->msg.nlmsg_len - NLMSG_HDRLEN;
  const auto* base = reinterpret_cast<const uint8_t*>(m);
  while (at + NLA_HDRLEN <= m->nlmsg_len) {
    const auto* a = reinterpret_cast<const nlattr*>(base + at);
    // A length below the header size would stop the walk from advancing, and one past the message
    // would read beyond it.
    if (a->nla_len < NLA_HDRLEN || at + a->nla_len > m->nlmsg_len) break;
    if ((a->nla_type & NLA_TYPE_MASK) == NLMSGERR_ATTR_MSG) {
      const char* text = reinterpret_cast<const char*>(a) + NLA_HDRLEN;
      // Bounded by the attribute's length, so a text without a terminating zero is still read
      // correctly.
      return std::string(text, strnlen(text, a->nla_len - NLA_HDRLEN));
    }
    at += NLA_ALIGN(a->nla_len);
  }
  return {};
}

// Sends the request and waits for the kernel's acknowledgement (or for the
// time limit, or a local failure, as an errno).
Answer exchange(Request& req, std::chrono::milliseconds limit) {
  Socket s{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (s.fd < 0) return {errno, {}};
  // Asks for the kernel's explanatory text. If the option is refused, the answer still carries the
  // errno, only without words.
  int one = 1;
  (void)::setsockopt(s.fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  nlmsghdr* h = req.hdr();
  // Each exchange opens its own socket and sends one request, so a fixed sequence number is enough
  // to recognise the answer.
  h->nlmsg_seq = 1;
  // Without NLM_F_ACK a successful change would bring no reply, and the loop below would wait
  // until the time limit.
  h->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  if (::sendto(s.fd, h, h->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return {errno, {}};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  alignas(NLMSG_ALIGNTO) std::array<uint8_t, 8192> in{};
  for (;;) {
    // Worked out anew on each pass, so interrupted calls and unrelated messages do not extend the
    // limit. Rounding up makes a remaining 0.4 ms a wait of 1 ms, not a timeout.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {ETIMEDOUT, {}};
    pollfd p{s.fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {errno, {}};
    if (r == 0) return {ETIMEDOUT, {}};
    ssize_t n = ::recv(s.fd, in.data(), in.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, {}};
    int len = static_cast<int>(n);
    for (auto* m = reinterpret_cast<nlmsghdr*>(in.data()); NLMSG_OK(m, len); m = NLMSG_NEXT(m, len)) {
      // An acknowledgement is also of type NLMSG_ERROR, with error 0, so this one type covers both
      // success and refusal.
      if (m->nlmsg_seq != 1 || m->nlmsg_type != NLMSG_ERROR) continue;
      if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {EPROTO, {}};
      // The kernel sends the errno negated: -17 becomes 17, EEXIST.
      return {-reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(m))->error, ackMessage(m)};
    }
  }
}

// What ip prints for the kernel's text: "Error: ..." on a refusal,
// "Warning: ..." beside a success, with a full stop.
std::string ackText(const Answer& a) {
  if (a.message.empty()) return {};
  return fmt::format("{}: {}{}\n", a.error != 0 ? "Error" : "Warning", a.message, a.message.ends_with('.') ? "" : ".");
}

void buildAddress(Request& req, const NetlinkChange& ch, unsigned index) {
  // NLM_F_EXCL makes an address that is already there fail with EEXIST instead of being accepted
  // silently.
  auto* ifa = req.start<ifaddrmsg>(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = static_cast<uint8_t>(ch.prefixLength);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = index;
  req.address(IFA_LOCAL, ch.address);
  req.address(IFA_ADDRESS, ch.address);
}

void buildLinkUp(Request& req, unsigned index) {
  auto* ifi = req.start<ifinfomsg>(RTM_NEWLINK, 0);
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(index);
  ifi->ifi_flags = IFF_UP;
  // The mask of flags to change: only IFF_UP is touched, and the link's other flags stay as they
  // are.
  ifi->ifi_change = IFF_UP;
}

// As ip builds them: an added route is a boot-protocol unicast in the main
// table, on the link when it names only a device; a deletion matches any
// scope, protocol and type.
void buildRoute(Request& req, const NetlinkChange& ch, unsigned index) {
  const bool add = ch.kind == NetlinkChange::Kind::AddRoute;
  // With NLM_F_EXCL an existing route is refused, not replaced. Apply depends on that failure to
  // drop the undo record, so that teardown leaves the host's own route alone.
  auto* rt = req.start<rtmsg>(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  rt->rtm_family = AF_INET;
  rt->rtm_dst_len = static_cast<uint8_t>(ch.prefixLength);
  rt->rtm_table = RT_TABLE_MAIN;
  if (add) {
    rt->rtm_protocol = RTPROT_BOOT;
    rt->rtm_type = RTN_UNICAST;
    rt->rtm_scope = ch.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  } else {
    rt->rtm_scope = RT_SCOPE_NOWHERE;
  }
  req.address(RTA_DST, ch.address);
  if (ch.gateway) req.address(RTA_GATEWAY, *ch.gateway);
  // Index 0 means that no device was named; the kernel then finds the link from the gateway.
  if (index != 0) {
    uint32_t oif = index;
    req.attr(RTA_OIF, &oif, sizeof oif);
  }
}

}  // namespace

// An empty result is not an error but means "not one of ours". Input on stdin also rules a command
// out, as a netlink request has no place for it.
std::optional<NetlinkChange> ParseNetlinkChange(const Command& c) {
  if (c.program != kIp || !c.input.empty()) return std::nullopt;
  const auto& a = c.args;
  NetlinkChange ch;
  if (words(c, {"address", "add", "", "dev", ""})) {
    auto p = utils::ParseSplitEntry(a[2]);
    auto dev = device(a[4]);
    if (!p || !dev || a[2].find('/') == std::string::npos || p->text() != a[2]) return std::nullopt;
    ch.kind = NetlinkChange::Kind::AddAddress;
    ch.address = p->address;
    ch.prefixLength = p->length;
    ch.device = *dev;
    return ch;
  }
  if (words(c, {"link", "set", "dev", "", "up"})) {
    auto dev = device(a[3]);
    if (!dev) return std::nullopt;
    ch.kind = NetlinkChange::Kind::LinkUp;
    ch.device = *dev;
    return ch;
  }
  const bool add = words(c, {"route", "add", "", "", ""});
  if (add || words(c, {"route", "del", "", "", ""})) {
    auto dst = destination(a[2]);
    if (!dst) return std::nullopt;
    ch.kind = add ? NetlinkChange::Kind::AddRoute : NetlinkChange::Kind::DeleteRoute;
    ch.address = dst->address;
    ch.prefixLength = dst->length;
    if (a[3] == "via") {
      auto gw = utils::IPv4::Parse(a[4]);
      if (!gw) return std::nullopt;
      ch.gateway = *gw;
      return ch;
    }
    // Only an added route may name a device; a deletion by device falls through to the fallback.
    if (a[3] == "dev" && add) {
      auto dev = device(a[4]);
      if (!dev) return std::nullopt;
      ch.device = *dev;
      return ch;
    }
  }
  return std::nullopt;
}

base::Status NetlinkRunner::Run(const Command& c, std::string& output) {
  output.clear();
  auto ch = ParseNetlinkChange(c);
  if (!ch) return fallback_->Run(c, output);
  unsigned index = 0;
  if (!ch->device.empty()) {
    index = ::if_nametoindex(ch->device.c_str());
    // The kernel takes an index, not a name, so a missing device is found here before anything is
    // sent, and is reported with exit status 1 where a kernel refusal gives 2.
    if (index == 0) {
      output = fmt::format("Cannot find device \"{}\"\n", ch->device);
      return base::Fail(fmt::format("exit status 1 {} {}", c.String(), output));
    }
  }
  Request req;
  switch (ch->kind) {
    case NetlinkChange::Kind::AddAddress:
      buildAddress(req, *ch, index);
      break;
    case NetlinkChange::Kind::LinkUp:
      buildLinkUp(req, index);
      break;
    case NetlinkChange::Kind::AddRoute:
    case NetlinkChange::Kind::DeleteRoute:
      buildRoute(req, *ch, index);
      break;
  }
  Answer a = exchange(req, limit_);
  // May be non-empty on success too, when the kernel sent a warning with its acknowledgement.
  output = ackText(a);
  if (a.error != 0) {
    // With no text from the kernel the errno is put into words: EEXIST gives "RTNETLINK answers:
    // File exists".
    if (output.empty()) output = fmt::format("RTNETLINK answers: {}\n", std::strerror(a.error));
    return base::Fail(fmt::format("exit status 2 {} {}", c.String(), output));
  }
  return {};
}

}  // namespace velmo::vpnc
