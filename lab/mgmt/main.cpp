// velmo-mgmt: the lab's management server for the window.
//
//   velmo-mgmt [--listen 198.18.2.2:8443] [--lab-listen 127.0.0.1:8444]
//              [--pki DIR | --cert FILE --key FILE] [--accounts FILE] [--gateways FILE]
//              [--public-url URL] [--state DIR] [--token-lifetime S] [--code-lifetime S]
//   velmo-mgmt --hash-password    reads a password on standard input, prints its stored form
//
// Runs in the lab's gateway namespace (lab/netns up). SIGTERM or SIGINT ends it
// within two seconds.
#include <signal.h>

#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "crypto.h"
#include "directory.h"
#include "logger/logger.h"
#include "server.h"

using namespace velmo;
using namespace velmo::mgmt;

namespace {

int usage() {
  std::cerr << "usage: velmo-mgmt [--listen HOST:PORT] [--lab-listen 127.0.0.1:PORT] [--pki DIR]\n"
               "                  [--cert FILE --key FILE] [--accounts FILE] [--gateways FILE]\n"
               "                  [--public-url URL] [--state DIR] [--token-lifetime S] [--code-lifetime S]\n"
               "       velmo-mgmt --hash-password   (password on standard input)\n";
  return 2;
}

bool hostPort(const std::string& s, std::string& host, int& port) {
  size_t c = s.rfind(':');
  if (c == std::string::npos || c == 0) return false;
  try {
    size_t used = 0;
    port = std::stoi(s.substr(c + 1), &used);
    if (used != s.size() - c - 1 || port < 1 || port > 65535) return false;
  } catch (...) {
    return false;
  }
  host = s.substr(0, c);
  return true;
}

bool seconds(const std::string& s, int& out) {
  try {
    size_t used = 0;
    out = std::stoi(s, &used);
    return used == s.size() && out >= 0;
  } catch (...) {
    return false;
  }
}

int hashPassword() {
  std::string password;
  std::getline(std::cin, password);
  if (password.empty()) {
    std::cerr << "velmo-mgmt: empty password\n";
    return 1;
  }
  std::cout << HashPassword(password) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions o;
  Settings settings;
  const char* envPki = std::getenv("VELMO_LAB_PKI");
  std::string pki = envPki && *envPki ? envPki : VELMO_LAB_DEFAULT_PKI;
  std::string accounts = std::string(VELMO_LAB_MGMT_DIR) + "/accounts.json";
  std::string gateways = std::string(VELMO_LAB_MGMT_DIR) + "/gateways.json";
  std::string publicUrl;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--hash-password") return hashPassword();
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--listen") {
      if (!hostPort(v, o.host, o.port)) return usage();
    } else if (a == "--lab-listen") {
      if (!hostPort(v, o.labHost, o.labPort)) return usage();
    } else if (a == "--pki") {
      pki = v;
    } else if (a == "--cert") {
      o.certFile = v;
    } else if (a == "--key") {
      o.keyFile = v;
    } else if (a == "--accounts") {
      accounts = v;
    } else if (a == "--gateways") {
      gateways = v;
    } else if (a == "--public-url") {
      publicUrl = v;
    } else if (a == "--state") {
      o.stateDir = v;
    } else if (a == "--token-lifetime") {
      if (!seconds(v, settings.tokenLifetime)) return usage();
    } else if (a == "--code-lifetime") {
      if (!seconds(v, settings.codeLifetime)) return usage();
    } else {
      return usage();
    }
  }
  // The lab endpoint hands out codes and tokens: it never leaves the namespace's loopback.
  if (o.labHost.rfind("127.", 0) != 0) {
    std::cerr << "velmo-mgmt: the lab endpoint listens on a 127.x.x.x address only\n";
    return 2;
  }
  if (o.certFile.empty()) o.certFile = pki + "/private/mgmt.pem";
  if (o.keyFile.empty()) o.keyFile = pki + "/private/mgmt.key";
  if (publicUrl.empty()) publicUrl = "https://" + o.host + ":" + std::to_string(o.port);
  while (!publicUrl.empty() && publicUrl.back() == '/') publicUrl.pop_back();

  auto dir = LoadDirectory(accounts, gateways);
  if (!dir) {
    std::cerr << "velmo-mgmt: " << dir.error().text() << "\n";
    return 1;
  }

  // Signals are taken by sigwait below, never by a server thread.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  try {
    Service svc(std::move(*dir), publicUrl, settings);
    MgmtServer server(svc, o);
    if (auto st = server.Start(); !st) {
      std::cerr << "velmo-mgmt: " << st.error().text() << "\n";
      server.Stop();
      return 1;
    }
    logger::Infof("velmo-mgmt listening on https://{}:{} (lab endpoint http://{}:{})", o.host, o.port, o.labHost,
                  o.labPort);
    int sig = 0;
    sigwait(&mask, &sig);
    // A client that opened a connection and sends nothing holds its worker
    // until the read time-out; the lab's "down" does not wait that long.
    std::promise<void> stopped;
    std::thread stopper([&] {
      server.Stop();
      stopped.set_value();
    });
    if (stopped.get_future().wait_for(std::chrono::milliseconds(1500)) != std::future_status::ready) {
      logger::Info("velmo-mgmt stopped with requests still open");
      logger::Get().Flush();
      std::_Exit(0);
    }
    stopper.join();
    logger::Info("velmo-mgmt stopped");
  } catch (const std::exception& e) {
    std::cerr << "velmo-mgmt: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
