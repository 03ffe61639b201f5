#include "bridge/http_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <thread>

#include <fmt/core.h>

#include "bridge/accept_connection.h"
#include "bridge/ws_frame.h"
#include "logger/logger.h"
#include "utils/platform.h"

namespace velmo::bridge {

namespace {

using Clock = std::chrono::steady_clock;

// One recv; also what a WebSocket connection holds read but not yet parsed.
constexpr size_t kReadChunk = 64 * 1024;
// A file's body goes out this much at a time.
constexpr size_t kFileChunk = 64 * 1024;
// A page silent this long gets a ping, as browsers expect of an idle socket.
constexpr std::chrono::seconds kIdlePing{30};
// After we close: how long the peer's remaining bytes are read and dropped,
// so that closing with them unread (a reset) cannot destroy the last answer.
constexpr std::chrono::seconds kLinger{2};
// Out of descriptors: how long accepting pauses instead of spinning.
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr int kAcceptsPerTurn = 64;
// Work one connection may do per turn of the loop (pipelined requests,
// queued frames) before the others get theirs.
constexpr int kStepsPerTurn = 16;
// A buffer that held a large answer is given back once it is sent.
constexpr size_t kKeepCapacity = 256 * 1024;

// RFC 9110 §5.6.7, with C names so that no locale changes them.
std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                     kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

struct Conn {
  enum State {
    kHead,       // reading a request head
    kAnswer,     // writing an answer; nothing is read
    kWebSocket,  // frames both ways
    kClosing,    // our last bytes go out, then the peer's are read and dropped
  };

  ~Conn() {
    if (fd >= 0) ::close(fd);
    if (bodyFd >= 0) ::close(bodyFd);
  }

  int fd = -1;
  uint64_t seq = 0;  // accept order: the oldest head makes room first
  State state = kHead;
  bool dead = false;
  Clock::time_point deadline;      // the head's (kHead) or the linger's end (kClosing)
  Clock::time_point lastProgress;  // output last taken by the peer, or queued into an empty buffer
  bool headStarted = false;        // a byte of the current head has come
  size_t scanned = 0;              // in[0, scanned) holds no head end

  std::string in;  // read, not yet used
  std::string out;
  size_t outAt = 0;  // out[0, outAt) is sent
  int bodyFd = -1;
  uint64_t bodyLeft = 0;
  bool closeAfter = false;
  bool shutDown = false;  // our side is shut (kClosing)

  std::shared_ptr<WebSocketPeer> peer;
  std::unique_ptr<FrameReader> reader;
  bool taken = false;  // a message of the peer's is in out
  Clock::time_point lastInput;
  bool pingSent = false;

  bool pending() const { return outAt < out.size() || bodyLeft > 0; }
};

}  // namespace

struct HttpListener::Loop {
  Loop(const std::string& n, const ListenerLimits& l, RequestHandler& h) : name(n), limits(l), handler(h) {}

  ~Loop() {
    if (listenFd >= 0) ::close(listenFd);
    if (wakeRead >= 0) ::close(wakeRead);
    if (const int w = wakeWrite.exchange(-1); w >= 0) ::close(w);
  }

  void run() {
    try {
      turns();
    } catch (const std::exception& e) {
      logger::Error(name + " listener error:", {{"error", e.what()}});
    }
    for (auto& c : conns) {
      closePeer(*c);
      c.reset();
    }
    conns.clear();
    ::close(listenFd);  // the port is free once Stop returns
    listenFd = -1;
    logger::Info(name + " listener exit");
  }

