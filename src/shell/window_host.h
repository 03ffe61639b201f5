// The window host: a second process of the same executable that holds the
// window, the web view and the tray, so the web engine never runs with the
// core's administrator rights.
//
//   core ─fork, drop to the invoking user, exec "velmo --window-host"─► host
//   descriptor 3, a socket pair kept open for the host's life, one JSON
//   object per line each way (the host protocol; never on the bridge):
//   core ─first line: the host's configuration (page, injected script)─► host
//   host ─"window.host.ready" once window and tray exist, or
//        "window.host.failed" {error} when it could not start (no display)
//   core ─"window.op" {id, op}─► host ─"window.op.done" {id, error}─► core
//   core ─"window.texts" {texts} (language change) | "tunnel.state" {…}─► host
//   host ─"app.cmd.quit" | "window.event.closed" | "app.close" | "app.crash"
//        | "window.menu.close"─► core
//   second start ─"window.show" over the bridge─► core ─"window.op" show─► host
//
// A page's bridge frame naming one of the host's frames gets "error".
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
inline constexpr std::string_view kHostFailed = "window.host.failed";
inline constexpr std::string_view kWindowTexts = "window.texts";
inline constexpr std::string_view kTunnelState = "tunnel.state";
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
  std::string token;        // never logged
  std::string trayIcon;     // absolute path; an icon name is used when missing
  std::string trayIconOff;  // the tray while no tunnel is up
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

// One frame of the host protocol as a line, and back.
std::string HostLine(std::string_view name, const nlohmann::json& payload);
// A frame read from a line: its name and payload; nothing for a line that
// is not one.
std::optional<std::pair<std::string, nlohmann::json>> ParseHostLine(std::string_view line);
// Whether a frame of this name belongs to the host protocol alone (a page
// sending one is refused).
bool IsHostOnlyFrame(std::string_view name);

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
  std::optional<Reply> HandleFrame(const std::string& name, const nlohmann::json& payload);
  // Asks the host to end, waits up to limit, then kills it. Idempotent.
  void Stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

  pid_t pid() const;
  bool running() const;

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

// The host process: reads its configuration from descriptor 3 and runs the
// window until it is closed (window_host_<os>.cpp). Exit status 0 after a
// normal end, 1 when it could not start.
int RunWindowHost();

// What both platforms' hosts share: the configuration read from descriptor
// 3 (its first line), the failure line, and the channel's frames.
base::Result<WindowHostConfig> ReadHostConfig(int fd);
void ReportStartFailure(int fd, std::string_view why);

// The host's end of descriptor 3: a reader thread hands each frame from the
// core to onFrame; onClosed once when the core is gone.
class HostChannel {
 public:
  using FrameHandler = std::function<void(const std::string& name, const nlohmann::json& payload)>;
  HostChannel(int fd, FrameHandler onFrame, std::function<void()> onClosed);
  ~HostChannel();  // Close()
  HostChannel(const HostChannel&) = delete;
  HostChannel& operator=(const HostChannel&) = delete;
  // Any thread.
  void Send(std::string_view name, const nlohmann::json& payload = nullptr);
  void Close();

 private:
  int fd_;
  FrameHandler onFrame_;
  std::function<void()> onClosed_;
  std::mutex mu_;
  bool closed_ = false;
  std::thread reader_;
};

// A bridge client of the core (the second start's "window.show").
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
