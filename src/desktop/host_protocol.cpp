/*
 * Converts frames of the host protocol to lines and back, and moves those lines over a descriptor.
 * A sender passes the result of HostLine to WriteAll; a receiver runs ReadLines and gives each
 * line to ParseHostLine. Nothing here locks, so callers with several threads must keep their
 * writes to one descriptor apart.
 */
#include "desktop/host_protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "utils/platform.h"

namespace velmo::desktop {

namespace {

// A frame is a few kilobytes; a line past a megabyte is not ours.
constexpr size_t kMaxHostLine = 1u << 20;

}  // namespace

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data; the loop drops what went out and continues with the
    // rest.
    ssize_t n = ::send(fd, data.data(), data.size(), utils::platform::SendNoSignal());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The view given to onLine points into buffer and is valid only during that call. Text after the
// last newline is discarded when the descriptor ends.
bool ReadLines(int fd, const std::function<void(std::string_view)>& onLine) {
  std::string buffer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    buffer.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    // For "a\nb\nc" this delivers "a" and "b" and leaves start at 4, so "c" stays for the next
    // read to complete.
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
      onLine(std::string_view(buffer).substr(start, nl - start));
    buffer.erase(0, start);
    // Measured after the complete lines are removed, so many short lines together don't count
    // against the limit.
    if (buffer.size() > kMaxHostLine) return false;
  }
}

nlohmann::json ToJson(const WindowHostConfig& c) {
  return {{"page", c.page},         {"externalPage", c.externalPage}, {"script", c.script},
          {"trayIcon", c.trayIcon}, {"trayIconOff", c.trayIconOff},   {"appIcon", c.appIcon},
          {"texts", c.texts},       {"automation", c.automation},     {"gpu", c.gpu},
          {"display", c.display}};
}

base::Result<WindowHostConfig> WindowHostConfigFromJson(const nlohmann::json& j) {
  try {
    WindowHostConfig c;
    // page and script are required: at() throws when they are missing, and the catch turns that
    // into an error. The other fields fall back to defaults, but a wrong type still fails.
    c.page = j.at("page").get<std::string>();
    c.externalPage = j.value("externalPage", "");
    c.script = j.at("script").get<std::string>();
    c.trayIcon = j.value("trayIcon", "");
    c.trayIconOff = j.value("trayIconOff", "");
    c.appIcon = j.value("appIcon", "");
    c.texts = j.value("texts", std::map<std::string, std::string>{});
    c.automation = j.value("automation", false);
    c.gpu = j.value("gpu", false);
    c.display = j.value("display", "");
    return c;
  } catch (const std::exception& e) {
    return base::Fail(std::string("window host configuration: ") + e.what());
  }
}

std::string HostLine(std::string_view name, const nlohmann::json& payload) {
  nlohmann::json frame{{"name", std::string(name)}};
  if (!payload.is_null()) frame["payload"] = payload;
  // dump() escapes every control character: a line holds one frame.
  return frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<std::pair<std::string, nlohmann::json>> ParseHostLine(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains("name") || !j["name"].is_string()) return std::nullopt;
  // A missing payload reads as null, matching HostLine, which leaves a null payload out.
  return std::pair{j["name"].get<std::string>(), j.value("payload", nlohmann::json())};
}

// kWindowShow is not in the list, because a second start sends it over the bridge.
bool IsHostOnlyFrame(std::string_view name) {
  for (auto n :
       {kHostReady, kHostFailed, kWindowOp, kWindowOpDone, kWindowTexts, kTunnelState, kMenuClose, kWindowShown})
    if (name == n) return true;
  for (auto e : kWindowEvents)
    if (name == e) return true;
  return false;
}

}  // namespace velmo::desktop
