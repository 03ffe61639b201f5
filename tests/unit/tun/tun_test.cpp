// The device logic both platforms share: name parsing, the packet header,
// the Read/Write offset contract, the route listener's filtering, state
// tracking and retry schedule, and the wakeable descriptor behind Close.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tun/link_message_linux.h"
#include "tun/link_tracker.h"
#include "tun/packet_header.h"
#include "tun/route_message.h"
#include "tun/utun_name.h"
#include "tun/wakeable_fd.h"

namespace velmo::tun {
namespace {

TEST(UtunName, UnitsAndRefusals) {
  struct Case {
    const char* name;
    int unit;  // -2: refused
  } cases[] = {
      {"utun", -1},
      {"utun0", 0},
      {"utun7", 7},
      {"utun123", 123},
      {"tun0", -2},
      {"utunX", -2},
      {"utun-1", -2},
      {"utun+5", -2},
      {"utun 1", -2},
      {"utun5x", -2},
      {"", -2},
      {"UTUN1", -2},
      {"utun99999999999", -2},
  };
  // A bare "utun" is accepted and yields -1, so the table marks refusals with -2. The digits must
  // also fit the result: 99999999999 is refused although it matches the pattern quoted in the
  // error text.
  for (const Case& c : cases) {
    auto r = ParseUtunName(c.name);
    if (c.unit == -2) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), "Interface name must be utun[0-9]*") << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.unit) << c.name;
    }
  }
}

TEST(PacketHeader, FamilyByVersionNibble) {
  struct Case {
    FillHeader fill;
    uint8_t first;
    std::array<uint8_t, 4> want;
  } cases[] = {
      {FillDarwinHeader, 0x45, {0, 0, 0, 2}},          {FillDarwinHeader, 0x60, {0, 0, 0, 30}},
      {FillDarwinHeader, 0x00, {0, 0, 0, 2}},          {FillLinuxPacketInfo, 0x45, {0, 0, 0x08, 0x00}},
      {FillLinuxPacketInfo, 0x60, {0, 0, 0x86, 0xDD}},
  };
  for (const Case& c : cases) {
    // The 9s show that the fill writes all four bytes, the zero ones included.
    std::array<uint8_t, 4> h{9, 9, 9, 9};
    // The high four bits of the first packet byte choose the family: 0x45 gives 4 and 0x60 gives
    // 6. The Darwin form ends in the address family, 2 or 30, and a version of 0 gets the IPv4
    // value. The Linux form carries the EtherType in its last two bytes, high byte first.
    c.fill(std::span<uint8_t, 4>(h), c.first);
    EXPECT_EQ(h, c.want) << int(c.first);
  }
}

TEST(PacketHeader, ReadContract) {
  ErrorQueue errors(kErrorQueueCapacity);
  std::vector<uint8_t> buf(2048);
  size_t delivered = 0;
  int calls = 0;
  // Stands in for the device read: it fills nothing and reports whatever byte count the test last
  // put in delivered.
  auto raw = [&](std::span<uint8_t> b) -> base::Result<size_t> {
    ++calls;
    EXPECT_EQ(b.data(), buf.data());  // the header lands at offset - 4
    return delivered;
  };
  delivered = 64;
  // The count returned leaves out the 4-byte header: 64 - 4 = 60. A read of 3 bytes, shorter than
  // the header, gives 0 and does not wrap below zero.
  EXPECT_EQ(*ReadPacket(errors, buf, 4, raw), 60u);
  delivered = 3;
  EXPECT_EQ(*ReadPacket(errors, buf, 4, raw), 0u);

  // A listener failure comes out of the next Read, which does not read; the
  // one after reads again.
  errors.TryOffer(base::Error("route socket: closed"));
  calls = 0;
  auto r = ReadPacket(errors, buf, 4, raw);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "route socket: closed");
  EXPECT_EQ(calls, 0);
  delivered = 64;
  EXPECT_EQ(*ReadPacket(errors, buf, 4, raw), 60u);
  EXPECT_EQ(calls, 1);

  // An offset of 3 leaves no room for the 4-byte header in front of the packet; in the next case
  // the buffer ends before the offset.
  EXPECT_FALSE(ReadPacket(errors, buf, 3, raw));
  EXPECT_FALSE(ReadPacket(errors, std::span(buf).first(2), 4, raw));
}

