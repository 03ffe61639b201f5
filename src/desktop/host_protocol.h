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
//   host ─"window.shown" {shown} when the window is hidden or shown─► core
//   second start ─"window.show" over the bridge─► core ─"window.op" show─► host
//
// A page's bridge frame naming one of the host's frames gets "error".
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmo::desktop {

inline constexpr std::string_view kWindowHostFlag = "--window-host";
// The inherited descriptor the host reads its configuration from.
inline constexpr int kHostConfigFd = 3;

// Frames of the host protocol (everything else is the page's).
inline constexpr std::string_view kHostReady = "window.host.ready";
inline constexpr std::string_view kHostFailed = "window.host.failed";
inline constexpr std::string_view kWindowTexts = "window.texts";
inline constexpr std::string_view kTunnelState = "tunnel.state";
inline constexpr std::string_view kWindowOp = "window.op";
inline constexpr std::string_view kWindowOpDone = "window.op.done";
inline constexpr std::string_view kWindowShow = "window.show";
inline constexpr std::string_view kMenuClose = "window.menu.close";
// The window was hidden (to the tray, or minimised) or shown again.
inline constexpr std::string_view kWindowShown = "window.shown";
// The window events of the shell; each ends it.
inline constexpr std::string_view kWindowEvents[] = {"app.cmd.quit", "window.event.closed", "app.close", "app.crash"};

struct WindowHostConfig {
  std::string page;          // the address the view loads
  std::string externalPage;  // with the token in the fragment, for a browser
  std::string script;        // run at document start, before the page's own
  std::string trayIcon;      // absolute path; an icon name is used when missing
  std::string trayIconOff;   // the tray while no tunnel is up
  std::string appIcon;
  std::map<std::string, std::string> texts;  // LangSetting fields by name
  // VELMO_WINDOW_AUTOMATION=1 in the core's environment: WebDriver allowed.
  bool automation = false;
  // From the host process's own environment, set by the host before its
  // toolkit runs; the core sends neither.
  bool gpu = false;     // VELMO_WINDOW_GPU=1
  std::string display;  // DISPLAY, else WAYLAND_DISPLAY: named when it cannot be opened
};
nlohmann::json ToJson(const WindowHostConfig& c);
base::Result<WindowHostConfig> WindowHostConfigFromJson(const nlohmann::json& j);

// One frame of the host protocol as a line, and back.
std::string HostLine(std::string_view name, const nlohmann::json& payload);
// A frame read from a line: its name and payload; nothing for a line that
// is not one.
std::optional<std::pair<std::string, nlohmann::json>> ParseHostLine(std::string_view line);
// Whether a frame of this name belongs to the host protocol alone (a page
// sending one is refused).
bool IsHostOnlyFrame(std::string_view name);

// Writes all of data to a socket (no SIGPIPE); false once the peer is gone.
bool WriteAll(int fd, std::string_view data);
// Hands each newline-ended line to onLine until the descriptor ends; false
// when a line grew past what a frame can be.
bool ReadLines(int fd, const std::function<void(std::string_view)>& onLine);

}  // namespace velmo::desktop
