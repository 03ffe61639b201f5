// The Linux tun Device against the real kernel, inside a private namespace:
//
//   velmo-tun-<pid>:  utunN 198.18.5.1 peer 198.18.5.2
//   test ──Write(ICMP echo 198.18.5.2 → 198.18.5.1)──► kernel ──reply──► Read
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/env_settings.h"
#include "integration/hostnet/netns.h"
#include "tun/device.h"

namespace velmo::tun {
namespace {

using velmo::testing::ip;

int openFds() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// 4 bytes of header room, then IPv4 198.18.5.2 → 198.18.5.1, ICMP echo id 0x7E1C seq 1.
std::vector<uint8_t> echoRequest() {
  // clang-format off
  std::vector<uint8_t> b = {0, 0, 0, 0,
                            0x45, 0x00, 0x00, 0x28, 0x12, 0x34, 0x40, 0x00, 0x40, 0x01, 0x00, 0x00,
                            198, 18, 5, 2, 198, 18, 5, 1,
                            0x08, 0x00, 0x00, 0x00, 0x7E, 0x1C, 0x00, 0x01,
                            'v', 'e', 'l', 'm', 'o', '-', 't', 'u', 'n', '!', '!', '!'};
  // clang-format on
  uint16_t ipSum = checksum(&b[4], 20);
  b[14] = uint8_t(ipSum >> 8);
  b[15] = uint8_t(ipSum);
  uint16_t icmpSum = checksum(&b[24], b.size() - 24);
  b[26] = uint8_t(icmpSum >> 8);
  b[27] = uint8_t(icmpSum);
  return b;
}

// Closes the device if the test has not finished by then, so a lost packet
// fails the test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(Device& d)
      : thread_([this, &d] {
          for (int i = 0; i < 1000 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (!done_) (void)d.Close();
        }) {}
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(TunDevice, EchoThroughTheKernel) {
  velmo::testing::Netns ns("tun");
  auto dev = CreateTUN("utun", 1333);
  ASSERT_TRUE(dev) << dev.error().text();
  auto name = (*dev)->Name();
  ASSERT_TRUE(name);
  EXPECT_TRUE(name->starts_with("utun")) << *name;
  EXPECT_EQ(*(*dev)->MTU(), 1333);
  EXPECT_NE(ip({"-o", "link", "show", "dev", *name}).find("mtu 1333"), std::string::npos);

  bool ok = false;
  ip({"address", "add", "198.18.5.1", "peer", "198.18.5.2", "dev", *name}, &ok);
  ASSERT_TRUE(ok);
  ip({"link", "set", "dev", *name, "up"}, &ok);
  ASSERT_TRUE(ok);

  auto req = echoRequest();
  auto n = (*dev)->Write(req, 4);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, req.size());

  Watchdog dog(**dev);
  std::vector<uint8_t> buf(2048);
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) {
    auto got = (*dev)->Read(buf, 4);
    ASSERT_TRUE(got) << got.error().text();
    const uint8_t* p = &buf[4];
    // Other traffic (IPv6 router solicitations) may come first.
    if (*got == req.size() - 4 && p[0] == 0x45 && p[9] == 1 && p[20] == 0 && std::equal(p + 12, p + 16, &req[20]) &&
        std::equal(p + 16, p + 20, &req[16])) {
      answered = std::equal(p + 28, p + *got, &req[32]);  // the payload comes back as sent
    }
  }
  EXPECT_TRUE(answered);