TEST(PacketHeader, WriteContract) {
  std::vector<uint8_t> buf(4 + 60, 0xEE);
  buf[4] = 0x45;
  std::vector<uint8_t> seen;
  auto raw = [&](std::span<const uint8_t> b) -> base::Result<size_t> {
    seen.assign(b.begin(), b.end());
    return b.size();
  };
  // The header is written over the four bytes before the offset, so header and packet reach the
  // device in one call. The result counts both, 4 + 60 = 64, whereas ReadPacket leaves the header
  // out.
  auto n = WritePacket(FillDarwinHeader, buf, 4, raw);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 64u);
  ASSERT_EQ(seen.size(), 64u);
  EXPECT_EQ((std::vector<uint8_t>(seen.begin(), seen.begin() + 5)), (std::vector<uint8_t>{0, 0, 0, 2, 0x45}));
  EXPECT_FALSE(WritePacket(FillDarwinHeader, std::span(buf).first(4), 4, raw));  // no packet byte
  EXPECT_FALSE(WritePacket(FillDarwinHeader, buf, 2, raw));
}

TEST(LinkTracker, FirstObservationAndChanges) {
  LinkTracker t;
  EXPECT_EQ(t.Observe(true, 1333), EventLinkUp | EventMtuChanged);
  EXPECT_EQ(t.Observe(true, 1333), 0);
  EXPECT_EQ(t.Observe(false, 1333), EventLinkDown);
  EXPECT_EQ(t.Observe(false, 1400), EventMtuChanged);
  EXPECT_EQ(t.Observe(true, 1500), EventLinkUp | EventMtuChanged);
  LinkTracker down;
  // A link first seen down raises no down event; only its MTU is reported as new.
  EXPECT_EQ(down.Observe(false, 1500), EventMtuChanged);
}