  void turns() {
    std::vector<pollfd> fds;
    std::vector<char> buf(kReadChunk);
    while (!stopping.load()) {
      Clock::time_point now = Clock::now();
      bool more = false;
      for (auto& c : conns) more |= service(*c, now);
      sweep();
      fds.clear();
      fds.push_back({wakeRead, POLLIN, 0});
      fds.push_back({now >= acceptPausedUntil ? listenFd : -1, POLLIN, 0});
      for (auto& c : conns) {
        short events = 0;
        if (wantsInput(*c)) events |= POLLIN;
        if (c->pending()) events |= POLLOUT;
        fds.push_back({c->fd, events, 0});
      }
      const int n = ::poll(fds.data(), fds.size(), more ? 0 : timeoutMs(now));
      if (n < 0 && errno != EINTR) {
        logger::Error(name + " listener error:", {{"error", std::strerror(errno)}});
        return;
      }
      now = Clock::now();
      if (fds[0].revents != 0) drainWake();
      const size_t polled = conns.size();
      for (size_t i = 0; i < polled; ++i) {
        Conn& c = *conns[i];
        const short re = fds[i + 2].revents;
        if ((re & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
          kill(c);  // reset or gone both ways: nothing more can be sent or read
          continue;
        }
        if ((re & POLLIN) != 0) readFrom(c, buf, now);
        if ((re & POLLOUT) != 0 && !c.dead) flush(c, now);
      }
      if ((fds[1].revents & POLLIN) != 0) acceptNew(now);
      expire(now);
    }
  }

  // --- one connection ---

  bool wantsInput(const Conn& c) const {
    switch (c.state) {
      case Conn::kHead:
        return c.in.size() <= limits.maxHeadBytes;
      case Conn::kAnswer:
        return false;  // a pipelined request waits in the socket until this answer is out
      case Conn::kWebSocket:
        return c.in.size() < kReadChunk && c.peer->Accepting();
      case Conn::kClosing:
        return true;
    }
    return false;
  }

  void readFrom(Conn& c, std::vector<char>& buf, Clock::time_point now) {
    if (!wantsInput(c)) return;
    const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (!wouldBlock(errno) && errno != EINTR) kill(c);
      return;
    }
    if (n == 0) {  // the peer has finished sending
      kill(c);
      return;
    }
    switch (c.state) {
      case Conn::kClosing:
        return;  // dropped
      case Conn::kWebSocket:
        c.lastInput = now;
        c.pingSent = false;
        break;
      default:
        c.headStarted = true;
        break;
    }
    c.in.append(buf.data(), static_cast<size_t>(n));
    service(c, now);
  }

  // Moves what can move without waiting: answers into the socket, heads to
  // the handler, frames to the peer. True when work is left for the next turn.
  bool service(Conn& c, Clock::time_point now) {
    for (int step = 0; step < kStepsPerTurn; ++step) {
      if (c.dead) return false;
      flush(c, now);
      if (c.dead) return false;
      bool progress = false;
      if (c.state == Conn::kHead && !c.in.empty()) progress = takeHead(c, now);
      if (c.state == Conn::kWebSocket) progress = serviceWebSocket(c, now);
      if (!progress) return false;
    }
    return true;
  }

  // True when a head was taken (or refused).
  bool takeHead(Conn& c, Clock::time_point now) {
    // Empty lines before a request are dropped as they come, and the search
    // for the head's end resumes where it stopped: a head trickled a byte at
    // a time is scanned once, not once per byte.
    size_t lead = 0;
    while (c.in.compare(lead, 2, "\r\n") == 0) lead += 2;
    if (lead > 0) {
      c.in.erase(0, lead);
      c.scanned = 0;
    }
    auto len = RequestHeadLength(c.in, c.scanned);
    if (!len) {
      if (c.in.size() > limits.maxHeadBytes) {
        refuse(c, 431, now);
        return true;
      }
      c.scanned = c.in.size() < 3 ? 0 : c.in.size() - 3;
      return false;
    }
    c.scanned = 0;
    if (*len > limits.maxHeadBytes) {
      refuse(c, 431, now);
      return true;
    }
    auto head = ParseRequestHead(std::string_view(c.in).substr(0, *len));
    c.in.erase(0, *len);
    if (!head) {
      refuse(c, head.error(), now);
      return true;
    }
    Response r;
    try {
      r = handler(*head);
    } catch (const std::exception& e) {
      logger::Error(name + " handler error:", {{"error", e.what()}});
      r = Response{.status = 500, .close = true};
    }
    answer(c, &*head, std::move(r), now);
    return true;
  }

