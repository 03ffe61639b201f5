/*
 * Walks a buffer of netlink messages, and the attributes inside each matching RTM_NEWLINK,
 * checking every length against the bytes left before relying on it.
 */
#include "tun/link_message_linux.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>

namespace velmo::tun {

std::vector<LinkState> ParseLinkMessages(std::span<const uint8_t> buf, int index) {
  std::vector<LinkState> out;
  size_t pos = 0;
  while (buf.size() - pos >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, buf.data() + pos, sizeof h);
    // A length of 0 would leave pos in place forever; stopping here keeps the states already
    // found.
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > buf.size() - pos) break;
    size_t body = pos + NLMSG_HDRLEN;
    size_t end = pos + h.nlmsg_len;
    if (h.nlmsg_type == RTM_NEWLINK && end >= body + sizeof(ifinfomsg)) {
      ifinfomsg ifi;
      std::memcpy(&ifi, buf.data() + body, sizeof ifi);
      if (ifi.ifi_index == index) {
        LinkState st;
        st.up = (ifi.ifi_flags & IFF_UP) != 0;
        size_t a = body + NLMSG_ALIGN(sizeof(ifinfomsg));
        // Alignment can carry a past end, so this test adds rather than subtracts.
        while (a + sizeof(rtattr) <= end) {
          rtattr attr;
          std::memcpy(&attr, buf.data() + a, sizeof attr);
          if (attr.rta_len < sizeof attr || attr.rta_len > end - a) break;
          if (attr.rta_type == IFLA_MTU && attr.rta_len >= RTA_LENGTH(sizeof(uint32_t))) {
            uint32_t mtu;
            std::memcpy(&mtu, buf.data() + a + RTA_LENGTH(0), sizeof mtu);
            st.mtu = int(mtu);
          }
          a += RTA_ALIGN(attr.rta_len);
        }
        out.push_back(st);
      }
    }
    size_t next = NLMSG_ALIGN(h.nlmsg_len);
    // The last message may lack padding, say 45 bytes where 48 are needed; its state is already
    // stored.
    if (next > buf.size() - pos) break;
    pos += next;
  }
  return out;
}

}  // namespace velmo::tun
