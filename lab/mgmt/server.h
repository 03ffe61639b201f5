// The two listeners of velmo-mgmt:
//
//   HTTPS 198.18.2.2:8443   /api/velmo/*  the window's calls (CORS for local origins)
//                           /pages/*      privacy policy, user agreement, feedback
//                           /wechat/*     the QR page and its "scan"
//   HTTP  127.0.0.1:8444    /lab/*        codes, faults, recorded requests, settings,
//                                         the gateway's token check (gateway namespace only)
//
// Every exchange on the HTTPS side is recorded (passwords masked) for the
// lab endpoint. Fault modes act on the /api/velmo/ calls, and a delay on a
// framed page named by its path.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "service.h"

namespace httplib {
class Server;
}

namespace velmo::mgmt {

struct ServerOptions {
  std::string host = "198.18.2.2";
  int port = 8443;
  std::string labHost = "127.0.0.1";
  int labPort = 8444;
  std::string certFile, keyFile;
  std::string stateDir;  // feedback.jsonl goes here when set
};

// The management server's pages the client shows in a frame: a fault may
// name one of them (a delay only).
inline constexpr const char* kFramedPages = "/pages/privacy /pages/agreement /pages/feedback /wechat/qr";
bool IsFramedPage(std::string_view path);

// What the next /api/velmo/ calls (or a framed page named by path) do
// instead of (or before) their answer.
struct Fault {
  std::string mode;    // "delay", "code201", "http201", "http403", "http401", "code40101"
  double seconds = 0;  // delay
  int count = 1;       // calls it applies to; 0: until cleared
  std::string path;    // empty: any /api/velmo/ call
};
base::Result<Fault> ParseFault(const nlohmann::json& j);

class MgmtServer {
 public:
  MgmtServer(Service& svc, ServerOptions o);
  ~MgmtServer();
  base::Status Start();
  void Stop();  // ends delays under way, then both listeners

 private:
  void routes();
  void labRoutes();
  std::optional<Fault> takeFault(const std::string& path);
  bool sleepUnlessStopped(double seconds);
  void record(nlohmann::json entry);

  Service& svc_;
  ServerOptions o_;
  std::unique_ptr<httplib::Server> api_, lab_;
  std::thread apiThread_, labThread_;

  std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::optional<Fault> fault_;
  int faultLeft_ = 0;
  std::deque<nlohmann::json> journal_;
  long seq_ = 0;
};

}  // namespace velmo::mgmt