  void refuse(Conn& c, int status, Clock::time_point now) {
    logger::Debug(name + " refused a request", {{"status", status}});
    answer(c, nullptr, Response{.status = status, .close = true}, now);
  }

  void answer(Conn& c, const RequestHead* head, Response r, Clock::time_point now) {
    startOutput(c, now);
    std::string& out = c.out;
    out += fmt::format("HTTP/1.1 {} {}\r\n", r.status, StatusText(r.status));
    for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
    if (r.status == 101 && r.upgrade) {
      out += "\r\n";
      c.state = Conn::kWebSocket;
      c.peer = std::move(r.upgrade);
      c.reader = std::make_unique<FrameReader>(limits.maxMessageBytes);
      c.lastInput = now;
      return;  // bytes after the head are the page's first frames
    }
    c.closeAfter = r.close || head == nullptr || !head->KeepAlive() || head->HasBody();
    out += fmt::format("Date: {}\r\nContent-Length: {}\r\nConnection: {}\r\n\r\n", httpDate(),
                       r.body.size() + r.bodyLength, c.closeAfter ? "close" : "keep-alive");
    if (!r.headOnly) {
      out += r.body;
      c.bodyFd = r.bodyFd;
      c.bodyLeft = r.bodyLength;
    } else if (r.bodyFd >= 0) {
      ::close(r.bodyFd);
    }
    if (c.bodyFd < 0) c.bodyLeft = 0;
    c.state = Conn::kAnswer;
    if (c.closeAfter) c.in.clear();  // whatever follows is not read as a request
  }

  bool serviceWebSocket(Conn& c, Clock::time_point now) {
    bool progress = false;
    if (!c.pending()) {
      if (c.taken) {
        c.taken = false;
        c.peer->Flushed();
      }
      if (auto next = c.peer->NextOutgoing()) {
        startOutput(c, now);
        AppendFrame(c.out, ws::kText, *next);
        c.taken = true;
        progress = true;
      }
    }
    if (!c.pingSent && now - c.lastInput >= kIdlePing) {
      startOutput(c, now);
      AppendFrame(c.out, ws::kPing, {});
      c.pingSent = true;
      progress = true;
    }
    // What the reader took is cut from the buffer once, not frame by frame.
    size_t used = 0;
    while (c.state == Conn::kWebSocket && used < c.in.size() && c.peer->Accepting()) {
      std::string_view rest = std::string_view(c.in).substr(used);
      const size_t before = rest.size();
      FrameReader::Event ev = c.reader->Next(rest);
      used += before - rest.size();
      if (ev.kind == FrameReader::Event::kNeedMore) break;
      progress = true;
      onFrame(c, std::move(ev), now);  // a close empties the buffer
    }
    if (c.state == Conn::kWebSocket) c.in.erase(0, used);
    if (c.state == Conn::kWebSocket && c.in.capacity() > kKeepCapacity && c.in.empty()) c.in.shrink_to_fit();
    return progress;
  }

  void onFrame(Conn& c, FrameReader::Event ev, Clock::time_point now) {
    using Event = FrameReader::Event;
    switch (ev.kind) {
      case Event::kText:
      case Event::kBinary:
        c.peer->OnMessage(std::move(ev.data), ev.kind == Event::kBinary);
        return;
      case Event::kPing:
        startOutput(c, now);
        AppendFrame(c.out, ws::kPong, ev.data);
        return;
      case Event::kPong:
      case Event::kNeedMore:
        return;
      case Event::kClose: {
        // Answered with the page's own code, as RFC 6455 §5.5.1 asks.
        startOutput(c, now);
        AppendFrame(c.out, ws::kClose, std::string_view(ev.data).substr(0, 2));
        startClosing(c, now);
        return;
      }
      case Event::kTooLarge: {
        logger::Warn(name + " page sent a message too large, closing it");
        auto last = c.peer->OnTooLarge();
        startOutput(c, now);
        if (last) AppendFrame(c.out, ws::kText, *last);
        AppendClose(c.out, ws::kTooBig);
        startClosing(c, now);
        return;
      }
      case Event::kProtocolError:
        logger::Warn(name + " page broke the WebSocket protocol, closing it");
        startOutput(c, now);
        AppendClose(c.out, ws::kProtocolError);
        startClosing(c, now);
        return;
    }
  }

