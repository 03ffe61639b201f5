// A TLS server on 127.0.0.1 that plays a gateway from a script: each HTTP
// request it reads (head and Content-Length body) is recorded byte for byte
// and answered with the next scripted answer; with no answer left it closes
// the connection. In echo mode it sends back whatever it receives.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unit/auth/test_pki.h"

namespace velmo::testing {

// An answer: status line text ("200 OK"), extra header lines ("Name: value"
// each), and a body sent with Content-Length (or chunked).
std::string HttpAnswer(std::string_view status, std::string_view body, std::vector<std::string> headers = {},
                       bool chunked = false);
// The same with "Content-Type: text/xml", as gateways answer the login.
std::string XmlAnswer(std::string_view body, std::vector<std::string> headers = {}, std::string_view status = "200 OK");

class ScriptedGateway {
 public:
  struct Options {
    const Identity* cert = nullptr;  // the server certificate; TestPki gateway by default
    bool requireClientCert = false;  // refuse a handshake without a certificate from the test CA
    bool echo = false;
  };
  ScriptedGateway() : ScriptedGateway(Options{}) {}
  explicit ScriptedGateway(Options o);
  ~ScriptedGateway();

  uint16_t port() const { return port_; }
  std::string hostWithPort() const { return "127.0.0.1:" + std::to_string(port_); }

  // Queues the next answer; an empty one keeps the connection silent.
  void Answer(std::string raw);

  struct Peer {
    std::string sni;            // server name the client sent; empty for none
    std::string clientCN;       // CN of the client certificate; empty for none
    int clientChainLength = 0;  // certificates the client sent
  };
  std::vector<std::string> Requests() const;
  std::vector<Peer> Peers() const;
  int Connections() const;

 private:
  void run();
  void serve(int fd);

  Options opt_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  void* ctx_ = nullptr;  // SSL_CTX

  mutable std::mutex mu_;
  std::deque<std::string> answers_;    // guarded by mu_
  std::vector<std::string> requests_;  // guarded by mu_
  std::vector<Peer> peers_;            // guarded by mu_
  int activeFd_ = -1;                  // guarded by mu_
  std::thread thread_;
};

// A plain TCP listener on 127.0.0.1 whose one thread reads each connection's
// request head and hands both to serve, then closes the connection. The
// destructor sets stop (serve must return soon after) and joins.
class PlainLoopbackServer {
 public:
  using Serve = std::function<void(int fd, const std::string& head, const std::atomic<bool>& stop)>;
  explicit PlainLoopbackServer(Serve serve);
  ~PlainLoopbackServer();
  std::string Url(std::string_view path) const;

 private:
  void run();

  Serve serve_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Plain HTTP on 127.0.0.1: GET of a path gets its answer, anything else 404.
// The path is the request line's target as sent, so a proxy's absolute form
// ("http://host:port/path") can be served too.
class HttpFileServer {
 public:
  void Serve(std::string path, std::string status, std::string body, std::vector<std::string> headers = {});
  std::string Url(std::string_view path) const { return server_.Url(path); }
  int Hits() const { return hits_.load(); }
  std::vector<std::string> RequestLines() const;

 private:
  void answer(int fd, const std::string& head);

  std::atomic<int> hits_{0};
  mutable std::mutex mu_;
  struct File {
    std::string path, status, body;
    std::vector<std::string> headers;
  };
  std::vector<File> files_;                // guarded by mu_
  std::vector<std::string> requestLines_;  // guarded by mu_
  PlainLoopbackServer server_{[this](int fd, const std::string& head, const auto&) { answer(fd, head); }};
};

// Plain HTTP on 127.0.0.1 that never finishes an answer: after the request it
// sends head, then unit every 50 ms until destroyed (at most for a minute).
class TricklingHttpServer {
 public:
  TricklingHttpServer(std::string head, std::string unit) : head_(std::move(head)), unit_(std::move(unit)) {}
  std::string Url(std::string_view path) const { return server_.Url(path); }

 private:
  void trickle(int fd, const std::atomic<bool>& stop) const;

  std::string head_, unit_;
  PlainLoopbackServer server_{[this](int fd, const std::string&, const std::atomic<bool>& stop) { trickle(fd, stop); }};
};

}  // namespace velmo::testing
