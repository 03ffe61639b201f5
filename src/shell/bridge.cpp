#include "shell/bridge.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <civetweb.h>
#include <fmt/core.h>

#include "logger/logger.h"
#include "shell/civetweb_init.h"
#include "shell/task_pool.h"
#include "shell/token.h"

namespace velmo::shell {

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
// Bounds a write to a page that stopped reading, and the handshake.
constexpr const char* kRequestTimeoutMs = "5000";

bool containsNoCase(std::string_view text, std::string_view word) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < word.size() && lower(text[i + k]) == lower(word[k])) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

bool equalsNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && containsNoCase(a, b); }

// One open page. The civetweb worker of the connection reads; the writer
// thread is the only one that writes frames, so a page that stops reading
// blocks nobody but its own writer and, once its answers are owed, its reader.
//
// An answer is never dropped while the page is open: each request takes an
// answer slot before it is handled, and the reader waits for a free slot, so
// a page that sends faster than it reads is slowed down instead. Only the
// frames the core sends on its own are dropped for a page that stops reading.
class Page {
 public:
  explicit Page(mg_connection* conn) : conn_(conn) {}
  ~Page() { Close(); }

  void Start() {
    writer_ = std::thread([this] { writeLoop(); });
  }

  // The reader, before it handles a request. False when the page has closed.
  bool TakeAnswerSlot() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || answersOwed_ < kAnswerSlots; });
    if (closed_) return false;
    ++answersOwed_;
    return true;
  }

  // Any thread, once per slot taken; never blocks.
  void SendAnswer(std::string frame) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    frames_.push_back({std::move(frame), true});
    cv_.notify_all();
  }

  // Any thread; never blocks. False when the frame was dropped.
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
    cv_.notify_all();
    return true;
  }

  // Waits, at most limit, until every frame queued so far has been written.
  void Drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return closed_ || (frames_.empty() && !writing_); });
  }

  // The connection's civetweb worker, from the close handler: after this
  // returns nothing touches the connection again.
  void Close() {
    markClosed();
    if (writer_.joinable()) writer_.join();
  }

  // Reassembly of fragmented messages: touched only by the connection's worker.
  std::string partial;
  bool inMessage = false;
  bool binary = false;

 private:
  struct Frame {
    std::string text;
    bool answer;
  };

  void markClosed() {
    std::lock_guard lock(mu_);
    closed_ = true;
    frames_.clear();
    cv_.notify_all();
  }

  void writeLoop() {
    try {
      for (;;) {
        Frame frame;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return closed_ || !frames_.empty(); });
          if (closed_) break;
          frame = std::move(frames_.front());
          frames_.pop_front();
          writing_ = true;
        }
        const bool ok = mg_websocket_write(conn_, MG_WEBSOCKET_OPCODE_TEXT, frame.text.data(), frame.text.size()) > 0;
        {
          std::lock_guard lock(mu_);
          writing_ = false;
          if (frame.answer)
            --answersOwed_;
          else
            --events_;
          cv_.notify_all();
        }
        if (!ok) break;
      }
    } catch (const std::exception& e) {
      logger::Error("bridge writer error:", {{"error", e.what()}});
    }
    markClosed();  // a failed write means the page is gone: drop what follows
  }

  mg_connection* const conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Frame> frames_;  // guarded by mu_, as are the fields below
  size_t answersOwed_ = 0;    // requests taken whose answer is not yet written
  size_t events_ = 0;         // unprompted frames queued
  bool writing_ = false;      // a frame is taken and not yet written
  bool closed_ = false;
  bool overflowWarned_ = false;
  std::thread writer_;
};

// What civetweb keeps per connection (mg_set_user_connection_data).
struct PageSlot {
  uint64_t id;
  std::shared_ptr<Page> page;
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
  explicit Impl(BridgeOptions o) : options(std::move(o)), pool(options.maxTasks, options.maxQueued) {}

  // --- civetweb callbacks (civetweb worker threads) ---

