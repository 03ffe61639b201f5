// The core's side of the window host: which account and display it runs
// with, and its start, operations and end (the protocol: host_protocol.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/account.h"
#include "base/error.h"
#include "bridge/envelope.h"
#include "desktop/host_protocol.h"

namespace velmo::desktop {

// The account the host runs as.
using HostUser = base::Account;
// When the core runs as root on behalf of someone (PKEXEC_UID, else
// SUDO_UID, a number other than 0 naming an existing account), that user;
// nothing otherwise (the host then runs as the core does).
base::Result<std::optional<HostUser>> InvokingUser(uid_t euid, const char* pkexecUid, const char* sudoUid);

// The display variables of the user's host: those of the user's own
// display.env (saved), else the core's only where they belong to that user:
// DISPLAY as it is, XDG_RUNTIME_DIR a folder and XAUTHORITY a file the uid
// owns, a bus address made only of socket paths the uid owns (else the
// runtime folder's own bus), WAYLAND_DISPLAY a socket the uid owns. root's
// own session never reaches the user's host.
std::map<std::string, std::string> HostDisplay(const HostUser& user, const std::map<std::string, std::string>& core,
                                               const std::map<std::string, std::string>& saved);

// The host's environment: the core's, with the user's HOME, USER and
// LOGNAME when it drops to someone (and none of the core's own display or
// session variables), and the display variables given.
std::vector<std::string> HostEnvironment(char** environ, const std::optional<HostUser>& user,
                                         const std::map<std::string, std::string>& display);

// The core's side: starts the host, carries window operations to it and
// its events back over descriptor 3. Methods are safe from any thread.
class WindowHost {
 public:
  // onEvent: a window event or menu close, on the host's event thread
  // (it may call Op).
  using EventHandler = std::function<void(const std::string& name)>;
  explicit WindowHost(EventHandler onEvent);
  ~WindowHost();  // Stop()
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  // Forks and runs `executable --window-host` as user (when given) with the
  // configuration on descriptor 3. A host that ends unasked after it was
  // ready is started once more; the second time is the application closing.
  base::Status Start(const std::string& executable, const WindowHostConfig& config, const std::optional<HostUser>& user,
                     const std::map<std::string, std::string>& display);
  // Until the host said ready; its own reason when it ended first.
  base::Status WaitReady(std::chrono::milliseconds limit);
  // "show", "hide", "mini", "close", "destroy": carried out by the host;
  // its failure text, or why it could not be asked.
  base::Status Op(std::string_view op, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // A frame whose latest payload the host keeps (texts, tunnel state): sent
  // now when the host is ready; kept (or kept instead, when given: a one-off
  // such as a notice is not repeated) for a host started afresh.
  void SendState(std::string_view name, const nlohmann::json& payload, const nlohmann::json* kept = nullptr);
  // A page's bridge frame: "window.show" (the second start) is carried
  // out, a host-only frame is refused; nothing for any other name.
  std::optional<bridge::Reply> HandleFrame(const std::string& name, const nlohmann::json& payload);
  // Asks the host to end, waits up to limit, then kills it. Idempotent.
  void Stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

  pid_t pid() const;
  bool running() const;
  // Whether the host's window is on screen, as the host last said.
  bool Shown() const;

 private:
  void watch();
  base::Status spawn();
  void handleLine(std::string_view line);
  void sendLine(std::string_view name, const nlohmann::json& payload);
  void events();

  EventHandler onEvent_;
  std::string executable_;
  WindowHostConfig config_;
  std::optional<HostUser> user_;
  std::map<std::string, std::string> display_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  pid_t pid_ = -1;
  int channel_ = -1;    // our end of descriptor 3
  std::mutex writeMu_;  // one line at a time on the channel
  bool ready_ = false;
  bool exited_ = false;
  bool stopping_ = false;
  bool closing_ = false;  // the host was asked to end, or said it ends
  bool shown_ = true;
  int restarts_ = 0;
  std::map<std::string, nlohmann::json, std::less<>> state_;  // SendState's latest
  std::vector<std::string> pendingEvents_;
  std::thread eventThread_;
  int status_ = 0;
  std::string startFailure_;  // the line the host wrote before ending
  uint64_t nextOp_ = 1;
  std::map<uint64_t, std::optional<std::string>> done_;  // id → error text (nullopt: success)
  std::thread watcher_;
};

}  // namespace velmo::desktop
