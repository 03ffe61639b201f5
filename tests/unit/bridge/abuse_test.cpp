// The bridge and the file server against what a hostile local program can
// send: huge frame headers, trickled request heads, piles of idle
// connections. Every wait is a deadline on a poll or a socket read, bounded
// to seconds.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "bridge/file_server.h"
#include "unit/bridge/wire_client.h"

namespace velmo::bridge {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using test::WsPage;

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// n connections that each send text a byte per tick and never finish it,
// for total at most. closedAfter[i]: when the server closed connection i.
struct Tricklers {
  std::vector<std::optional<milliseconds>> closedAfter;

  // connected is counted down once every connection is made.
  void Run(int port, int n, const std::string& text, milliseconds tick, milliseconds total, std::latch& connected) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) fds.push_back(test::dialLoopback(port));
    closedAfter.assign(fds.size(), std::nullopt);
    connected.count_down();
    const auto start = Clock::now();
    auto next = start;
    size_t at = 0;
    for (auto now = start; now < start + total; now = Clock::now()) {
      auto since = [&] { return std::chrono::duration_cast<milliseconds>(Clock::now() - start); };
      if (now >= next) {
        for (size_t i = 0; i < fds.size(); ++i)
          if (!closedAfter[i] && ::send(fds[i], &text[at % text.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1)
            closedAfter[i] = since();
        ++at;
        next += tick;
      }
      std::vector<pollfd> polled;
      std::vector<size_t> which;
      for (size_t i = 0; i < fds.size(); ++i)
        if (!closedAfter[i] && fds[i] >= 0) {
          polled.push_back({fds[i], POLLIN, 0});
          which.push_back(i);
        }
      const auto wait = std::chrono::ceil<milliseconds>(std::min(next, start + total) - Clock::now());
      ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait.count(), 0)));
      for (size_t k = 0; k < polled.size(); ++k) {
        if (polled[k].revents == 0) continue;
        char buf[512];
        const ssize_t got = ::recv(polled[k].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) closedAfter[which[k]] = since();  // an answer (408) comes first, then the close
      }
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }

  size_t ClosedWithin(milliseconds limit) const {
    size_t n = 0;
    for (const auto& c : closedAfter) n += c && *c <= limit;
    return n;
  }
};

// A request head that never ends.
const std::string kEndlessHead = "GET /bridge?token=" + std::string(4096, 'a');

constexpr milliseconds kShortHead{800};                            // the head deadline these cases set
constexpr milliseconds kAnswerWait{2000};                          // how long a real page's step may take
constexpr milliseconds kTrickleFor{2500};                          // the tricklers' whole run
constexpr milliseconds kCutOff = kShortHead + milliseconds(1200);  // by when each trickler must be closed
constexpr milliseconds kTick{100};

// Each of count tries at once, while the tricklers run; how many succeeded.
template <class F>
int concurrently(int count, F attempt) {
  std::vector<std::future<bool>> tries;
  for (int i = 0; i < count; ++i) tries.push_back(std::async(std::launch::async, attempt, i));
  int ok = 0;
  for (auto& t : tries) ok += t.get();
  return ok;
}

TEST(BridgeAbuse, TricklersDoNotLockOutARealPage) {
  Bridge bridge(BridgeOptions{.port = 0, .headDeadline = kShortHead});
  ASSERT_TRUE(bridge.Start().has_value());
  Tricklers tricklers;
  std::latch connected(1);
  std::thread trickle([&] { tricklers.Run(bridge.port(), 30, kEndlessHead, kTick, kTrickleFor, connected); });
  connected.wait();
  const auto start = Clock::now();
  const int answered = concurrently(5, [&](int i) {
    WsPage page;
    page.SetReadTimeout(kAnswerWait);
    return page.Open(bridge.port(), "/bridge?token=" + bridge.token()) == 101 &&
           page.Call({{"name", "init"}, {"callbackId", i}})["name"] == "init.callback";
  });
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  trickle.join();
  std::printf("bridge with 30 tricklers: %d of 5 connects answered in %lld ms; %zu of 30 tricklers cut off\n", answered,
              static_cast<long long>(took.count()), tricklers.ClosedWithin(kCutOff));
  EXPECT_EQ(answered, 5);
  // However slowly they keep sending, each is cut off at the head deadline.
  EXPECT_EQ(tricklers.ClosedWithin(kCutOff), 30u);
}