  // Events: the listener saw the interface come up with its MTU.
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    if (auto e = (*dev)->Events().TryReceive()) {
      up = *e == EventLinkUp;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(up);

  EXPECT_TRUE((*dev)->Close());
  EXPECT_TRUE((*dev)->Close());  // harmless
  EXPECT_TRUE((*dev)->Events().Closed());
  EXPECT_FALSE((*dev)->Read(buf, 4));
  ip({"link", "show", "dev", *name}, &ok);
  EXPECT_FALSE(ok) << "the interface outlived its device";
}

// A device of four queues: the kernel sends a flow's packets out of the
// queue the flow was written to (as of the write before: the answer made
// inside a write goes where the flow went last), and closing the device
// closes every queue (a reader blocked on one returns).
TEST(TunDevice, QueuesAnswerWhereTheyWereWrittenAndCloseTogether) {
  velmo::testing::Netns ns("tunmq");
  auto dev = CreateTUN("utun", 1333, 4);
  ASSERT_TRUE(dev) << dev.error().text();
  ASSERT_EQ((*dev)->QueueCount(), 4u);
  auto name = (*dev)->Name();
  ASSERT_TRUE(name);
  bool ok = false;
  ip({"address", "add", "198.18.5.1", "peer", "198.18.5.2", "dev", *name}, &ok);
  ASSERT_TRUE(ok);
  ip({"link", "set", "dev", *name, "up"}, &ok);
  ASSERT_TRUE(ok);
  auto q2 = (*dev)->Queue(2);
  ASSERT_NE(q2, nullptr);
  EXPECT_EQ((*dev)->Queue(4), nullptr);
  EXPECT_EQ(*q2->Name(), *name);

  Watchdog dog(**dev);
  auto req = echoRequest();
  ASSERT_TRUE(q2->Write(req, 4));
  auto again = echoRequest();
  ASSERT_TRUE(q2->Write(again, 4));
  std::vector<uint8_t> buf(2048);
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) {
    auto got = q2->Read(buf, 4);
    ASSERT_TRUE(got) << got.error().text();
    const uint8_t* p = &buf[4];
    answered = *got == req.size() - 4 && p[0] == 0x45 && p[9] == 1 && p[20] == 0;
  }
  EXPECT_TRUE(answered) << "the echo answer left by the queue its request came in";

  auto q3 = (*dev)->Queue(3);
  std::thread reader([&] {
    std::vector<uint8_t> b(2048);
    while (q3->Read(b, 4)) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE((*dev)->Close());
  reader.join();
  EXPECT_FALSE(q2->Read(buf, 4));
  ip({"link", "show", "dev", *name}, &ok);
  EXPECT_FALSE(ok) << "the interface outlived its queues";
}

TEST(TunDevice, CloseEndsABlockedRead) {
  velmo::testing::Netns ns("tunclose");
  auto dev = CreateTUN("utun", 0);
  ASSERT_TRUE(dev);
  std::atomic<bool> ended{false};
  base::Status last;
  std::thread reader([&] {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto r = (*dev)->Read(buf, 4);
      if (!r) {
        last = base::Fail(r.error());
        break;
      }
    }
    ended = true;
  });
  EXPECT_TRUE((*dev)->Close());
  reader.join();
  EXPECT_TRUE(ended);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text(), "use of closed file");
}

TEST(TunDevice, NamesAndNameFile) {
  velmo::testing::Netns ns("tunname");
  char tpl[] = "/tmp/velmo-tunname-XXXXXX";
  std::string dir = ::mkdtemp(tpl);
  std::string file = dir + "/name";
  ::setenv("WG_TUN_NAME_FILE", file.c_str(), 1);
  base::LoadEnv();

  auto dev = CreateTUN("utun", 0);
  ASSERT_TRUE(dev);
  std::string name = *(*dev)->Name();
  std::ifstream f(file);
  std::string content((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(content, name + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  EXPECT_TRUE((*dev)->Close());

  // A link planted at the path is not followed: its target stays as it was.
  std::filesystem::remove(file);
  std::string target = dir + "/target";
  std::ofstream(target) << "keep\n";
  std::filesystem::create_symlink(target, file);
  auto linked = CreateTUN("utun", 0);
  ASSERT_TRUE(linked);
  std::ifstream t(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(t)), {}), "keep\n");
  EXPECT_TRUE((*linked)->Close());

  // A named unit gets that name and writes no file.
  std::filesystem::remove(file);
  auto named = CreateTUN("utun7", 0);
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(*(*named)->Name(), "utun7");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE((*named)->Close());
  ::unsetenv("WG_TUN_NAME_FILE");
  base::LoadEnv();
  std::filesystem::remove_all(dir);

  // Refused names open nothing: no descriptor, no interface.
  std::string linksBefore = ip({"-o", "link", "show"});
  int fdsBefore = openFds();
  for (const char* bad : {"tun0", "utunX", "utun-1"}) {
    auto r = CreateTUN(bad, 1333);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "Interface name must be utun[0-9]*");
  }
  EXPECT_EQ(openFds(), fdsBefore);
  EXPECT_EQ(ip({"-o", "link", "show"}), linksBefore);
}

}  // namespace
}  // namespace velmo::tun