  static int beginRequest(mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    auto* self = static_cast<Impl*>(ri->user_data);
    int status = self->check(conn);
    if (status == 0 && self->PageCount() >= self->options.maxPages) status = 503;
    if (status == 0) return 0;  // civetweb goes on with the upgrade
    const char* upgrade = mg_get_header(conn, "Upgrade");
    if (upgrade != nullptr) {
      // civetweb has already marked an upgrade request as a WebSocket one,
      // so its error page would lose the status line; write the answer whole.
      mg_printf(conn, "HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                mg_get_response_code_text(conn, status));
    } else {
      mg_send_http_error(conn, status, "%s", mg_get_response_code_text(conn, status));
    }
    return status;
  }

  // Checked again at the WebSocket step, so no path around beginRequest admits a page.
  static int wsConnect(const mg_connection* conn, void* cbdata) {
    return static_cast<Impl*>(cbdata)->check(conn) == 0 ? 0 : 1;
  }

  static void wsReady(mg_connection* conn, void* cbdata) {
    auto* self = static_cast<Impl*>(cbdata);
    auto page = std::make_shared<Page>(conn);
    auto* slot = new PageSlot{self->nextId.fetch_add(1), page};
    mg_set_user_connection_data(conn, slot);
    size_t count;
    {
      std::lock_guard lock(self->pagesMu);
      self->pages.emplace(slot->id, page);
      count = self->pages.size();
    }
    page->Start();
    logger::Info("bridge page open", {{"pages", count}});
  }

  static int wsData(mg_connection* conn, int bits, char* data, size_t len, void* cbdata) {
    auto* self = static_cast<Impl*>(cbdata);
    auto* slot = static_cast<PageSlot*>(mg_get_user_connection_data(conn));
    if (slot == nullptr) return 0;
    Page& page = *slot->page;
    const int opcode = bits & 0x0f;
    const bool fin = (bits & 0x80) != 0;
    if ((bits & 0x70) != 0) return 0;  // RSV bits without an extension: not WebSocket as we speak it
    const bool dataFrame = opcode == MG_WEBSOCKET_OPCODE_TEXT || opcode == MG_WEBSOCKET_OPCODE_BINARY ||
                           (opcode == MG_WEBSOCKET_OPCODE_CONTINUATION && page.inMessage);
    const size_t held = opcode == MG_WEBSOCKET_OPCODE_CONTINUATION ? page.partial.size() : 0;
    if (dataFrame && len > kMaxMessageBytes - held) {
      // Written here, not queued: the close that follows would stop the writer first.
      Request tooLarge;
      tooLarge.fault = "message too large";
      const std::string frame = FaultFrame(tooLarge);
      mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, frame.data(), frame.size());
      return 0;
    }
    switch (opcode) {
      case MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE:
        return 0;
      case MG_WEBSOCKET_OPCODE_PING:
      case MG_WEBSOCKET_OPCODE_PONG:
        return 1;
      case MG_WEBSOCKET_OPCODE_TEXT:
      case MG_WEBSOCKET_OPCODE_BINARY:
        page.partial.assign(data, len);
        page.binary = opcode == MG_WEBSOCKET_OPCODE_BINARY;
        page.inMessage = true;
        break;
      case MG_WEBSOCKET_OPCODE_CONTINUATION:
        if (!page.inMessage) return 1;  // a stray fragment: nothing to add it to
        page.partial.append(data, len);
        break;
      default:
        return 0;  // reserved opcode: the peer does not speak WebSocket
    }
    if (!fin) return 1;
    page.inMessage = false;
    std::string text = std::move(page.partial);
    page.partial.clear();
    if (!page.TakeAnswerSlot()) return 0;
    if (page.binary) {
      Request bad;
      bad.fault = "invalid message";
      page.SendAnswer(FaultFrame(bad));
      return 1;
    }
    self->handle(slot->page, text);
    return 1;
  }

  static void wsClose(const mg_connection* conn, void* cbdata) {
    auto* self = static_cast<Impl*>(cbdata);
    auto* slot = static_cast<PageSlot*>(mg_get_user_connection_data(conn));
    if (slot == nullptr) return;
    mg_set_user_connection_data(conn, nullptr);
    size_t count;
    {
      std::lock_guard lock(self->pagesMu);
      self->pages.erase(slot->id);
      count = self->pages.size();
    }
    slot->page->Close();
    delete slot;
    logger::Info("bridge page closed", {{"pages", count}});
  }

