#include "bridge/bridge.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "bridge/http_listener.h"
#include "bridge/task_pool.h"
#include "bridge/token.h"
#include "bridge/ws_frame.h"
#include "logger/logger.h"
#include "utils/hex.h"

namespace velmo::bridge {

namespace {

// A page reads its frames at once; 256 is minutes of once-a-second status
// before a page that stopped reading loses any.
constexpr size_t kSendQueueFrames = 256;
// Requests of one page whose answers are not yet written; the next request
// is read only when one is. Above the task pool's bound, so the pool's
// "busy" answer is what a flooding page sees.
constexpr size_t kAnswerSlots = 128;
// How long Stop waits for a page to take the frames queued for it.
constexpr std::chrono::milliseconds kStopDrain{500};
// Far above any message of the protocol; a larger one closes the page.
constexpr size_t kMaxMessageBytes = 1 << 20;

// One open page. The listener's thread reads its frames and writes what is
// queued here; any thread queues, so a page that stops reading blocks
// nobody: only its own queue fills.
//
// An answer is never dropped while the page is open: each request takes an
// answer slot before it is handled, and the listener reads nothing more from
// a page with no free slot, so a page that sends faster than it reads is
// slowed down instead. Only the frames the core sends on its own are dropped
// for a page that stops reading.
class Page : public WebSocketPeer, public std::enable_shared_from_this<Page> {
 public:
  Page(Bridge::Impl& bridge, uint64_t id) : bridge_(bridge), id_(id) {}

  uint64_t id() const { return id_; }

  // --- the listener's thread ---

  bool Accepting() override {
    std::lock_guard lock(mu_);
    return !closed_ && answersOwed_ < kAnswerSlots;
  }

  void OnMessage(std::string message, bool binary) override;

  std::optional<std::string> OnTooLarge() override {
    Request tooLarge;
    tooLarge.fault = "message too large";
    return FaultFrame(tooLarge);
  }

  std::optional<std::string> NextOutgoing() override {
    std::lock_guard lock(mu_);
    if (closed_ || frames_.empty()) return std::nullopt;
    Frame frame = std::move(frames_.front());
    frames_.pop_front();
    if (frame.answer)
      --answersOwed_;
    else
      --events_;
    writing_ = true;
    return std::move(frame.text);
  }

  void Flushed() override {
    std::lock_guard lock(mu_);
    writing_ = false;
    cv_.notify_all();
  }

  void OnClosed() override;

  // --- any thread ---

  // Once per slot taken; never blocks.
  void SendAnswer(std::string frame) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    frames_.push_back({std::move(frame), true});
    wake();
  }

  // Never blocks. False when the frame was dropped.
  bool Send(std::string frame) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (events_ >= kSendQueueFrames) {
      if (!overflowWarned_) logger::Warn("bridge page not reading, dropping frames");
      overflowWarned_ = true;
      return false;
    }
    ++events_;
    frames_.push_back({std::move(frame), false});
    wake();
    return true;
  }

  // Waits, at most limit, until every frame queued so far has been written.
  void Drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return closed_ || (frames_.empty() && !writing_); });
  }

 private:
  struct Frame {
    std::string text;
    bool answer;
  };

  // Under mu_: once closed_ is set (before the listener's wake pipe goes) no
  // call wakes it again.
  void wake();

  Bridge::Impl& bridge_;
  const uint64_t id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Frame> frames_;  // guarded by mu_, as are the fields below
  size_t answersOwed_ = 0;    // requests taken whose answer is not yet written
  size_t events_ = 0;         // unprompted frames queued
  bool writing_ = false;      // a frame is taken and not yet in the socket
  bool closed_ = false;
  bool overflowWarned_ = false;
};

}  // namespace

std::string RedactToken(std::string text) {
  for (size_t at = 0; (at = text.find("token=", at)) != std::string::npos;) {
    at += 6;
    size_t end = text.find_first_of("& \t\r\n\"'", at);
    text.replace(at, (end == std::string::npos ? text.size() : end) - at, "***");
  }
  return text;
}

int CheckHandshake(const Handshake& h, std::string_view token, std::string_view allowedOrigin) {
  if (!h.websocket || h.path != "/bridge") return 404;
  if (h.origin && *h.origin != allowedOrigin) return 403;
  std::optional<std::string_view> given;
  std::string_view rest = h.query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.starts_with("token=")) {
      if (given) return 403;  // two tokens: refuse rather than guess which counts
      given = pair.substr(6);
    }
  }
  if (!given || !TokenEquals(token, *given)) return 403;
  return 0;
}

struct Bridge::Impl {
  explicit Impl(BridgeOptions o)
      : options(std::move(o)),
        pool(options.maxTasks, options.maxQueued),
        listener("bridge", limits(options), [this](const RequestHead& h) { return onRequest(h); }) {}

  static ListenerLimits limits(const BridgeOptions& o) {
    ListenerLimits l;
    l.headDeadline = o.headDeadline;
    l.maxConnections = o.maxConnections;
    l.maxMessageBytes = kMaxMessageBytes;
    return l;
  }

  // --- the listener's thread ---

  Response onRequest(const RequestHead& h) {
    int status = check(h);
    if (status == 0 && PageCount() >= options.maxPages) status = 503;
    if (status != 0) return Response{.status = status, .close = true};
    // Admitted: now the handshake must be RFC 6455's (§4.2.1).
    const auto connection = h.Header("Connection");
    if (h.method != "GET" || h.minorVersion < 1 || !connection || !ContainsNoCase(*connection, "upgrade"))
      return Response{.status = 400, .close = true};
    if (h.Header("Sec-WebSocket-Version").value_or("") != "13")
      return Response{.status = 426, .headers = {{"Sec-WebSocket-Version", "13"}}, .close = true};
    auto accept = WebSocketAccept(h.Header("Sec-WebSocket-Key").value_or(""));
    if (!accept) return Response{.status = 400, .close = true};
    auto page = std::make_shared<Page>(*this, nextId++);
    size_t count;
    {
      std::lock_guard lock(pagesMu);
      pages.emplace(page->id(), page);
      count = pages.size();
    }
    logger::Info("bridge page open", {{"pages", count}});
    return Response{.status = 101,
                    .headers = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", *accept}},
                    .upgrade = std::move(page)};
  }

