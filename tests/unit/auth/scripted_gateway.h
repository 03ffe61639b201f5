// A TLS server on 127.0.0.1 that plays a gateway from a script: each HTTP
// request it reads (head and Content-Length body) is recorded byte for byte
// and answered with the next scripted answer; with no answer left it closes
// the connection. In echo mode it sends back whatever it receives.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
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

// Plain HTTP on 127.0.0.1: GET of a path gets its answer, anything else 404.
class HttpFileServer {
 public:
  HttpFileServer();
  ~HttpFileServer();
  void Serve(std::string path, std::string status, std::string body);
  std::string Url(std::string_view path) const;
  int Hits() const { return hits_.load(); }

 private:
  void run();

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
  mutable std::mutex mu_;
  std::vector<std::tuple<std::string, std::string, std::string>> files_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace velmo::testing
