// The macOS window host until a native one exists: the page opens in the
// default browser (/usr/bin/open), which reads the bridge token from the
// address as a headless run's browser does. Hide and minimise cannot reach
// a browser tab and say so; closing ends the host.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/core.h>

#include "desktop/runner.h"

extern char** environ;

namespace velmo::desktop {

namespace {

constexpr const char* kOpen = "/usr/bin/open";

// One program, no shell, the address as a single argument.
base::Status openInBrowser(const std::string& address) {
  std::string program = kOpen;
  std::string arg = address;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, kOpen, nullptr, nullptr, argv, environ);
  if (rc != 0) return base::Fail(fmt::format("{} {}: {}", kOpen, "page", std::strerror(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Fail(fmt::format("{} failed", kOpen));
  return {};
}

}  // namespace

int RunWindowHost() {
  auto cfg = ReadHostConfig(kHostConfigFd);
  if (!cfg) {
    ReportStartFailure(kHostConfigFd, cfg.error().text());
    return 1;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  auto end = [&] {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  };
  HostChannel* channelPtr = nullptr;
  HostChannel channel(
      kHostConfigFd,
      [&](const std::string& name, const nlohmann::json& payload) {
        if (name != kWindowOp || !payload.is_object()) return;
        const uint64_t id = payload.value("id", uint64_t{0});
        const std::string op = payload.value("op", std::string());
        nlohmann::json error;
        if (op == "show") {
          if (auto st = openInBrowser(cfg->externalPage); !st) error = st.error().text();
        } else if (op == "hide" || op == "mini") {
          error = "a browser tab cannot be " + std::string(op == "hide" ? "hidden" : "minimised");
        } else if (op != "close" && op != "destroy" && op != "quit") {
          error = fmt::format("unknown window operation \"{}\"", op);
        }
        if (id != 0) channelPtr->Send(kWindowOpDone, {{"id", id}, {"error", error}});
        if (op == "close" || op == "destroy" || op == "quit") end();
      },
      end);
  channelPtr = &channel;
  if (auto st = openInBrowser(cfg->externalPage); !st) {
    ReportStartFailure(kHostConfigFd, st.error().text());
    return 1;
  }
  channel.Send(kHostReady);
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return ended; });
  lock.unlock();
  channel.Close();
  return 0;
}

}  // namespace velmo::desktop