  void startOutput(Conn& c, Clock::time_point now) {
    if (!c.pending()) c.lastProgress = now;
  }

  void startClosing(Conn& c, Clock::time_point now) {
    closePeer(c);
    c.reader.reset();
    c.state = Conn::kClosing;
    c.deadline = now + kLinger;
    c.in.clear();
    c.in.shrink_to_fit();
  }

  // Sends what the socket takes now.
  void flush(Conn& c, Clock::time_point now) {
    while (c.pending()) {
      if (c.outAt == c.out.size()) {
        c.out.clear();
        c.outAt = 0;
        c.out.resize(static_cast<size_t>(std::min<uint64_t>(kFileChunk, c.bodyLeft)));
        const ssize_t n = ::read(c.bodyFd, c.out.data(), c.out.size());
        if (n <= 0) {  // the file shrank under us: the length told cannot be kept
          kill(c);
          return;
        }
        c.out.resize(static_cast<size_t>(n));
        c.bodyLeft -= static_cast<uint64_t>(n);
      }
      const ssize_t n = ::send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, utils::platform::SendNoSignal());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (!wouldBlock(errno)) kill(c);
        return;
      }
      c.outAt += static_cast<size_t>(n);
      c.lastProgress = now;
    }
    c.out.clear();
    c.outAt = 0;
    if (c.out.capacity() > kKeepCapacity) c.out.shrink_to_fit();
    switch (c.state) {
      case Conn::kAnswer:
        if (c.bodyFd >= 0) ::close(c.bodyFd);
        c.bodyFd = -1;
        if (c.closeAfter) {
          startClosing(c, now);
          flush(c, now);  // shuts our side at once
          return;
        }
        c.state = Conn::kHead;
        c.deadline = now + limits.headDeadline;
        c.headStarted = !c.in.empty();
        return;
      case Conn::kClosing:
        if (!c.shutDown) ::shutdown(c.fd, SHUT_WR);
        c.shutDown = true;
        return;
      default:
        return;
    }
  }

  void closePeer(Conn& c) {
    if (auto peer = std::move(c.peer)) peer->OnClosed();
  }

  void kill(Conn& c) {
    c.dead = true;
    closePeer(c);
  }

  void sweep() {
    std::erase_if(conns, [](const std::unique_ptr<Conn>& c) { return c->dead; });
  }

  // --- deadlines ---

  void expire(Clock::time_point now) {
    for (auto& p : conns) {
      Conn& c = *p;
      if (c.dead) continue;
      if (c.pending() && now - c.lastProgress >= limits.stallDeadline) {
        logger::Debug(name + " peer took nothing for too long, closing it");
        kill(c);
      } else if (c.state == Conn::kHead && now >= c.deadline) {
        if (c.headStarted) {
          refuse(c, 408, now);
          service(c, now);
        } else {
          kill(c);  // an idle connection: closed without a word
        }
      } else if (c.state == Conn::kClosing && now >= c.deadline) {
        kill(c);
      }
    }
  }

  int timeoutMs(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (now < acceptPausedUntil) consider(acceptPausedUntil);
    for (const auto& c : conns) {
      if (c->pending()) consider(c->lastProgress + limits.stallDeadline);
      if (c->state == Conn::kHead || c->state == Conn::kClosing) consider(c->deadline);
      if (c->state == Conn::kWebSocket && !c->pingSent) consider(c->lastInput + kIdlePing);
    }
    if (!next) return -1;
    if (*next <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
  }

  // --- accepting ---

  void acceptNew(Clock::time_point now) {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      const int fd = AcceptConnection(listenFd);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (wouldBlock(errno)) return;
        // Out of descriptors (or memory): waiting connections stay queued in the kernel.
        if (!pauseWarned) logger::Warn(name + " cannot accept:", {{"error", std::strerror(errno)}});
        pauseWarned = true;
        acceptPausedUntil = now + kAcceptPause;
        return;
      }
      if (liveCount() >= limits.maxConnections && !evictOne()) {
        ::close(fd);  // every connection is a page or an answer under way
        continue;
      }
      // Answers and frames are written whole: no reason to hold the last segment back.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->seq = nextSeq++;
      c->deadline = now + limits.headDeadline;
      c->lastProgress = now;
      conns.push_back(std::move(c));
    }
  }

  size_t liveCount() const {
    return static_cast<size_t>(std::count_if(conns.begin(), conns.end(), [](const auto& c) { return !c->dead; }));
  }

  // Makes room: the oldest connection that is closing, else the oldest one
  // still sending its head. A page, or a request being answered, is never
  // pushed out by a newcomer.
  bool evictOne() {
    Conn* victim = nullptr;
    for (Conn::State state : {Conn::kClosing, Conn::kHead}) {
      for (auto& c : conns)
        if (!c->dead && c->state == state && (victim == nullptr || c->seq < victim->seq)) victim = c.get();
      if (victim != nullptr) break;
    }
    if (victim == nullptr) return false;
    kill(*victim);
    return true;
  }

  // Emptied before the flag is cleared: a Wake that finds it still set has
  // queued its frames before this, and the turn that follows sees them.
  void drainWake() {
    char sink[64];
    while (::read(wakeRead, sink, sizeof sink) > 0) {
    }
    wakePending.store(false);
  }

  const std::string& name;
  const ListenerLimits& limits;
  RequestHandler& handler;
  int listenFd = -1;
  int wakeRead = -1;
  std::atomic<int> wakeWrite{-1};
  std::atomic<bool> wakePending{false};
  std::atomic<bool> stopping{false};
  std::thread thread;
  // The loop thread's alone, as is everything below.
  std::vector<std::unique_ptr<Conn>> conns;
  uint64_t nextSeq = 0;
  Clock::time_point acceptPausedUntil{};
  bool pauseWarned = false;
};

