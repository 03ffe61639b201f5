/*
 * Hand-built IPv4 and IPv6 headers go through FlowLanes::Lane, and the tests compare the queue
 * indexes that come back. A FlowLanes object remembers earlier calls, so the order of packets
 * within a test matters and each test starts with its own. The last test stands apart: it turns
 * the text of an environment setting into a queue count.
 */
#include "tun/flow_lanes.h"

#include "base/config.h"
#include "base/env_settings.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velmo::tun::FlowLanes;

// An IPv4 packet of proto from 198.18.100.10:sport to 198.19.0.10:dport
// (fragment bits as given), headers only.
std::vector<uint8_t> v4(uint8_t proto, uint16_t sport, uint16_t dport, uint16_t frag = 0x4000) {
  // The default frag of 0x4000 sets only the don't-fragment bit, so the packet counts as whole and
  // its ports can be read.
  std::vector<uint8_t> p = {0x45, 0,  0,   40, 0, 1, uint8_t(frag >> 8), uint8_t(frag), 64, proto, 0, 0, 198, 18,
                            100,  10, 198, 19, 0, 10};
  for (uint16_t port : {sport, dport}) {
    p.push_back(uint8_t(port >> 8));
    p.push_back(uint8_t(port));
  }
  p.resize(40);
  return p;
}

// The fixed IPv6 header takes 40 bytes, so the ports start at byte 40; the next-header value sits
// at byte 6.
std::vector<uint8_t> v6(uint8_t next, uint16_t sport) {
  std::vector<uint8_t> p(60);
  p[0] = 0x60;
  p[6] = next;
  p[8] = 0x20;
  p[24] = 0x20;
  p[39] = 1;
  p[40] = uint8_t(sport >> 8);
  p[41] = uint8_t(sport);
  p[43] = 80;
  return p;
}

TEST(FlowLanes, NewFlowsAreDealtOutInTurnAndKeepTheirQueue) {
  FlowLanes lanes(4);
  // Ports a kernel may hand out: close together or far apart.
  const std::vector<uint16_t> ports = {40002, 40004, 51313, 33000};
  std::set<size_t> seen;
  std::vector<size_t> first;
  for (uint16_t p : ports) first.push_back(lanes.Lane(v4(6, p, 5201)));
  seen.insert(first.begin(), first.end());
  // The set drops duplicates, so a size of 4 means no two flows share a queue.
  EXPECT_EQ(seen.size(), 4u) << "four TCP flows on four queues";
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < ports.size(); ++i) EXPECT_EQ(lanes.Lane(v4(6, ports[i], 5201)), first[i]);
  // A fifth flow (UDP here) shares a queue; it keeps it too.
  const size_t fifth = lanes.Lane(v4(17, 40002, 53));
  EXPECT_EQ(lanes.Lane(v4(17, 40002, 53)), fifth);
  EXPECT_EQ(lanes.Lane(v6(6, 40000)), lanes.Lane(v6(6, 40000)));
}

TEST(FlowLanes, PacketsWithoutPortsGoToQueueZero) {
  FlowLanes lanes(4);
  (void)lanes.Lane(v4(6, 1, 2));  // the turn moves past 0
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
  };
  const std::vector<Case> cases = {
      {"ICMP", v4(1, 0x0800, 0)},
      {"a later fragment", v4(17, 1000, 2000, 0x00b9)},
      {"a first fragment (more to come)", v4(17, 1000, 2000, 0x2000)},
      {"ICMPv6", v6(58, 0)},
      {"too short for its ports",
       [] {
         // 22 bytes hold the 20-byte IP header and the source port, but not the destination port.
         auto p = v4(6, 1, 2);
         p.resize(22);
         return p;
       }()},
      {"not IP", {0x00, 0x01}},
      {"empty", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(lanes.Lane(c.packet), 0u) << c.name;
  FlowLanes one(1);
  EXPECT_EQ(one.Lane(v4(6, 1, 2)), 0u);
  EXPECT_EQ(one.Lane(v4(6, 3, 4)), 0u);
}

TEST(TunQueues, SettingOrOne) {
  struct Case {
    const char* text;
    int queues;
  };
  // A count above 16 falls back to 1 and is not clamped: "17" gives 1.
  const Case cases[] = {{nullptr, 1}, {"1", 1},  {"4", 4},  {"16", 16}, {"17", 1},
                        {"0", 1},     {"-2", 1}, {"4x", 1}, {"", 1}};
  for (const Case& c : cases) {
    std::map<std::string, std::string> env;
    // A null text leaves the key out of the map, which is how an unset variable looks.
    if (c.text) env["VELMO_TUN_QUEUES"] = c.text;
    EXPECT_EQ(velmo::base::tunQueuesFrom(velmo::base::EnvSettingsFrom(env).TunQueues), c.queues)
        << (c.text ? c.text : "unset");
  }
}

}  // namespace