TEST(RouteMessage, InterfaceInformationForOurIndex) {
  // The type is byte 3 and the interface index is bytes 12 and 13 in host byte order, so 14 bytes
  // is the shortest message that holds both.
  auto msg = [](size_t len, uint8_t type, uint16_t index) {
    std::vector<uint8_t> m(len, 0);
    if (len > 3) m[3] = type;
    if (len >= 14) std::memcpy(&m[12], &index, 2);
    return m;
  };
  struct Case {
    std::vector<uint8_t> m;
    bool want;
  } cases[] = {
      {msg(112, 14, 7), true},  {msg(14, 14, 7), true},   {msg(13, 14, 7), false},
      {msg(112, 12, 7), false}, {msg(112, 14, 8), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(IsInterfaceMessageFor(cases[i].m, 7), cases[i].want) << i;
}

TEST(RouteMessage, RetrySchedule) {
  std::vector<int64_t> waits;
  // Records each wait and returns at once, so the schedule is checked without real delays.
  auto sleep = [&](std::chrono::nanoseconds d) { waits.push_back(d.count()); };

  int failures = 3;
  auto r = RetryInterfaceByIndex<int>(
      [&](int* err) -> base::Result<int> {
        if (failures-- > 0) {
          *err = kLookupOutOfMemory;
          return base::Fail("cannot allocate memory");
        }
        return 42;
      },
      sleep);
  EXPECT_EQ(*r, 42);
  // The wait after failure n, counted from 0, is n thirds of a second, cut to whole nanoseconds:
  // 0, then 333,333,333, then 666,666,666.
  EXPECT_EQ(waits, (std::vector<int64_t>{0, 333'333'333, 666'666'666}));

  waits.clear();
  int attempts = 0;
  r = RetryInterfaceByIndex<int>(
      [&](int* err) -> base::Result<int> {
        ++attempts;
        *err = 6;  // ENXIO: not retried
        return base::Fail("no such device");
      },
      sleep);
  EXPECT_FALSE(r);
  EXPECT_EQ(attempts, 1);
  // An error other than kLookupOutOfMemory ends the loop before the first sleep, even a zero one.
  EXPECT_TRUE(waits.empty());

  attempts = 0;
  r = RetryInterfaceByIndex<int>(
      [&](int* err) -> base::Result<int> {
        ++attempts;
        *err = kLookupOutOfMemory;
        return base::Fail("cannot allocate memory");
      },
      sleep);
  EXPECT_FALSE(r);
  EXPECT_EQ(attempts, 20);
  ASSERT_EQ(waits.size(), 20u);
  // A wait follows the twentieth failure too, so there are as many waits as attempts. The last is
  // 19 thirds of a second, 6,333,333,333 ns.
  EXPECT_EQ(waits.back(), 6'333'333'333);
}

// Two RTM_NEWLINK messages, written out field by field: index 5 up with MTU
// 1333, then index 6 down.
TEST(LinkMessage, StatesForOurIndex) {
  std::vector<uint8_t> buf;
  auto put = [&](const void* p, size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    buf.insert(buf.end(), b, b + n);
  };
  auto link = [&](int index, unsigned flags, uint32_t mtu) {
    nlmsghdr h{};
    // The length covers a 16-byte message header, a 16-byte ifinfomsg and an 8-byte MTU attribute,
    // 40 in total. Each part is already a multiple of 4, so the pieces can be appended without
    // padding.
    h.nlmsg_len = uint32_t(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg)) + RTA_LENGTH(4));
    h.nlmsg_type = RTM_NEWLINK;
    put(&h, sizeof h);
    ifinfomsg ifi{};
    ifi.ifi_index = index;
    ifi.ifi_flags = flags;
    put(&ifi, sizeof ifi);
    rtattr a{};
    a.rta_len = uint16_t(RTA_LENGTH(4));
    a.rta_type = IFLA_MTU;
    put(&a, sizeof a);
    put(&mtu, 4);
  };
  link(5, IFF_UP | IFF_RUNNING, 1333);
  link(6, 0, 1500);
  auto states = ParseLinkMessages(buf, 5);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states[0].up);
  EXPECT_EQ(states[0].mtu, 1333);
  // 20 bytes hold the message header and only 4 bytes of the ifinfomsg, while nlmsg_len still says
  // 40.
  EXPECT_TRUE(ParseLinkMessages(std::span(buf).first(20), 5).empty());  // cut short
}

// Close from another thread ends a Read that waits for data.
TEST(WakeableFd, CloseWakesBlockedRead) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  WakeableFd f(p[0]);
  ASSERT_TRUE(f.ok());
  // Starts as a success, so the failure checked below must have come from the reader. The thread
  // writes it and the test looks at it only after join.
  base::Result<size_t> result = 0;
  std::thread reader([&] {
    std::array<uint8_t, 16> buf;
    result = f.Read(buf);
  });
  // Let the reader wait; the outcome does not depend on how long.
  std::this_thread::yield();
  // Nothing is ever written to the pipe and its write end stays open, so only this call can end
  // the read; otherwise join would hang. If it runs before the reader gets to Read, the read fails
  // on the closed descriptor instead.
  EXPECT_TRUE(f.CloseFd());
  reader.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "use of closed file");
  EXPECT_TRUE(f.CloseFd());  // second close does nothing
  std::array<uint8_t, 4> buf;
  EXPECT_FALSE(f.Read(buf));
  ::close(p[1]);
}

TEST(WakeableFd, ReadsWhatArrives) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  WakeableFd f(p[0]);
  std::thread writer([&] { (void)!::write(p[1], "abc", 3); });
  std::array<uint8_t, 16> buf;
  // Read returns once some data is there and does not wait to fill the buffer: 3 bytes into room
  // for 16. The write may come before or after the read starts.
  auto n = f.Read(buf);
  writer.join();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  ::close(p[1]);
}

}  // namespace
}  // namespace velmo::tun
