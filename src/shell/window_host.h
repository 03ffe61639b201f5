// The window host: a second process of the same executable that holds the
// window, the web view and the tray, so the web engine never runs with the
// core's administrator rights.
//
//   core ─fork, drop to the invoking user, exec "velmo --window-host"─► host
//   core ─fd 3: the host's configuration (page, injected script, token)─► host
//   host ─ws://127.0.0.1:<bridge>/bridge?token=T (no Origin)─► core's bridge
//        "window.host.ready"  once window and tray exist
//   core ─"window.op" {id, op}─► host ─"window.op.done" {id, error}─► core
//   host ─"app.cmd.quit" | "window.event.closed" | "app.close" | "app.crash"
//        | "window.menu.close"─► core
//   second start ─"window.show" over the bridge─► core ─"window.op" show─► host
//
// The descriptor also carries one line back: the reason when the host
// could not start (no display), so the core can report it.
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

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "shell/envelope.h"

namespace velmo::shell {

inline constexpr std::string_view kWindowHostFlag = "--window-host";
// The inherited descriptor the host reads its configuration from.
inline constexpr int kHostConfigFd = 3;
// Set in the core's environment by tests: the host allows WebDriver.
inline constexpr const char* kWindowAutomationEnv = "VELMO_WINDOW_AUTOMATION";

// Frames of the host protocol (everything else is the page's).
inline constexpr std::string_view kHostReady = "window.host.ready";
inline constexpr std::string_view kWindowOp = "window.op";
inline constexpr std::string_view kWindowOpDone = "window.op.done";
inline constexpr std::string_view kWindowShow = "window.show";
inline constexpr std::string_view kMenuClose = "window.menu.close";
// The window events of the shell; each ends it.
inline constexpr std::string_view kWindowEvents[] = {"app.cmd.quit", "window.event.closed", "app.close", "app.crash"};

struct WindowHostConfig {
  std::string page;          // the address the view loads
  std::string externalPage;  // with the token in the fragment, for a browser
  std::string script;        // run at document start, before the page's own
  int bridgePort = 0;
  std::string token;     // never logged
  std::string trayIcon;  // absolute path; an icon name is used when missing
  std::string appIcon;
  std::map<std::string, std::string> texts;  // LangSetting fields by name
  bool automation = false;
};
nlohmann::json ToJson(const WindowHostConfig& c);
base::Result<WindowHostConfig> WindowHostConfigFromJson(const nlohmann::json& j);

// The account the host runs as.
struct HostUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
};
// When the core runs as root on behalf of someone (PKEXEC_UID, else
// SUDO_UID, a number other than 0 naming an existing account), that user;
// nothing otherwise (the host then runs as the core does).
base::Result<std::optional<HostUser>> InvokingUser(uid_t euid, const char* pkexecUid, const char* sudoUid);

// The host's environment: the core's, with the user's HOME, USER and
// LOGNAME when it drops to someone, and the display variables given
// (each replaces the core's own value).
std::vector<std::string> HostEnvironment(char** environ, const std::optional<HostUser>& user,
                                         const std::map<std::string, std::string>& display);

// The core's side: starts the host, carries window operations to it and
// its events back. Methods are safe from any thread.
class WindowHost {
 public:
  // send: how frames reach the host (the bridge's Broadcast).
  // onEvent: a window event or menu close, on the thread that saw it.
  using Sender = std::function<void(std::string_view name, const nlohmann::json& payload)>;
  using EventHandler = std::function<void(const std::string& name)>;
  WindowHost(Sender send, EventHandler onEvent);
  ~WindowHost();  // Stop()
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  // Forks and runs `executable --window-host` as user (when given) with the
  // configuration on descriptor 3.
  base::Status Start(const std::string& executable, const WindowHostConfig& config, const std::optional<HostUser>& user,
                     const std::map<std::string, std::string>& display);
  // Until the host said ready; its own reason when it ended first.
  base::Status WaitReady(std::chrono::milliseconds limit);
  // "show", "hide", "mini", "close", "destroy": carried out by the host;
  // its failure text, or why it could not be asked.
  base::Status Op(std::string_view op, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The host-protocol frames among the page's; nothing for any other name.
  std::optional<Reply> HandleFrame(const std::string& name, const nlohmann::json& payload);
  // Asks the host to end, waits up to limit, then kills it. Idempotent.
  void Stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

  pid_t pid() const;
  bool running() const;

 private:
  void watch();

  Sender send_;
  EventHandler onEvent_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  pid_t pid_ = -1;
  int channel_ = -1;  // our end of descriptor 3
  bool ready_ = false;
  bool exited_ = false;
  bool stopping_ = false;
  int status_ = 0;
  std::string startFailure_;  // the line the host wrote before ending
  uint64_t nextOp_ = 1;
  std::map<uint64_t, std::optional<std::string>> done_;  // id → error text (nullopt: success)
  std::thread watcher_;
};

// The host process: reads its configuration from descriptor 3 and runs the
// window until it is closed (window_host_<os>.cpp). Exit status 0 after a
// normal end, 1 when it could not start.
int RunWindowHost();

// What both platforms' hosts share: the bridge connection (civetweb's
// client, no Origin) and the configuration read from descriptor 3.
base::Result<WindowHostConfig> ReadHostConfig(int fd);
void ReportStartFailure(int fd, std::string_view why);

class HostLink {
 public:
  // Frames from the core arrive on civetweb's thread; onClosed once.
  using FrameHandler = std::function<void(const std::string& name, const nlohmann::json& payload)>;
  HostLink(FrameHandler onFrame, std::function<void()> onClosed);
  ~HostLink();
  base::Status Connect(int port, const std::string& token);
  // Any thread. A request frame (with a callbackId; the answer is ignored).
  void Send(std::string_view name, const nlohmann::json& payload = nullptr);
  // A request and its answer frame, or an error when none came in time.
  base::Result<nlohmann::json> Request(std::string_view name, const nlohmann::json& payload,
                                       std::chrono::milliseconds limit);
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::shell
