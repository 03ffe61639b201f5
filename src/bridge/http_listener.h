// A small HTTP/1.1 and WebSocket server on one thread of its own: the
// accept and read side of the bridge and of the file server.
//
//   accept ─▶ head (≤ maxHeadBytes, ≤ headDeadline) ─▶ RequestHandler ─▶ answer ─▶ next head / close
//                                                                   └─▶ 101 ─▶ WebSocketPeer
//
// Every socket is non-blocking and served by one poll() loop, so no peer,
// however slowly it sends or reads, holds anything but its own connection:
// a head must be whole within headDeadline of the connect (or of the last
// answer), an answer or frame the peer takes nothing of for stallDeadline
// closes it, and past maxConnections the oldest connection still sending
// its head makes room for the new one. Memory per connection is bounded:
// the head, one read, one WebSocket message, one file chunk.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bridge/http_head.h"

namespace velmo::bridge {

struct ListenerLimits {
  std::chrono::milliseconds headDeadline{5000};
  std::chrono::milliseconds stallDeadline{5000};
  size_t maxHeadBytes = 16 * 1024;   // browsers send well under 4 KiB to a local address
  size_t maxConnections = 64;        // also bounds the descriptors a peer can make us hold
  size_t maxMessageBytes = 1 << 20;  // a WebSocket message, across its fragments
};

// The server side of one WebSocket connection. The listener's thread makes
// every call; OnClosed is the last.
class WebSocketPeer {
 public:
  virtual ~WebSocketPeer() = default;
  // False while the peer takes no more messages; the listener then reads
  // nothing from the connection (TCP slows the page down) until it is true.
  virtual bool Accepting() = 0;
  // A whole text or binary message; called only while Accepting().
  virtual void OnMessage(std::string message, bool binary) = 0;
  // A frame announced more than maxMessageBytes: the text to send before
  // the close, if any.
  virtual std::optional<std::string> OnTooLarge() = 0;
  // The next text message to send, asked for once the one before has been
  // handed to the socket. Other threads that queue one call Wake().
  virtual std::optional<std::string> NextOutgoing() = 0;
  // Everything taken with NextOutgoing so far is in the socket.
  virtual void Flushed() = 0;
  virtual void OnClosed() = 0;
};

struct Response {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length, Connection and Date
  std::string body;
  // A file whose bodyLength bytes follow body; the listener closes it.
  int bodyFd = -1;
  uint64_t bodyLength = 0;
  bool headOnly = false;  // HEAD: the length is told, no byte of the body sent
  bool close = false;     // close after this answer even if the request would keep the connection
  // With status 101 the connection becomes this peer's.
  std::shared_ptr<WebSocketPeer> upgrade;
};

// Called on the listener's thread for each whole request head; must not block.
using RequestHandler = std::function<Response(const RequestHead&)>;

class HttpListener {
 public:
  // name: for log lines ("bridge", "file server").
  HttpListener(std::string name, ListenerLimits limits, RequestHandler handler);
  ~HttpListener();  // Stop()
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds address:port (port 0: any free one) and starts the thread. Once.
  base::Status Start(const std::string& address, int port);
  // Closes every connection and joins the thread; every peer's OnClosed
  // has run when it returns.
  void Stop();
  int port() const { return port_; }

  // Any thread; never blocks. A peer has something to send.
  void Wake();

 private:
  struct Loop;

  const std::string name_;
  const ListenerLimits limits_;
  RequestHandler handler_;
  int port_ = 0;
  std::unique_ptr<Loop> loop_;  // owned by the thread that calls Start/Stop
};

}  // namespace velmo::bridge