  // civetweb also calls this with a stand-in connection while it starts,
  // so the connection is not looked into.
  static int logMessage(const mg_connection*, const char* message) {
    logger::Debug("bridge server", {{"msg", RedactToken(message != nullptr ? message : "")}});
    return 1;
  }

  // --- request handling ---

  int check(const mg_connection* conn) const {
    const mg_request_info* ri = mg_get_request_info(conn);
    Handshake h;
    h.path = ri->local_uri != nullptr ? ri->local_uri : "";
    h.query = ri->query_string != nullptr ? ri->query_string : "";
    const char* upgrade = mg_get_header(conn, "Upgrade");
    h.websocket = upgrade != nullptr && containsNoCase(upgrade, "websocket");
    int origins = 0;
    for (int i = 0; i < ri->num_headers; ++i)
      if (ri->http_headers[i].name != nullptr && equalsNoCase(ri->http_headers[i].name, "Origin")) ++origins;
    if (origins > 1) return 403;  // which one the browser meant cannot be told
    if (const char* origin = mg_get_header(conn, "Origin"); origin != nullptr) h.origin = origin;
    return CheckHandshake(h, token, options.allowedOrigin);
  }

  // The caller holds an answer slot of the page; exactly one answer is sent.
  void handle(const std::shared_ptr<Page>& page, std::string_view text) {
    auto req = std::make_shared<Request>(ParseRequest(text));
    if (!req->fault.empty()) {
      page->SendAnswer(FaultFrame(*req));
      return;
    }
    // The request is shared, not copied: a copy of its tree would recurse on
    // the worker's small stack.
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
  std::string token;  // written by Start before the server runs, then read-only
  int port = 0;
  mg_context* ctx = nullptr;  // owned by the thread that calls Start/Stop
  bool started = false;       // a bridge runs once: its pool does not restart
  std::atomic<uint64_t> nextId{1};
  TaskPool pool;

  mutable std::mutex dispatchMu;
  Dispatcher dispatch = DefaultDispatch;  // guarded by dispatchMu

  mutable std::mutex pagesMu;
  std::map<uint64_t, std::shared_ptr<Page>> pages;  // guarded by pagesMu
};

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
  EnsureCivetweb();
  const std::string listen = fmt::format("127.0.0.1:{}", impl_->options.port);
  const std::string threads = std::to_string(impl_->options.maxPages + 2);
  // clang-format off
  const char* opts[] = {
      "listening_ports", listen.c_str(),
      "num_threads", threads.c_str(),
      "request_timeout_ms", kRequestTimeoutMs,
      "websocket_timeout_ms", "30000",  // idle pages get a ping, not a close
      "enable_websocket_ping_pong", "yes",
      "enable_keep_alive", "no",
      nullptr};
  // clang-format on
  mg_callbacks callbacks{};
  callbacks.begin_request = &Impl::beginRequest;
  callbacks.log_message = &Impl::logMessage;
  mg_context* ctx = mg_start(&callbacks, impl_.get(), opts);
  if (ctx == nullptr) return base::Fail(fmt::format("bridge cannot listen on {}", listen));
  mg_set_websocket_handler(ctx, "/bridge", &Impl::wsConnect, &Impl::wsReady, &Impl::wsData, &Impl::wsClose,
                           impl_.get());
  mg_server_port ports[2]{};
  if (mg_get_server_ports(ctx, 2, ports) < 1) {
    mg_stop(ctx);
    return base::Fail("bridge has no listening port");
  }
  impl_->port = ports[0].port;
  impl_->ctx = ctx;
  logger::Info("bridge listening", {{"port", impl_->port}});
  return {};
}

void Bridge::Stop() {
  if (impl_->ctx == nullptr) return;
  // The answers of requests still running, such as the "close" that ends the
  // run, reach their pages before the server refuses every write.
  impl_->pool.Stop();
  std::vector<std::shared_ptr<Page>> open;
  {
    std::lock_guard lock(impl_->pagesMu);
    for (auto& [id, page] : impl_->pages) open.push_back(page);
  }
  for (auto& page : open) page->Drain(kStopDrain);
  mg_stop(impl_->ctx);  // every page's close handler has run when this returns
  impl_->ctx = nullptr;
}

int Bridge::port() const { return impl_->port; }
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

}  // namespace velmo::shell
