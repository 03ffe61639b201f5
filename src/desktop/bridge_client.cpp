/*
 * Holds one websocket to the bridge on the local machine and pairs answers with requests by
 * callbackId. Connect has to succeed before Send or Request can write. Incoming data reaches
 * onData on civetweb's thread: a frame without a callbackId goes to onFrame, while an awaited
 * answer is stored under mu for the blocked Request to collect.
 */
#include "desktop/bridge_client.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <civetweb.h>
#include <fmt/core.h>

#include "desktop/civetweb_init.h"

namespace velmo::desktop {

struct BridgeClient::Impl {
  FrameHandler onFrame;
  std::function<void()> onClosed;
  std::mutex mu;  // civetweb's client write is not safe from two threads
  mg_connection* conn = nullptr;
  std::atomic<bool> closedOnce{false};
  std::atomic<uint64_t> nextCallback{1};
  std::string partial;  // a fragmented message
  std::condition_variable answered;
  std::map<uint64_t, nlohmann::json> answers;  // for Request, guarded by mu
  // Ids a Request is still waiting for, guarded by mu. Answers to other ids are dropped, so
  // answers can't pile up.
  std::set<uint64_t> awaited;

  static int onData(mg_connection*, int flags, char* data, size_t len, void* user) {
    auto* self = static_cast<Impl*>(user);
    // The low four bits are the opcode and 0x80 marks the final fragment: 0x81 is a whole text
    // message, 0x01 begins one that a later 0x80 ends. Returning 1 keeps the connection open, 0
    // closes it.
    const int opcode = flags & 0x0f;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
    if (opcode != MG_WEBSOCKET_OPCODE_TEXT && opcode != MG_WEBSOCKET_OPCODE_CONTINUATION) return 1;
    self->partial.append(data, len);
    if ((flags & 0x80) == 0) return 1;
    // With exceptions off, malformed text gives a discarded value, which fails the is_object test
    // below.
    auto j = nlohmann::json::parse(self->partial, nullptr, false);
    self->partial.clear();
    if (!j.is_object() || !j.contains("name") || !j["name"].is_string()) return 1;
    if (!j.contains("callbackId")) {
      // Runs without mu, so the handler may call Send. It must not wait in Request, since the
      // answer would have to be read by this same thread.
      if (self->onFrame) self->onFrame(j["name"].get<std::string>(), j.value("payload", nlohmann::json()));
    } else if (j["callbackId"].is_number_unsigned()) {
      std::lock_guard lock(self->mu);
      const uint64_t id = j["callbackId"].get<uint64_t>();
      if (self->awaited.erase(id) != 0) {
        self->answers[id] = std::move(j);
        self->answered.notify_all();
      }
    }
    return 1;
  }
  static void onClose(const mg_connection*, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->answered.notify_all();
    if (!self->closedOnce.exchange(true) && self->onClosed) self->onClosed();
  }
};

BridgeClient::BridgeClient(FrameHandler onFrame, std::function<void()> onClosed) : impl_(std::make_unique<Impl>()) {
  impl_->onFrame = std::move(onFrame);
  impl_->onClosed = std::move(onClosed);
}

BridgeClient::~BridgeClient() { Close(); }

base::Status BridgeClient::Connect(int port, const std::string& token) {
  EnsureCivetweb();
  char err[256] = {0};
  const std::string path = "/bridge?token=" + token;
  // No Origin: the bridge admits local tools without one.
  mg_connection* c = mg_connect_websocket_client("127.0.0.1", port, 0, err, sizeof err, path.c_str(), nullptr,
                                                 &Impl::onData, &Impl::onClose, impl_.get());
  if (c == nullptr) return base::Fail(std::string("window host: bridge: ") + (err[0] ? err : "refused"));
  std::lock_guard lock(impl_->mu);
  impl_->conn = c;
  return {};
}

void BridgeClient::Send(std::string_view name, const nlohmann::json& payload) {
  // Ids come from the counter Request uses, so the two never share one; this id is not put in
  // awaited.
  nlohmann::json frame{{"name", std::string(name)}, {"callbackId", impl_->nextCallback++}};
  if (!payload.is_null()) frame["payload"] = payload;
  const std::string text = frame.dump();
  std::lock_guard lock(impl_->mu);
  if (impl_->conn == nullptr) return;
  mg_websocket_client_write(impl_->conn, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size());
}

base::Result<nlohmann::json> BridgeClient::Request(std::string_view name, const nlohmann::json& payload,
                                                   std::chrono::milliseconds limit) {
  const uint64_t id = impl_->nextCallback++;
  nlohmann::json frame{{"name", std::string(name)}, {"callbackId", id}};
  if (!payload.is_null()) frame["payload"] = payload;
  const std::string text = frame.dump();
  std::unique_lock lock(impl_->mu);
  if (impl_->conn == nullptr) return base::Fail("bridge not connected");
  // Registered before the write and under mu, which onData needs to store an answer, so even an
  // immediate answer finds its id here. The wait releases mu.
  impl_->awaited.insert(id);
  mg_websocket_client_write(impl_->conn, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size());
  impl_->answered.wait_for(lock, limit, [&] { return impl_->answers.count(id) != 0 || impl_->closedOnce; });
  auto it = impl_->answers.find(id);
  // Looks for the answer itself, not at why the wait ended, so one that arrived just before a
  // close is still returned.
  if (it == impl_->answers.end()) {
    // Withdrawn so that an answer after the limit is dropped.
    impl_->awaited.erase(id);
    return base::Fail(fmt::format("no answer to \"{}\"", name));
  }
  nlohmann::json answer = std::move(it->second);
  impl_->answers.erase(it);
  return answer;
}

void BridgeClient::Close() {
  mg_connection* c;
  {
    std::lock_guard lock(impl_->mu);
    c = impl_->conn;
    // Cleared under mu, so later sends return early and a second Close, such as the destructor's,
    // does nothing.
    impl_->conn = nullptr;
  }
  if (c != nullptr) {
    impl_->closedOnce = true;  // ours, not news
    mg_websocket_client_write(c, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, "", 0);
    // Called without mu: it waits for civetweb's client thread, which may itself be waiting for mu
    // in onData.
    mg_close_connection(c);
  }
}

}  // namespace velmo::desktop