TEST(FileServerAbuse, TricklersDoNotLockOutGets) {
  char tmpl[] = "/tmp/velmo-abuse-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path app = tmpl;
  std::ofstream(app / "index.html") << "<html>velmo</html>";
  FileServer server(FileServerOptions{.root = app.string(), .port = 0, .headDeadline = kShortHead});
  ASSERT_TRUE(server.Start().has_value());
  Tricklers tricklers;
  std::latch connected(1);
  std::thread trickle(
      [&] { tricklers.Run(server.port(), 30, "GET /" + std::string(4096, 'a'), kTick, kTrickleFor, connected); });
  connected.wait();
  const auto start = Clock::now();
  const int served = concurrently(
      7, [&](int) { return test::httpGet(server.port(), "/", "GET", kAnswerWait).body == "<html>velmo</html>"; });
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  trickle.join();
  std::printf("file server with 30 tricklers: %d of 7 GETs served in %lld ms; %zu of 30 tricklers cut off\n", served,
              static_cast<long long>(took.count()), tricklers.ClosedWithin(kCutOff));
  EXPECT_EQ(served, 7);
  EXPECT_EQ(tricklers.ClosedWithin(kCutOff), 30u);
  server.Stop();
  std::filesystem::remove_all(app);
}

// A peer that asks for a large file and reads none of it holds only its own
// connection: others are served meanwhile.
TEST(FileServerAbuse, ReaderThatStopsHoldsOnlyItsOwnConnection) {
  char tmpl[] = "/tmp/velmo-abuse-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path app = tmpl;
  std::ofstream(app / "index.html") << "<html>velmo</html>";
  std::ofstream(app / "big.js") << std::string(16 << 20, 'x');
  FileServer server(FileServerOptions{.root = app.string(), .port = 0});
  ASSERT_TRUE(server.Start().has_value());
  std::vector<int> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(test::dialLoopback(server.port()));
    ASSERT_TRUE(test::sendAll(stuck.back(), "GET /big.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  int served = 0;
  for (int i = 0; i < 7; ++i)
    served += test::httpGet(server.port(), "/", "GET", kAnswerWait).body == "<html>velmo</html>";
  EXPECT_EQ(served, 7);
  for (int fd : stuck) ::close(fd);
  server.Stop();
  std::filesystem::remove_all(app);
}

// Past the connection limit the oldest connection that has not sent its
// head makes room, so a pile of idle ones cannot keep a page out.
TEST(BridgeAbuse, IdleConnectionsPastTheLimitMakeRoom) {
  Bridge bridge(BridgeOptions{.port = 0, .maxConnections = 8});
  ASSERT_TRUE(bridge.Start().has_value());
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(test::dialLoopback(bridge.port()));
  WsPage page;
  page.SetReadTimeout(kAnswerWait);
  ASSERT_EQ(page.Open(bridge.port(), "/bridge?token=" + bridge.token()), 101);
  EXPECT_EQ(page.Call({{"name", "init"}, {"callbackId", 1}})["name"], "init.callback");
  // The page holds one place; of the idle ones at most the rest stay open.
  std::vector<pollfd> open;
  for (int fd : idle) open.push_back({fd, POLLIN, 0});
  const auto deadline = Clock::now() + milliseconds(1000);
  while (open.size() > 7 && Clock::now() < deadline) {
    ::poll(open.data(), open.size(), 100);  // a close makes the socket readable
    std::erase_if(open, [](const pollfd& p) {
      char c;
      return p.revents != 0 && ::recv(p.fd, &c, 1, MSG_DONTWAIT) == 0;
    });
  }
  EXPECT_LE(open.size(), 7u);
  for (int fd : idle) ::close(fd);
}

// Four pages announce 256 MiB frames and send a little of each: each is
// answered and closed from the header, and the process does not grow.
TEST(BridgeAbuse, HugeFrameHeaderIsRefusedBeforeItsBody) {
  Bridge bridge(BridgeOptions{.port = 0});
  ASSERT_TRUE(bridge.Start().has_value());
  WsPage pages[4];
  for (auto& p : pages) {
    p.SetReadTimeout(kAnswerWait);
    ASSERT_EQ(p.Open(bridge.port(), "/bridge?token=" + bridge.token()), 101);
  }
  const size_t before = residentBytes();
  // Text, masked, 64-bit length 2^28, a zero mask, then 64 KiB of the body.
  const std::string header("\x81\xff\0\0\0\0\x10\0\0\0\0\0\0\0", 14);
  for (auto& p : pages) ASSERT_TRUE(p.SendRaw(header + std::string(64 * 1024, ' ')));
  for (auto& p : pages) {
    json answer = p.ReadJson();
    EXPECT_EQ(answer["payload"]["msg"], "message too large");
    auto next = p.ReadAnyFrame();
    EXPECT_TRUE(!next || WsPage::CloseCode(next) == 1009);
  }
  const size_t after = residentBytes();
  std::printf("4 pages x 256 MiB frame headers: resident %zu -> %zu KiB\n", before / 1024, after / 1024);
  EXPECT_LT(after, before + 16 * 1024 * 1024);
  WsPage fresh;
  fresh.SetReadTimeout(kAnswerWait);
  ASSERT_EQ(fresh.Open(bridge.port(), "/bridge?token=" + bridge.token()), 101);
  EXPECT_EQ(fresh.Call({{"name", "init"}, {"callbackId", 1}})["name"], "init.callback");
}

}  // namespace
}  // namespace velmo::bridge
