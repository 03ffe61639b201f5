#include "tunnel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "logger/logger.h"

namespace velmo::lab {

namespace {

using Clock = std::chrono::steady_clock;

// One TLS record's worth of plaintext: the most one SSL_write can put in a
// single record.
constexpr size_t kRecord = 16384;
// Frames that share records go out in one write of up to this many bytes:
// OpenSSL cuts it into records of kRecord, sent with one system call.
constexpr size_t kCoalescedWrite = 4 * kRecord;
// Room for a partial frame of the largest length the header can announce,
// plus one more record behind it.
constexpr size_t kUplinkBuffer = 8 + 65535 + kRecord;
// Packets read from the TUN per batch of DTLS records: one sendmmsg each,
// room for a whole 64 KB read of the device cut into segments (about 50 of
// a 1333-byte MTU), which leaves as two GSO sends.
constexpr size_t kDatagramBatch = 64;
constexpr size_t kDatagramBytes = 128 * 1024;
// How long frames wait for company when the scenario groups a fixed number
// of them per record.
constexpr auto kHoldLimit = std::chrono::seconds(1);

void putHeader(uint8_t* p, uint16_t len, uint8_t type) {
  p[0] = 'S';
  p[1] = 'T';
  p[2] = 'F';
  p[3] = 1;
  p[4] = static_cast<uint8_t>(len >> 8);
  p[5] = static_cast<uint8_t>(len);
  p[6] = type;
  p[7] = 0;
}

// An ICMPv6 echo request from fe80::1 to all nodes: the kind of stray IPv6
// that real gateways let into an IPv4 tunnel. Returns its length (48).
size_t strayIpv6(uint8_t* p, uint16_t seq) {
  std::memset(p, 0, 48);
  p[0] = 0x60;
  p[5] = 8;     // payload length
  p[6] = 58;    // ICMPv6
  p[7] = 255;   // hop limit
  p[8] = 0xfe;  // source fe80::1
  p[9] = 0x80;
  p[23] = 1;
  p[24] = 0xff;  // destination ff02::1
  p[25] = 0x02;
  p[39] = 1;
  uint8_t* icmp = p + 40;
  icmp[0] = 128;  // echo request
  icmp[4] = 0x7e;
  icmp[5] = 0x1a;
  icmp[6] = static_cast<uint8_t>(seq >> 8);
  icmp[7] = static_cast<uint8_t>(seq);
  // Checksum over the pseudo-header (addresses, length, next header) and the message.
  uint32_t sum = 0;
  for (int i = 8; i < 40; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  sum += 8 + 58;
  for (int i = 0; i < 8; i += 2) sum += static_cast<uint32_t>(icmp[i] << 8 | icmp[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t ck = static_cast<uint16_t>(~sum);
  icmp[2] = static_cast<uint8_t>(ck >> 8);
  icmp[3] = static_cast<uint8_t>(ck);
  return 48;
}

Clock::time_point after(double seconds) {
  if (seconds < 0) return Clock::time_point::max();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void relaxedAdd(std::atomic<uint64_t>& a, uint64_t n) { a.fetch_add(n, std::memory_order_relaxed); }

using Frames = std::vector<std::pair<uint32_t, uint32_t>>;

// Packets read for a DTLS path that failed ([type byte][packet] each) as
// data frames in batch[used, cap), which flush sends whenever it is full;
// false once flush failed.
template <class Flush>
bool framePackets(std::span<const std::span<const uint8_t>> records, uint8_t* batch, size_t cap, Frames& frames,
                  size_t& used, Counters& c, Flush flush) {
  for (auto r : records) {
    const size_t n = r.size() - 1;
    if (cap - used < 8 + n && !flush()) return false;
    putHeader(batch + used, static_cast<uint16_t>(n), 0);
    std::memcpy(batch + used + 8, r.data() + 1, n);
    frames.emplace_back(static_cast<uint32_t>(used), static_cast<uint32_t>(8 + n));
    used += 8 + n;
    relaxedAdd(c.dataFramesSent, 1);
  }
  return true;
}

}  // namespace

Tunnel::Tunnel(TlsConn& conn, TunDevice& tun, const DataScenario& d, int mtu, Counters& c, Recorder& rec,
               TunnelState& state)
    : conn_(conn),
      tun_(tun),
      d_(d),
      mtu_(mtu),
      c_(c),
      rec_(rec),
      state_(state),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      stopFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Tunnel::~Tunnel() {
  // The DTLS thread may still be sending what it read for this tunnel (it
  // took the hold while the tunnel was registered): wait for it.
  { std::lock_guard hold(downMu_); }
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

bool Tunnel::TryHoldDownlink() { return downMu_.try_lock(); }

void Tunnel::SendWhatTunHolds() {
  std::lock_guard hold(downMu_, std::adopt_lock);
  DatagramPath* dg = datagram_.load(std::memory_order_acquire);
  if (dg == nullptr || stop_.load(std::memory_order_acquire) || silent_.load(std::memory_order_relaxed)) return;
  thread_local std::vector<uint8_t> bytes(kDatagramBytes);
  thread_local std::vector<std::span<const uint8_t>> records;
  records.clear();
  size_t used = 0;
  // One batch at most: whatever is left wakes the downlink as usual.
  while (records.size() < kDatagramBatch && bytes.size() - used >= 1 + static_cast<size_t>(mtu_)) {
    long n = tun_.Read({bytes.data() + used + 1, bytes.size() - used - 1});
    if (n <= 0) break;
    bytes[used] = 0;
    records.emplace_back(bytes.data() + used, static_cast<size_t>(n) + 1);
    used += static_cast<size_t>(n) + 1;
  }
  if (records.empty() || dg->SendBatch(records)) return;
  // The path failed meanwhile: these packets go out on TLS, as the
  // downlink's would (it holds no frames of its own while we hold it).
  AttachDatagram(nullptr);
  (void)sendOnTls(records);
}

bool Tunnel::sendOnTls(std::span<const std::span<const uint8_t>> records) {
  alignas(16) uint8_t batch[kRecord];
  thread_local Frames frames;
  frames.clear();
  size_t used = 0;
  auto flush = [&] {
    bool ok = sendBatch(batch, frames, used);
    frames.clear();
    used = 0;
    return ok;
  };
  return framePackets(records, batch, kRecord, frames, used, c_, flush) && flush();
}

void Tunnel::queueDownlink(TunDevice& q) {
  std::vector<uint8_t> bytes(kDatagramBytes);
  std::vector<std::span<const uint8_t>> records;
  records.reserve(kDatagramBatch);
  pollfd fds[2] = {{q.fd(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
  while (!stop_.load(std::memory_order_acquire)) {
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) return;
    // Everything the queue holds, a batch (two GSO sends) at a time.
    while (!stop_.load(std::memory_order_acquire)) {
      records.clear();
      size_t used = 0;
      while (records.size() < kDatagramBatch && bytes.size() - used >= 1 + static_cast<size_t>(mtu_)) {
        long n = q.Read({bytes.data() + used + 1, bytes.size() - used - 1});
        if (n <= 0) break;
        bytes[used] = 0;
        records.emplace_back(bytes.data() + used, static_cast<size_t>(n) + 1);
        used += static_cast<size_t>(n) + 1;
      }
      if (records.empty()) break;
      if (silent_.load(std::memory_order_relaxed)) continue;  // nothing goes out any more
      DatagramPath* dg = datagram_.load(std::memory_order_acquire);
      if (dg != nullptr && dg->SendBatch(records)) continue;
      if (dg != nullptr) AttachDatagram(nullptr);
      std::lock_guard hold(downMu_);
      if (!sendOnTls(records)) return;
    }
  }
}

void Tunnel::wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void Tunnel::Stop(const std::string& reason) {
  {
    std::lock_guard lock(reasonMu_);
    if (reason_.empty()) reason_ = reason;
  }
  stop_.store(true, std::memory_order_release);
  conn_.Shutdown();
  wake();
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
}

void Tunnel::goSilent(const char* why) {
  if (silent_.exchange(true)) return;
  rec_.Event("tunnel_silent", {{"tunnel", state_.id}, {"after", why}});
}

void Tunnel::WriteToTun(std::span<const uint8_t> packet) {
  if (!tun_.Write(packet)) relaxedAdd(c_.tunWriteErrors, 1);
}

void Tunnel::WriteBatchToTun(std::span<const std::span<uint8_t>> packets) {
  // A scenario that holds frames until several share a record stalls a flow
  // whose receiver, given joined runs, acknowledges only once per run (the
  // datapath test's upload took minutes): there the packets go one by one,
  // as a gateway without the offload writes them.
  if (d_.framesPerRecord > 0) {
    for (auto p : packets) WriteToTun(p);
    return;
  }
  if (size_t failed = tun_.WriteBatch(packets)) relaxedAdd(c_.tunWriteErrors, failed);
}

std::string Tunnel::Run(std::span<const uint8_t> early) {
  if (d_.recordFrames) {
    upRecord_ = std::fopen(rec_.FramesFile(state_.id, "up").c_str(), "wb");
    downRecord_ = std::fopen(rec_.FramesFile(state_.id, "down").c_str(), "wb");
  }
  std::thread down([this] {
    try {
      downlink();
      Stop("downlink ended");
    } catch (const std::exception& e) {
      Stop(std::string("downlink fault: ") + e.what());
    }
  });
  std::vector<std::thread> queues;
  for (size_t i = 1; i < tun_.QueueCount(); ++i)
    queues.emplace_back([this, i] {
      try {
        queueDownlink(tun_.Queue(i));
      } catch (const std::exception& e) {
        Stop(std::string("queue downlink fault: ") + e.what());
      }
    });
  try {
    uplink(early);
    Stop("uplink ended");
  } catch (const std::exception& e) {
    Stop(std::string("uplink fault: ") + e.what());
  }
  down.join();
  for (auto& t : queues) t.join();
  if (upRecord_) std::fclose(upRecord_);
  {
    // The DTLS thread may still be sending for us (SendWhatTunHolds) and
    // fall back to TLS records, which are written to this file.
    std::lock_guard hold(downMu_);
    if (downRecord_) std::fclose(downRecord_);
    downRecord_ = nullptr;
  }
  std::lock_guard lock(reasonMu_);
  return reason_;
}

// ---- uplink: TLS stream → frames → TUN ----

void Tunnel::uplink(std::span<const uint8_t> early) {
  std::vector<uint8_t> buf(kUplinkBuffer);
  size_t have = std::min(early.size(), buf.size());
  std::memcpy(buf.data(), early.data(), have);
  relaxedAdd(c_.bytesReceived, have);
  if (upRecord_ && have) std::fwrite(buf.data(), 1, have, upRecord_);

  std::vector<std::span<uint8_t>> toTun;
  toTun.reserve(kUplinkBuffer / 28);
  for (;;) {
    size_t pos = 0;
    while (have - pos >= 8) {
      size_t len = static_cast<size_t>(buf[pos + 4] << 8 | buf[pos + 5]);
      if (have - pos < 8 + len) break;
      handleFrame(buf.data() + pos, len, toTun);
      pos += 8 + len;
      if (stop_.load(std::memory_order_acquire)) break;
    }
    // Before the bytes move: the packets still point into buf.
    if (!toTun.empty()) {
      WriteBatchToTun(toTun);
      toTun.clear();
    }
    if (stop_.load(std::memory_order_acquire)) return;
    if (pos) {
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
    }
    if (stop_.load(std::memory_order_acquire)) return;
    auto n = conn_.Read(std::span<uint8_t>(buf.data() + have, buf.size() - have));
    if (!n) {
      Stop(n.error().text());
      return;
    }
    if (*n == 0) {
      Stop("client closed the connection");
      return;
    }
    relaxedAdd(c_.bytesReceived, *n);
    if (upRecord_) std::fwrite(buf.data() + have, 1, *n, upRecord_);
    have += *n;
  }
}

void Tunnel::handleFrame(uint8_t* f, size_t len, std::vector<std::span<uint8_t>>& toTun) {
  relaxedAdd(c_.framesReceived, 1);
  ++framesIn_;
  if (f[0] != 'S' || f[1] != 'T' || f[2] != 'F' || f[3] != 1) relaxedAdd(c_.badHeaders, 1);
  switch (f[6]) {
    case 0:
      relaxedAdd(c_.dataFramesReceived, 1);
      if (len && !silent_.load(std::memory_order_relaxed)) toTun.emplace_back(f + 8, len);
      break;
    case 3:
      relaxedAdd(c_.dpdRequestsReceived, 1);
      if (d_.answerDpd && !silent_.load(std::memory_order_relaxed)) {
        dpdOwed_.fetch_add(1, std::memory_order_relaxed);
        wake();
      }
      break;
    case 4:
      relaxedAdd(c_.dpdResponsesReceived, 1);
      break;
    case 5:
      relaxedAdd(c_.disconnectsReceived, 1);
      rec_.Event("client_disconnect", {{"tunnel", state_.id}});
      Stop("client sent disconnect");
      return;
    case 7:
      relaxedAdd(c_.keepalivesReceived, 1);
      break;
    default:
      relaxedAdd(c_.otherFramesReceived, 1);
      break;
  }
  if (d_.silentAfterFrames >= 0 && framesIn_ >= d_.silentAfterFrames) goSilent("frames");
  if (d_.dropAfterFrames >= 0 && framesIn_ >= d_.dropAfterFrames) Stop("dropped after frames");
}

// ---- downlink: TUN → frames → TLS records ----

bool Tunnel::writeRecord(std::span<const uint8_t> bytes) {
  if (auto st = conn_.Write(bytes); !st) {
    Stop(st.error().text());
    return false;
  }
  relaxedAdd(c_.bytesSent, bytes.size());
  relaxedAdd(c_.recordsSent, 1);
  if (downRecord_) std::fwrite(bytes.data(), 1, bytes.size(), downRecord_);
  return true;
}

bool Tunnel::sendBatch(uint8_t* batch, const std::vector<std::pair<uint32_t, uint32_t>>& frames, size_t used) {
  if (frames.empty()) return true;
  if (d_.splitFrames) {
    for (auto [off, len] : frames) {
      uint32_t cut = std::max<uint32_t>(1, len / 2);
      if (!writeRecord({batch + off, cut}) || !writeRecord({batch + off + cut, len - cut})) return false;
    }
  } else if (d_.coalesce || d_.framesPerRecord > 0) {
    if (!writeRecord({batch, used})) return false;
  } else {
    for (auto [off, len] : frames)
      if (!writeRecord({batch + off, len})) return false;
  }
  relaxedAdd(c_.framesSent, frames.size());
  return true;
}

void Tunnel::downlink() {
  // One record's worth per write where the scenario shapes records.
  const size_t cap = d_.coalesce && d_.framesPerRecord <= 0 && !d_.splitFrames ? kCoalescedWrite : kRecord;
  std::vector<uint8_t> batchBytes(cap);
  uint8_t* const batch = batchBytes.data();
  Frames frames;
  frames.reserve(cap / 28);
  size_t used = 0;
  std::vector<uint8_t> dgBatch(kDatagramBytes);
  std::vector<std::span<const uint8_t>> dgRecords;
  dgRecords.reserve(kDatagramBatch);

  const auto never = Clock::time_point::max();
  const auto dpdPeriod = std::chrono::seconds(d_.dpdInterval);
  auto nextDpd = d_.dpdInterval > 0 ? Clock::now() + dpdPeriod : never;
  auto silentAt = after(d_.silentAfterSeconds);
  auto dropAt = after(d_.dropAfterSeconds);
  auto disconnectAt = after(d_.disconnectAfterSeconds);
  auto holdUntil = never;
  const size_t group = d_.framesPerRecord > 0 ? static_cast<size_t>(d_.framesPerRecord) : 0;
  const auto start = Clock::now();
  size_t nextInject = 0;
  auto injectAt = [&] {
    if (nextInject >= d_.inject.size()) return never;
    return start + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(d_.inject[nextInject].afterSeconds));
  };

  auto flush = [&]() {
    bool ok = sendBatch(batch, frames, used);
    frames.clear();
    used = 0;
    holdUntil = never;
    return ok;
  };
  // A scenario's raw bytes, in records of at most kRecord, after what is queued.
  // The event is written however far the bytes got: a client that gives
  // up on them mid-way fails the writes.
  auto inject = [&](const Injection& in) {
    if (!flush()) return false;
    std::vector<uint8_t> record;
    record.reserve(kRecord);
    uint64_t total = 0;
    bool ok = true;
    auto put = [&] {
      ok = writeRecord(record);
      if (ok) total += record.size();
      record.clear();
      return ok;
    };
    for (long i = 0; ok && i < in.repeat; ++i) {
      for (size_t at = 0; ok && at < in.bytes.size();) {
        size_t n = std::min(in.bytes.size() - at, kRecord - record.size());
        record.insert(record.end(), in.bytes.begin() + static_cast<long>(at),
                      in.bytes.begin() + static_cast<long>(at + n));
        at += n;
        if (record.size() == kRecord) put();
      }
    }
    if (ok && !record.empty()) put();
    rec_.Event("injected", {{"tunnel", state_.id}, {"bytes", total}, {"complete", ok}, {"close", in.close}});
    if (ok && in.close) Stop("closed after injected bytes");
    return ok && !in.close;
  };
  auto addControl = [&](uint8_t type) {
    if (cap - used < 8 && !flush()) return false;
    putHeader(batch + used, 0, type);
    frames.emplace_back(static_cast<uint32_t>(used), 8u);
    used += 8;
    return group == 0 || frames.size() < group || flush();
  };

  for (int i = 0; i < d_.strayIpv6; ++i) {
    if (cap - used < 8 + 48 && !flush()) return;
    size_t n = strayIpv6(batch + used + 8, static_cast<uint16_t>(i));
    putHeader(batch + used, static_cast<uint16_t>(n), 0);
    frames.emplace_back(static_cast<uint32_t>(used), static_cast<uint32_t>(8 + n));
    used += 8 + n;
    relaxedAdd(c_.dataFramesSent, 1);
  }
  if (!flush()) return;

  pollfd fds[2] = {{tun_.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (!stop_.load(std::memory_order_acquire)) {
    auto deadline = std::min({nextDpd, silentAt, dropAt, disconnectAt, holdUntil, injectAt()});
    int timeout = 1000;
    if (deadline != never) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1000));
    }
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      Stop(std::string("poll: ") + std::strerror(errno));
      return;
    }
    if (stop_.load(std::memory_order_acquire)) return;
    // The TUN's reader and the sender of this tunnel's records: this thread,
    // or the DTLS thread right after it wrote to the TUN (SendWhatTunHolds).
    std::lock_guard hold(downMu_);
    auto now = Clock::now();
    if (now >= dropAt) {
      Stop("dropped after seconds");
      return;
    }
    if (now >= disconnectAt) {
      // The gateway ends the session (a kick): one type 5 frame, then
      // silence on an open connection, so only the frame can end the tunnel.
      disconnectAt = never;
      if (!addControl(5) || !flush()) return;
      rec_.Event("disconnect_sent", {{"tunnel", state_.id}});
      goSilent("disconnect");
      continue;
    }
    for (; now >= injectAt(); ++nextInject)
      if (!inject(d_.inject[nextInject])) return;
    if (now >= silentAt) {
      goSilent("seconds");
      silentAt = never;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] auto n = ::read(wakeFd_, &v, sizeof v);
    }

    if (silent_.load(std::memory_order_relaxed)) {
      // Nothing goes out any more; what the private side sends is dropped.
      while (tun_.Read({batch, cap}) > 0) {
      }
      dpdOwed_.store(0, std::memory_order_relaxed);
      frames.clear();
      used = 0;
      holdUntil = never;
      nextDpd = silentAt = never;
      continue;
    }

    for (uint32_t owed = dpdOwed_.exchange(0, std::memory_order_relaxed); owed; --owed) {
      if (!addControl(4)) return;
      relaxedAdd(c_.dpdResponsesSent, 1);
    }
    if (now >= nextDpd) {
      if (!addControl(3)) return;
      relaxedAdd(c_.dpdRequestsSent, 1);
      nextDpd = now + dpdPeriod;
    }

    // With the DTLS path attached, packets become records in dgBatch (the
    // type byte right in front of each) and leave together; a failed path
    // is detached and its batch goes out on TLS instead.
    size_t dgUsed = 0;
    dgRecords.clear();
    auto sendDatagrams = [&](DatagramPath* dg) {
      if (dgRecords.empty()) return true;
      if (!dg->SendBatch(dgRecords)) {
        AttachDatagram(nullptr);
        if (!framePackets(dgRecords, batch, cap, frames, used, c_, flush)) return false;
      }
      dgRecords.clear();
      dgUsed = 0;
      return true;
    };
    for (;;) {
      DatagramPath* dg = datagram_.load(std::memory_order_acquire);
      if (dg != nullptr) {
        if ((dgBatch.size() - dgUsed < 1 + static_cast<size_t>(mtu_) || dgRecords.size() == kDatagramBatch) &&
            !sendDatagrams(dg))
          return;
        long n = tun_.Read({dgBatch.data() + dgUsed + 1, dgBatch.size() - dgUsed - 1});
        if (n <= 0) break;
        dgBatch[dgUsed] = 0;
        dgRecords.emplace_back(dgBatch.data() + dgUsed, static_cast<size_t>(n) + 1);
        dgUsed += static_cast<size_t>(n) + 1;
        continue;
      }
      if (cap - used < 8 + static_cast<size_t>(mtu_) && !flush()) return;
      long n = tun_.Read({batch + used + 8, cap - used - 8});
      if (n <= 0) break;
      putHeader(batch + used, static_cast<uint16_t>(n), 0);
      frames.emplace_back(static_cast<uint32_t>(used), static_cast<uint32_t>(8 + n));
      used += 8 + static_cast<size_t>(n);
      relaxedAdd(c_.dataFramesSent, 1);
      if (group && frames.size() >= group && !flush()) return;
    }
    if (DatagramPath* dg = datagram_.load(std::memory_order_acquire); dg != nullptr || !dgRecords.empty()) {
      if (dg == nullptr) {
        // Detached meanwhile: what was read goes out on TLS.
        struct Failed final : DatagramPath {
          bool Send(std::span<const uint8_t>) override { return false; }
        } failed;
        if (!sendDatagrams(&failed)) return;
      } else if (!sendDatagrams(dg)) {
        return;
      }
    }

    if (group == 0) {
      if (!flush()) return;
    } else if (!frames.empty()) {
      if (holdUntil == never) holdUntil = now + kHoldLimit;
      if (now >= holdUntil && !flush()) return;
    }
  }
}

}  // namespace velmo::lab
