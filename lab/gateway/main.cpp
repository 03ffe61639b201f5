// velmo-gateway: the lab's own VPN gateway, driven by a JSON scenario.
//
//   velmo-gateway --scenario FILE --record DIR [--pki DIR]
//
// Runs in the lab's gateway namespace (lab/netns), listens on the scenario's
// address, serves every connection on a thread of its own and records what
// it sees under DIR (see recorder.h). SIGTERM or SIGINT ends it cleanly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <list>
#include <thread>

#include "connection.h"
#include "dtls_server.h"
#include "logger/logger.h"

using namespace velmo;
using namespace velmo::lab;

namespace {

// An empty string stands for an option that was left out or had no value. main refuses an empty
// scenario or record and fills in pki itself.
struct Args {
  std::string scenario;
  std::string record;
  std::string pki;
};

// Status 2 marks a bad command line, apart from the 1 returned when setup fails.
int usage() {
  std::cerr << "usage: velmo-gateway --scenario FILE --record DIR [--pki DIR]\n";
  return 2;
}

// Opens the TCP listener. The text is split at its last colon, and the part before it must be a
// dotted IPv4 address, because inet_pton looks up no names. A port that is not a number makes
// std::stoi throw, which main catches.
base::Result<int> listenOn(const std::string& hostPort) {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return base::Fail("listen must be address:port: " + hostPort);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  if (::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &sa.sin_addr) != 1)
    return base::Fail("bad listen address: " + hostPort);
  // The listener must not block: run calls accept4 until it fails, and a blocking call would hang
  // there once the queue is empty, with signals and counters left waiting.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    // The message is built before close, which may overwrite errno.
    std::string e = std::string("listen ") + hostPort + ": " + std::strerror(errno);
    ::close(fd);
    return base::Fail(e);
  }
  return fd;
}

// One accepted connection as the main loop sees it. conn and done are shared with the thread, so
// run can shut the connection down while it is being served. The thread must be joined before the
// entry is erased, since destroying a joinable std::thread terminates the process.
struct LiveConnection {
  std::shared_ptr<TlsConn> conn;
  std::shared_ptr<std::atomic<bool>> done;
  std::thread thread;
};

int run(const Args& args) {
  std::ifstream in(args.scenario);
  if (!in) {
    std::cerr << "velmo-gateway: cannot read " << args.scenario << "\n";
    return 1;
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    std::cerr << "velmo-gateway: scenario is not JSON: " << e.what() << "\n";
    return 1;
  }
  auto scenario = ParseScenario(j, args.pki);
  if (!scenario) {
    std::cerr << "velmo-gateway: " << scenario.error().text() << "\n";
    return 1;
  }
  const Scenario& s = *scenario;

  Recorder recorder(args.record);
  Counters counters;
  Registry registry(s.pool.first, s.pool.size);

  auto ctx =
      TlsServerContext::Make({s.certFile, s.keyFile, s.clientCaFile, s.clientCert, s.tlsMinVersion, s.tlsMaxVersion});
  if (!ctx) {
    std::cerr << "velmo-gateway: " << ctx.error().text() << "\n";
    return 1;
  }
  auto lfd = listenOn(s.listen);
  if (!lfd) {
    std::cerr << "velmo-gateway: " << lfd.error().text() << "\n";
    return 1;
  }

  // Signals arrive through a descriptor, never on a connection thread: the
  // mask is set before any thread starts and every thread inherits it.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  int sfd = ::signalfd(-1, &mask, SFD_CLOEXEC);
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<DtlsServer> dtls;
  if (s.tunnel.dtls.offer) {
    dtls = MakeDtlsServer(s, registry, recorder, counters);
    if (auto st = dtls->Start(); !st) {
      std::cerr << "velmo-gateway: dtls: " << st.error().text() << "\n";
      return 1;
    }
  }

  recorder.WriteCounters(counters);
  recorder.MarkReady({{"pid", ::getpid()}, {"listen", s.listen}});
  logger::Infof("velmo-gateway listening on {}", s.listen);

  GatewayEnv env{s, registry, recorder, counters};
  std::list<LiveConnection> live;
  int nextConn = 0;
  std::string lastCounters;
  pollfd fds[2] = {{*lfd, POLLIN, 0}, {sfd, POLLIN, 0}};
  for (;;) {
    // The counters file follows traffic within a fifth of a second.
    if (::poll(fds, 2, 200) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) break;
    if (fds[0].revents & POLLIN) {
      for (;;) {
        int cfd = ::accept4(*lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd < 0) break;
        // Answers and tunnel frames go out as they are written: with Nagle, a
        // second small write waits for the client's delayed ACK (40 ms).
        int one = 1;
        ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int id = ++nextConn;
        counters.connections.fetch_add(1, std::memory_order_relaxed);
        auto conn = std::make_shared<TlsConn>(ctx->get(), cfd);
        auto done = std::make_shared<std::atomic<bool>>(false);
        recorder.Event("connection", {{"conn", id}, {"peer", conn->PeerAddress()}});
        std::thread th([id, conn, done, env] {
          ServeConnection(id, conn, env);
          done->store(true, std::memory_order_release);
        });
        live.push_back({conn, done, std::move(th)});
      }
    }
    for (auto it = live.begin(); it != live.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        it->thread.join();
        it = live.erase(it);
      } else {
        ++it;
      }
    }
    std::string now = counters.ToJson().dump();
    if (now != lastCounters) {
      recorder.WriteCounters(counters);
      lastCounters = std::move(now);
    }
  }

  ::close(*lfd);
  for (auto& c : live) c.conn->Shutdown();
  for (auto& c : live) c.thread.join();
  if (dtls) dtls->Stop();
  recorder.WriteCounters(counters);
  recorder.Event("stopped", {});
  logger::Info("velmo-gateway stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument and steps past it. At the end of the line it yields an empty
    // string, so a trailing "--record" ends in the usage text.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--scenario") {
      args.scenario = value();
    } else if (a == "--record") {
      args.record = value();
    } else if (a == "--pki") {
      args.pki = value();
    } else {
      return usage();
    }
  }
  if (args.scenario.empty() || args.record.empty()) return usage();
  if (args.pki.empty()) {
    // Beside the program's sources by default: lab/pki/out.
    const char* env = std::getenv("VELMO_LAB_PKI");
    args.pki = env ? env : VELMO_LAB_DEFAULT_PKI;
  }
  // Catches what setup may throw, such as a file system error from the Recorder's constructor.
  try {
    return run(args);
  } catch (const std::exception& e) {
    std::cerr << "velmo-gateway: " << e.what() << "\n";
    return 1;
  }
}
