// The lab gateway's own records in batches, against the real client: a relay
// between the two holds the client's datagrams and lets them into the
// gateway together, with forged, junk and replayed ones mixed in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "dtls_listener.h"
#include "vpn/dtls_conn.h"

using namespace std::chrono_literals;
using velmo::lab::DtlsBehaviour;
using velmo::lab::DtlsListener;
using velmo::lab::DtlsResume;
namespace vpn = velmo::vpn;

namespace {

using Bytes = std::vector<uint8_t>;

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 20s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (p()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return p();
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Room for the bursts below whatever the host's default buffer is.
void bigBuffers(int fd) {
  int size = 8 << 20;
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE})
    if (setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size) != 0)
      setsockopt(fd, SOL_SOCKET, opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF, &size, sizeof size);
}

// Client ─UDP─► front [held while hold is set] back ─UDP─► gateway, and
// the gateway's datagrams straight back to the client.
class Relay {
 public:
  explicit Relay(uint16_t gatewayPort) {
    front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    back_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = loopback(0);
    sockaddr_in gw = loopback(gatewayPort);
    if (front_ < 0 || back_ < 0 || ::bind(front_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::connect(back_, reinterpret_cast<sockaddr*>(&gw), sizeof gw) != 0)
      throw std::runtime_error("relay sockets");
    bigBuffers(front_);
    bigBuffers(back_);
    socklen_t len = sizeof any;
    getsockname(front_, reinterpret_cast<sockaddr*>(&any), &len);
    port_ = ntohs(any.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  uint16_t Port() const { return port_; }
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
  }
  std::vector<Bytes> Held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  // Datagrams to the gateway, from the client's address as it sees it,
  // many per system call.
  void Send(const std::vector<Bytes>& datagrams) {
    std::vector<iovec> iov(datagrams.size());
    std::vector<mmsghdr> msgs(datagrams.size());
    for (size_t i = 0; i < datagrams.size(); ++i) {
      iov[i] = {const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (size_t done = 0; done < msgs.size();) {
      int n = ::sendmmsg(back_, msgs.data() + done, static_cast<unsigned>(msgs.size() - done), 0);
      if (n <= 0) throw std::runtime_error("relay sendmmsg");
      done += static_cast<size_t>(n);
    }
  }

 private:
  void run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        std::lock_guard lock(mu_);
        client_ = from;
        if (hold_) {
          held_.emplace_back(buf.begin(), buf.begin() + n);
        } else {
          ::send(back_, buf.data(), static_cast<size_t>(n), 0);
        }
      }
      for (;;) {
        ssize_t n = ::recv(back_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) break;
        sockaddr_in to{};
        {
          std::lock_guard lock(mu_);
          to = client_;
        }
        ::sendto(front_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
  }

  int front_ = -1;
  int back_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  bool hold_ = false;        // guarded by mu_
  std::vector<Bytes> held_;  // guarded by mu_
  sockaddr_in client_{};     // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The gateway's end: every packet of tunnel 7, in the order handed on.
struct Gateway {
  std::vector<uint8_t> id = std::vector<uint8_t>(32);
  std::vector<uint8_t> secret = std::vector<uint8_t>(48);
  std::string suite;
  std::mutex mu;
  std::vector<Bytes> packets;  // guarded by mu
  std::unique_ptr<DtlsListener> listener;

  Gateway(std::string s, DtlsBehaviour b) : suite(std::move(s)) {
    RAND_bytes(id.data(), static_cast<int>(id.size()));
    RAND_bytes(secret.data(), static_cast<int>(secret.size()));
    DtlsListener::Handlers h;
    h.lookup = [this](std::span<const uint8_t> sid) -> std::optional<DtlsResume> {
      if (!std::equal(sid.begin(), sid.end(), id.begin(), id.end())) return std::nullopt;
      return DtlsResume{7, secret, suite};
    };
    h.onPackets = [this](int tunnel, std::span<const std::span<uint8_t>> run) {
      std::lock_guard lock(mu);
      if (tunnel == 7)
        for (auto p : run) packets.emplace_back(p.begin(), p.end());
    };
    auto l = DtlsListener::Listen("127.0.0.1", 0, {}, {}, b, h);
    if (!l) throw std::runtime_error(l.error().text());
    listener = std::move(*l);
  }
  ~Gateway() { listener.reset(); }
  size_t count() {
    std::lock_guard lock(mu);
    return packets.size();
  }
  std::vector<Bytes> all() {
    std::lock_guard lock(mu);
    return packets;
  }
};

// Record i: type 0, its index in two bytes, then bytes of its own length.
Bytes record(size_t i) {
  Bytes r(3 + (i * 53) % 1350, static_cast<uint8_t>(i * 7 + 1));
  r[0] = 0;
  r[1] = static_cast<uint8_t>(i >> 8);
  r[2] = static_cast<uint8_t>(i);
  return r;
}
const Bytes kMarker = {0, 0xEE, 0xEE, 0x4D};

// Reads records until the marker; each must be a record(i), i rising, or a
// DPD answer (counted in dpd).
std::vector<size_t> readUntilMarker(vpn::DtlsConn& c, std::string& fault, size_t* dpd = nullptr) {
  std::vector<size_t> seen;
  std::vector<uint8_t> in(4096);
  c.SetReadDeadline(std::chrono::steady_clock::now() + 20s);
  for (;;) {
    auto n = c.Read(in);
    if (!n) {
      fault = "read: " + n.error().text();
      return seen;
    }
    Bytes got(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(*n));
    if (got == kMarker) return seen;
    if (dpd != nullptr && got == Bytes{4}) {
      ++*dpd;
      continue;
    }
    size_t i = got.size() >= 3 ? size_t{got[1]} << 8 | got[2] : 0;
    if (got != record(i) || (!seen.empty() && i <= seen.back())) {
      fault = fmt::format("record {} out of order or damaged after {} records", i, seen.size());
      return seen;
    }
    seen.push_back(i);
  }
}

}  // namespace

// Bursts of records each way through the gateway's batches, with no helper
// and with three: every record once and in order, forged copies, junk and
// replays among them dropped, drops on the way down still one per datagram.
TEST(DtlsGatewayBatches, BurstsEachWayArriveWholeAndInOrder) {
  for (int helpers : {0, 3}) {
    SCOPED_TRACE(fmt::format("{} helpers", helpers));
    DtlsBehaviour b;
    b.keepSent = true;
    b.cryptoHelpers = helpers;
    Gateway gw("ECDHE-RSA-AES128-GCM-SHA256", b);
    Relay relay(gw.listener->Port());
    vpn::DtlsDialConfig cfg;
    cfg.Address = "127.0.0.1";
    cfg.Port = relay.Port();
    cfg.GatewaySuite = gw.suite;
    cfg.VerifyHost = "127.0.0.1";
    vpn::SessionStore store({gw.id, gw.secret});
    auto conn = vpn::DtlsConn::Dial(cfg, store);
    ASSERT_TRUE(conn) << conn.error().text();
    vpn::DtlsConn& c = **conn;
    const auto& counters = gw.listener->Counters();

    // Each side's first data record: from then on both seal their own.
    ASSERT_TRUE(eventually([&] { return gw.listener->SendRecord(7, kMarker); }));
    std::string fault;
    EXPECT_TRUE(readUntilMarker(c, fault).empty()) << fault;
    ASSERT_TRUE(c.Write(kMarker));
    ASSERT_TRUE(eventually([&] { return gw.count() == 1; }));
    ASSERT_EQ(counters.recordTakeOvers.load(), 1u);
    ASSERT_TRUE(c.OwnRecords());

    // Up: the client's 300 datagrams, held, then let in 40 at a time, each
    // lot after forged copies of its records (one byte of the sealed part
    // changed), junk and bare headers, and followed by all of it again.
    constexpr size_t kRecords = 300;
    relay.Hold(true);
    std::vector<Bytes> records;
    for (size_t i = 0; i < kRecords; ++i) records.push_back(record(i));
    for (size_t at = 0, size = 1; at < kRecords; at += size, size = size % 40 + 1) {
      std::vector<std::span<const uint8_t>> batch;
      for (size_t i = at; i < std::min(kRecords, at + size); ++i) batch.emplace_back(records[i]);
      ASSERT_TRUE(c.WriteBatch(batch));
    }
    ASSERT_TRUE(eventually([&] { return relay.Held().size() == kRecords; })) << relay.Held().size();
    const std::vector<Bytes> held = relay.Held();
    std::mt19937 rng(42);
    for (size_t at = 0; at < held.size(); at += 40) {
      std::vector<Bytes> lot;
      const size_t end = std::min(held.size(), at + 40);
      for (size_t i = at; i < end; i += 3) {
        Bytes forged = held[i];
        forged[forged.size() - 1 - rng() % 16] ^= 0x20;  // in the tag
        lot.push_back(forged);
        forged = held[i];
        forged[21 + rng() % (forged.size() - 37)] ^= 0x01;  // in the ciphertext
        lot.push_back(forged);
      }
      Bytes junk(1 + rng() % 1400);
      for (auto& x : junk) x = static_cast<uint8_t>(rng());
      lot.push_back(junk);
      Bytes bare(held[at].begin(), held[at].begin() + 13);
      bare[11] = bare[12] = 0;
      lot.push_back(bare);
      const auto from = held.begin() + static_cast<std::ptrdiff_t>(at);
      const auto to = held.begin() + static_cast<std::ptrdiff_t>(end);
      for (int copy = 0; copy < 2; ++copy) lot.insert(lot.end(), from, to);
      const uint64_t before = counters.datagramsIn.load();
      relay.Send(lot);
      // One lot at a time, so that no socket buffer overflows.
      ASSERT_TRUE(eventually([&] { return counters.datagramsIn.load() >= before + lot.size(); }));
    }
    relay.Hold(false);
    ASSERT_TRUE(c.Write(kMarker));
    ASSERT_TRUE(eventually([&] { return gw.count() == kRecords + 2; })) << gw.count();
    const std::vector<Bytes> up = gw.all();
    for (size_t i = 0; i < kRecords; ++i) ASSERT_EQ(up[1 + i], Bytes(records[i].begin() + 1, records[i].end())) << i;
    EXPECT_EQ(up.back(), Bytes(kMarker.begin() + 1, kMarker.end()));
    EXPECT_EQ(counters.packetsIn.load(), kRecords + 2);
    EXPECT_EQ(counters.datagramsDropped.load(), 0u);

    // Down: junk, batches of 1 to 64 records while the client's DPD
    // requests have the socket thread seal answers, every datagram sent
    // since the handshake again, junk: the client reads each record and
    // each answer once, in order.
    constexpr size_t kDpd = 40;
    EXPECT_EQ(gw.listener->SendGarbage(7, 50), 50u);
    std::thread dpd([&] {
      const Bytes request = {3};
      for (size_t i = 0; i < kDpd; ++i) (void)c.Write(request);
    });
    for (size_t at = 0, size = 1; at < kRecords; at += size, size = size % 64 + 1) {
      std::vector<std::span<const uint8_t>> batch;
      for (size_t i = at; i < std::min(kRecords, at + size); ++i) batch.emplace_back(records[i]);
      ASSERT_TRUE(gw.listener->SendRecords(7, batch));
    }
    dpd.join();
    ASSERT_TRUE(eventually([&] { return counters.dpdResponsesOut.load() == kDpd; }));
    EXPECT_GT(gw.listener->Replay(7, 1), kRecords);
    EXPECT_EQ(gw.listener->SendGarbage(7, 50), 50u);
    ASSERT_TRUE(gw.listener->SendRecord(7, kMarker));
    size_t answers = 0;
    std::vector<size_t> down = readUntilMarker(c, fault, &answers);
    ASSERT_EQ(down.size(), kRecords) << fault;
    EXPECT_EQ(answers, kDpd);

    // All of them in one call: more than one system call's worth.
    {
      std::vector<std::span<const uint8_t>> batch(records.begin(), records.end());
      ASSERT_TRUE(gw.listener->SendRecords(7, batch));
      ASSERT_TRUE(gw.listener->SendRecord(7, kMarker));
      down = readUntilMarker(c, fault);
      ASSERT_EQ(down.size(), kRecords) << fault;
    }

    // Down with a quarter of the datagrams dropped: what arrives is in
    // order, and exactly what the drops left.
    gw.listener->SetDropShare(0.25);
    const uint64_t droppedBefore = counters.datagramsDropped.load();
    for (size_t at = 0; at < kRecords; at += 50) {
      std::vector<std::span<const uint8_t>> batch;
      for (size_t i = at; i < std::min(kRecords, at + 50); ++i) batch.emplace_back(records[i]);
      ASSERT_TRUE(gw.listener->SendRecords(7, batch));
    }
    gw.listener->SetDropShare(0);
    const uint64_t dropped = counters.datagramsDropped.load() - droppedBefore;
    ASSERT_TRUE(gw.listener->SendRecord(7, kMarker));
    down = readUntilMarker(c, fault);
    EXPECT_TRUE(fault.empty()) << fault;
    EXPECT_GT(dropped, kRecords / 10);
    EXPECT_EQ(down.size(), kRecords - dropped);

    c.Close();
    EXPECT_TRUE(eventually([&] { return counters.closeNotifies.load() == 1; }));
  }
}
