// The bridge between page and core: a WebSocket server on 127.0.0.1.
//
//   page ──frame──▶ listener thread (HttpListener: every page, one poll loop)
//                      │ ParseRequest
//                      ▼
//                   TaskPool ──▶ Dispatcher
//                                  │ Reply
//   page ◀──frame── listener thread ◀── per-page queue ◀──┘
//                                    ◀── Broadcast (any thread)
//
// The handshake must name /bridge with the launch token and come with no
// Origin (local tools) or the file server's own; anything else gets 403.
// Each request runs on a task of its own, so a long "connect" holds
// nothing else. Nothing the core sends ever waits for a page: frames go to
// a bounded per-page queue and are dropped for a page that stops reading.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "bridge/envelope.h"
#include "bridge/page_address.h"

namespace velmo::bridge {

struct BridgeOptions {
  int port = kBridgePort;  // 0: any free port, read back with Bridge::port()
  std::string allowedOrigin = FileServerOrigin(kFileServerPort);
  std::string token;      // empty: a fresh one from NewBridgeToken()
  size_t maxPages = 8;    // open pages; one more is refused with 503
  size_t maxTasks = 16;   // requests handled at the same time
  size_t maxQueued = 64;  // requests waiting beyond those; more get "error"
  // A connection must have sent its whole handshake this soon; past
  // maxConnections the oldest one still sending makes room (pages stay).
  std::chrono::milliseconds headDeadline{5000};
  size_t maxConnections = 64;
};

// The handshake as the bridge sees it; pure, so the rule is testable alone.
struct Handshake {
  std::string_view path;   // decoded path, without the query
  std::string_view query;  // raw text after '?'
  bool websocket = false;  // an Upgrade: websocket request
  std::optional<std::string_view> origin;
};
// 0 when admitted, else the HTTP status that refuses it (404 or 403).
int CheckHandshake(const Handshake& h, std::string_view token, std::string_view allowedOrigin);

// The text with the value of every "token=" replaced by "***", for log lines
// that quote a request.
std::string RedactToken(std::string text);

class Bridge {
 public:
  explicit Bridge(BridgeOptions options = {});
  ~Bridge();  // Stop()
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Makes the token (unless given) and starts listening on 127.0.0.1. Once per bridge.
  base::Status Start();
  // Closes every page, then waits for the requests still running.
  void Stop();

  int port() const;                  // the bound port, after Start
  const std::string& token() const;  // after Start; never log it

  // Any thread. Until called, DefaultDispatch answers every request.
  void SetDispatcher(Dispatcher d);

  // Any thread; never blocks. Sends {"name","payload"} to every open page.
  void Broadcast(std::string_view name, const nlohmann::json& payload);

  size_t PageCount() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::bridge