HttpListener::HttpListener(std::string name, ListenerLimits limits, RequestHandler handler)
    : name_(std::move(name)), limits_(limits), handler_(std::move(handler)) {}

HttpListener::~HttpListener() { Stop(); }

base::Status HttpListener::Start(const std::string& address, int port) {
  if (loop_) return base::Fail(name_ + " already started");
  auto loop = std::make_unique<Loop>(name_, limits_, handler_);
  const std::string where = fmt::format("{}:{}", address, port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
    return base::Fail(fmt::format("{} cannot listen on {}: not an IPv4 address and port", name_, where));
  int pipeFds[2];
  if (utils::platform::OpenPipe(pipeFds) != 0)
    return base::Fail(fmt::format("{}: no wake pipe: {}", name_, std::strerror(errno)));
  loop->wakeRead = pipeFds[0];
  loop->wakeWrite.store(pipeFds[1]);
  loop->listenFd = utils::platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
  if (loop->listenFd < 0) return base::Fail(fmt::format("{}: no socket: {}", name_, std::strerror(errno)));
  const int one = 1;
  ::setsockopt(loop->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(loop->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(loop->listenFd, 128) != 0) {
    const int e = errno;  // EADDRINUSE lets the caller take another port
    return base::Fail(
        base::Error::System(fmt::format("{} cannot listen on {}: {}", name_, where, std::strerror(e)), e));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(loop->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return base::Fail(fmt::format("{} has no listening port: {}", name_, std::strerror(errno)));
  port_ = ntohs(addr.sin_port);
  // Set before the thread runs: its pages may call Wake at once.
  loop_ = std::move(loop);
  Loop* l = loop_.get();
  loop_->thread = std::thread([l] { l->run(); });
  return {};
}

void HttpListener::Stop() {
  if (!loop_ || !loop_->thread.joinable()) return;
  loop_->stopping.store(true);
  Wake();
  loop_->thread.join();
}

void HttpListener::Wake() {
  Loop* l = loop_.get();
  if (l == nullptr || l->wakePending.exchange(true)) return;
  const int fd = l->wakeWrite.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);  // full: a wake is already waiting
  }
}

}  // namespace velmo::bridge