  int check(const RequestHead& h) const {
    // Decoded as the handshake rule compares it; a broken escape stays (and
    // then names no path we serve).
    const std::string path = utils::PercentDecode(h.Path());
    Handshake hs;
    hs.path = path;
    hs.query = h.Query();
    const auto upgrade = h.Header("Upgrade");
    hs.websocket = upgrade && ContainsNoCase(*upgrade, "websocket");
    if (h.HeaderCount("Origin") > 1) return 403;  // which one the browser meant cannot be told
    hs.origin = h.Header("Origin");
    return CheckHandshake(hs, token, options.allowedOrigin);
  }

  void removePage(uint64_t id) {
    size_t count;
    {
      std::lock_guard lock(pagesMu);
      pages.erase(id);
      count = pages.size();
    }
    logger::Info("bridge page closed", {{"pages", count}});
  }

  // The caller holds an answer slot of the page; exactly one answer is sent.
  void handle(const std::shared_ptr<Page>& page, std::string_view text) {
    auto req = std::make_shared<Request>(ParseRequest(text));
    if (!req->fault.empty()) {
      page->SendAnswer(FaultFrame(*req));
      return;
    }
    // The request is shared with its task, never copied: a copy of its tree
    // recurses once per level.
    auto run = [this, page, req] {
      Reply reply;
      try {
        reply = dispatcher()(req->name, req->payload);
      } catch (const std::exception& e) {
        logger::Error("bridge handler error:", {{"name", req->name}, {"error", e.what()}});
        reply = Reply{nlohmann::json(), base::Error("internal error")};
      } catch (...) {
        logger::Error("bridge handler error:", {{"name", req->name}, {"error", "unknown"}});
        reply = Reply{nlohmann::json(), base::Error("internal error")};
      }
      page->SendAnswer(AnswerFrame(*req, reply));
    };
    if (!pool.Submit(std::move(run))) {
      Request busy;
      busy.callbackId = req->callbackId;
      busy.fault = "busy";
      page->SendAnswer(FaultFrame(busy));
    }
  }

  Dispatcher dispatcher() const {
    std::lock_guard lock(dispatchMu);
    return dispatch;
  }

  size_t PageCount() const {
    std::lock_guard lock(pagesMu);
    return pages.size();
  }

  const BridgeOptions options;
  std::string token;     // written by Start before the listener runs, then read-only
  bool started = false;  // a bridge runs once: its pool does not restart
  bool running = false;  // owned by the thread that calls Start/Stop
  uint64_t nextId = 1;   // the listener's thread
  TaskPool pool;

  mutable std::mutex dispatchMu;
  Dispatcher dispatch = DefaultDispatch;  // guarded by dispatchMu

  mutable std::mutex pagesMu;
  std::map<uint64_t, std::shared_ptr<Page>> pages;  // guarded by pagesMu

  HttpListener listener;  // last: its thread stops before the fields above go
};

void Page::OnMessage(std::string message, bool binary) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    ++answersOwed_;
  }
  if (binary) {
    Request bad;
    bad.fault = "invalid message";
    SendAnswer(FaultFrame(bad));
    return;
  }
  bridge_.handle(shared_from_this(), message);
}

void Page::OnClosed() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    frames_.clear();
    cv_.notify_all();
  }
  bridge_.removePage(id_);
}

void Page::wake() { bridge_.listener.Wake(); }

Bridge::Bridge(BridgeOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Bridge::~Bridge() { Stop(); }

base::Status Bridge::Start() {
  if (impl_->started) return base::Fail("bridge already started");
  impl_->started = true;
  if (impl_->options.token.empty()) {
    auto token = NewBridgeToken();
    if (!token) return base::Fail(token.error());
    impl_->token = std::move(*token);
  } else {
    impl_->token = impl_->options.token;
  }
  if (auto st = impl_->listener.Start("127.0.0.1", impl_->options.port); !st) return st;
  impl_->running = true;
  logger::Info("bridge listening", {{"port", impl_->listener.port()}});
  return {};
}

void Bridge::Stop() {
  if (!impl_->running) return;
  impl_->running = false;
  // The answers of requests still running, such as the "close" that ends the
  // run, reach their pages before the listener closes them.
  impl_->pool.Stop();
  std::vector<std::shared_ptr<Page>> open;
  {
    std::lock_guard lock(impl_->pagesMu);
    for (auto& [id, page] : impl_->pages) open.push_back(page);
  }
  for (auto& page : open) page->Drain(kStopDrain);
  impl_->listener.Stop();  // every page's OnClosed has run when this returns
}

int Bridge::port() const { return impl_->listener.port(); }
const std::string& Bridge::token() const { return impl_->token; }

void Bridge::SetDispatcher(Dispatcher d) {
  std::lock_guard lock(impl_->dispatchMu);
  impl_->dispatch = d ? std::move(d) : Dispatcher(DefaultDispatch);
}

void Bridge::Broadcast(std::string_view name, const nlohmann::json& payload) {
  std::string frame = MessageFrame(name, payload);
  std::lock_guard lock(impl_->pagesMu);
  for (auto& [id, page] : impl_->pages) page->Send(frame);
}

size_t Bridge::PageCount() const { return impl_->PageCount(); }

}  // namespace velmo::bridge
