#include "desktop/launcher.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include <civetweb.h>
#include <fmt/core.h>

#include "base/account.h"
#include "desktop/civetweb_init.h"
#include "logger/logger.h"
#include "utils/platform.h"

namespace velmo::desktop {

namespace {

std::optional<uid_t> parseUid(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-' || v == 0 || v > 0x7fffffffUL) return std::nullopt;
  return static_cast<uid_t>(v);
}

}  // namespace

base::Result<std::optional<HostUser>> InvokingUser(uid_t euid, const char* pkexecUid, const char* sudoUid) {
  if (euid != 0) return std::optional<HostUser>();
  std::optional<uid_t> uid = parseUid(pkexecUid);
  if (!uid) uid = parseUid(sudoUid);
  if (!uid) return std::optional<HostUser>();
  auto account = base::LookupAccount(*uid);
  // A uid that names nobody must not fall back to root.
  if (!account) return base::Fail(fmt::format("invoking user {} not found", *uid));
  return std::optional<HostUser>(std::move(*account));
}

namespace {

// path names a file of this kind owned by uid, not reached through a link.
bool ownedBy(const std::string& path, uid_t uid, mode_t kind) {
  struct stat st {};
  return !path.empty() && path.front() == '/' && ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind &&
         st.st_uid == uid;
}

// A bus address whose every part is a socket path the user owns; an
// abstract or network address cannot be told apart from root's.
bool busOf(const std::string& address, uid_t uid) {
  size_t start = 0;
  bool any = false;
  while (start <= address.size()) {
    size_t end = address.find(';', start);
    std::string part = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty()) {
      if (!part.starts_with("unix:")) return false;
      std::string path;
      size_t at = 5;
      while (at < part.size()) {
        size_t comma = part.find(',', at);
        std::string kv = part.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (kv.starts_with("path=")) path = kv.substr(5);
        if (kv.starts_with("abstract=") || kv.starts_with("dir=") || kv.starts_with("tmpdir=") ||
            kv.starts_with("runtime="))
          return false;
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      if (!ownedBy(path, uid, S_IFSOCK)) return false;
      any = true;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return any;
}

}  // namespace

std::map<std::string, std::string> HostDisplay(const HostUser& user, const std::map<std::string, std::string>& core,
                                               const std::map<std::string, std::string>& saved) {
  std::map<std::string, std::string> out = saved;
  auto fromCore = [&](const char* name) -> const std::string* {
    if (out.contains(name)) return nullptr;
    auto it = core.find(name);
    return it == core.end() ? nullptr : &it->second;
  };
  if (auto v = fromCore("DISPLAY")) out["DISPLAY"] = *v;  // a server's name; access goes by XAUTHORITY
  if (auto v = fromCore("XDG_RUNTIME_DIR"); v && ownedBy(*v, user.uid, S_IFDIR)) out["XDG_RUNTIME_DIR"] = *v;
  if (auto v = fromCore("XAUTHORITY"); v && ownedBy(*v, user.uid, S_IFREG)) out["XAUTHORITY"] = *v;
  if (auto v = fromCore("DBUS_SESSION_BUS_ADDRESS"); v && busOf(*v, user.uid)) out["DBUS_SESSION_BUS_ADDRESS"] = *v;
  if (auto v = fromCore("WAYLAND_DISPLAY")) {
    const std::string runtime = out.contains("XDG_RUNTIME_DIR") ? out["XDG_RUNTIME_DIR"] : "";
    const std::string socket = v->starts_with("/") ? *v : runtime.empty() ? "" : runtime + "/" + *v;
    if (ownedBy(socket, user.uid, S_IFSOCK)) out["WAYLAND_DISPLAY"] = *v;
  }
  // The user's own bus in the user's runtime folder, when none came along.
  if (!out.contains("DBUS_SESSION_BUS_ADDRESS") && out.contains("XDG_RUNTIME_DIR") &&
      ownedBy(out["XDG_RUNTIME_DIR"] + "/bus", user.uid, S_IFSOCK))
    out["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + out["XDG_RUNTIME_DIR"] + "/bus";
  return out;
}

std::vector<std::string> HostEnvironment(char** environ, const std::optional<HostUser>& user,
                                         const std::map<std::string, std::string>& display) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  if (user) {
    env["HOME"] = user->home;
    env["USER"] = user->name;
    env["LOGNAME"] = user->name;
    // root's session addresses are not the user's: the display variables
    // come only from display (HostDisplay), never from the core's own.
    for (const char* k : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY", "DISPLAY", "WAYLAND_DISPLAY",
                          "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "MAIL", "SUDO_COMMAND"})
      env.erase(k);
  }
  for (const auto& [k, v] : display) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// ---- core side ----

WindowHost::WindowHost(EventHandler onEvent) : onEvent_(std::move(onEvent)) {}

WindowHost::~WindowHost() { Stop(); }

base::Status WindowHost::Start(const std::string& executable, const WindowHostConfig& config,
                               const std::optional<HostUser>& user, const std::map<std::string, std::string>& display) {
  {
    std::lock_guard lock(mu_);
    executable_ = executable;
    config_ = config;
    user_ = user;
    display_ = display;
    ready_ = exited_ = stopping_ = closing_ = false;
    restarts_ = 0;
  }
  if (auto st = spawn(); !st) return st;
  eventThread_ = std::thread([this] { events(); });
  watcher_ = std::thread([this] { watch(); });
  return {};
}

base::Status WindowHost::spawn() {
  int sv[2];
  if (utils::platform::OpenSocketPair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
    return base::Fail(fmt::format("window host: socketpair: {}", std::strerror(errno)));

  // Everything the child needs is built before fork: after it, a process
  // with threads may only make plain system calls.
  std::vector<std::string> envText = HostEnvironment(environ, user_, display_);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = executable_;
  std::string flag(kWindowHostFlag);
  char* argv[] = {exe.data(), flag.data(), nullptr};
  std::vector<gid_t> groups;
  const std::optional<HostUser>& user = user_;
  if (user) {
    int n = 64;
    groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(user->name.c_str(), user->gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<size_t>(n));
      ::getgrouplist(user->name.c_str(), user->gid, groups.data(), &n);
    }
    groups.resize(static_cast<size_t>(n));
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return base::Fail(fmt::format("window host: fork: {}", std::strerror(e)));
  }
  if (pid == 0) {
    // Child: descriptor 3 is the channel; everything else stays close-on-exec.
    if (sv[1] == kHostConfigFd) {
      ::fcntl(kHostConfigFd, F_SETFD, 0);
    } else if (::dup2(sv[1], kHostConfigFd) < 0) {
      ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (user) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)
        ::_exit(126);
      // Dropped for good: getting root back must fail.
      if (::setuid(0) == 0) ::_exit(126);
      if (::chdir(user->home.c_str()) != 0 && ::chdir("/") != 0) ::_exit(126);
    }
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(sv[1]);
  {
    // Known before the host can read its configuration and say ready.
    std::lock_guard lock(mu_);
    pid_ = pid;
    channel_ = sv[0];
    ready_ = exited_ = closing_ = false;
    startFailure_.clear();
  }
  // The configuration is the first line; frames follow once the host is ready.
  const std::string text = ToJson(config_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  bool sent;
  {
    std::lock_guard lock(writeMu_);
    sent = WriteAll(sv[0], text);
  }
  if (!sent) logger::Error("window host: configuration not delivered");
  logger::Infof("window host started (pid {}{})", pid, user ? ", as " + user->name : std::string());
  return {};
}

void WindowHost::sendLine(std::string_view name, const nlohmann::json& payload) {
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = exited_ ? -1 : channel_;
  }
  if (fd < 0) return;
  std::lock_guard lock(writeMu_);
  (void)WriteAll(fd, HostLine(name, payload));
}

void WindowHost::handleLine(std::string_view line) {
  auto frame = ParseHostLine(line);
  if (!frame) return;
  const auto& [name, payload] = *frame;
  if (name == kHostReady) {
    // A host started afresh learns what the one before knew, before any
    // other frame: the channel is held from ready until that is written,
    // so neither an operation nor a newer state can come before it.
    std::lock_guard write(writeMu_);
    std::string lines;
    int fd;
    {
      std::lock_guard lock(mu_);
      ready_ = true;
      shown_ = true;  // a host opens its window shown
      for (const auto& [n, p] : state_) lines += HostLine(n, p);
      fd = channel_;
      changed_.notify_all();
    }
    if (!lines.empty()) (void)WriteAll(fd, lines);
    return;
  }
  if (name == kHostFailed) {
    std::lock_guard lock(mu_);
    startFailure_ = payload.is_object() ? payload.value("error", std::string()) : std::string();
    if (startFailure_.size() > 4096) startFailure_.resize(4096);
    changed_.notify_all();
    return;
  }
  if (name == kWindowOpDone) {
    if (!payload.is_object() || !payload.contains("id") || !payload["id"].is_number_unsigned()) return;
    std::optional<std::string> error;
    if (payload.contains("error") && payload["error"].is_string()) error = payload["error"].get<std::string>();
    std::lock_guard lock(mu_);
    uint64_t id = payload["id"].get<uint64_t>();
    if (id != 0 && id < nextOp_) done_[id] = error;
    changed_.notify_all();
    return;
  }
  if (name == kWindowShown) {
    std::lock_guard lock(mu_);
    shown_ = !payload.is_object() || payload.value("shown", true);
    return;
  }
  bool event = name == kMenuClose;
  for (auto e : kWindowEvents) event = event || name == e;
  if (!event) return;
  std::lock_guard lock(mu_);
  // The host ends after these: that end is not one to start it again for.
  if (name == "app.close" || name == "app.crash") closing_ = true;
  pendingEvents_.push_back(name);
  changed_.notify_all();
}

void WindowHost::events() {
  // Window events run here, never on the watcher: a handler waits for
  // "window.op.done", which the watcher reads.
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return !pendingEvents_.empty() || (stopping_ && exited_); });
    if (pendingEvents_.empty()) return;
    std::string name = std::move(pendingEvents_.front());
    pendingEvents_.erase(pendingEvents_.begin());
    lock.unlock();
    if (onEvent_) onEvent_(name);
    lock.lock();
  }
}

void WindowHost::watch() {
  for (;;) {
    int fd;
    pid_t pid;
    {
      std::lock_guard lock(mu_);
      fd = channel_;
      pid = pid_;
    }
    // The channel closes when the host ends; a host that sends more than a
    // line is cut off.
    if (!ReadLines(fd, [this](std::string_view line) { handleLine(line); })) {
      logger::Error("window host: line too long; ending it");
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
      logger::Infof("window host ended by signal {}", WTERMSIG(status));
    else
      logger::Infof("window host ended with status {}", WEXITSTATUS(status));
    bool again = false;
    bool report = false;
    {
      std::lock_guard lock(mu_);
      const bool unasked = ready_ && !stopping_ && !closing_;
      again = unasked && restarts_ == 0;
      report = unasked && !again;
      ::close(channel_);
      channel_ = -1;
      if (!again) {
        exited_ = true;
        status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        changed_.notify_all();
      } else {
        ++restarts_;
        ready_ = false;
      }
    }
    if (again) {
      logger::Error("window host ended unasked; starting it again");
      if (auto st = spawn(); st) continue;
      std::lock_guard lock(mu_);
      exited_ = true;
      report = true;
      changed_.notify_all();
    }
    // A host that went away unasked (twice) is the application closing.
    if (report) {
      std::lock_guard lock(mu_);
      pendingEvents_.push_back("app.close");
      changed_.notify_all();
    }
    return;
  }
}

base::Status WindowHost::WaitReady(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (pid_ < 0) return base::Fail("window host not started");
  if (!changed_.wait_for(lock, limit, [this] { return ready_ || exited_; }))
    return base::Fail("window host did not open its window in time");
  if (ready_) return {};
  if (!startFailure_.empty()) return base::Fail(startFailure_);
  return base::Fail(fmt::format("window host ended with status {}", status_));
}

base::Status WindowHost::Op(std::string_view op, std::chrono::milliseconds limit) {
  uint64_t id;
  {
    // The page may ask before the host's ready frame has been handled.
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [this] { return ready_ || exited_ || pid_ < 0; });
    if (!ready_ || exited_) {
      // A window that closed took its host along; closing again is done.
      if (exited_ && (op == "close" || op == "destroy")) return {};
      return base::Fail("window host is not running");
    }
    // Once the shell ends, closing again is done already.
    if (stopping_ && (op == "close" || op == "destroy")) return {};
    if (op == "close" || op == "destroy") closing_ = true;
    id = nextOp_++;
  }
  sendLine(kWindowOp, {{"id", id}, {"op", std::string(op)}});
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, limit, [&] { return done_.count(id) != 0 || exited_; });
  if (auto it = done_.find(id); it != done_.end()) {
    auto error = it->second;
    done_.erase(it);
    if (error) return base::Fail(*error);
    return {};
  }
  if (exited_) {
    // A window that closes takes its host along; that is the close done.
    if (op == "close" || op == "destroy") return {};
    return base::Fail("window host ended");
  }
  return base::Fail(fmt::format("window host did not answer \"{}\"", op));
}

void WindowHost::SendState(std::string_view name, const nlohmann::json& payload, const nlohmann::json* kept) {
  bool ready;
  {
    std::lock_guard lock(mu_);
    state_[std::string(name)] = kept != nullptr ? *kept : payload;
    ready = ready_ && !exited_;
  }
  if (ready) sendLine(name, payload);
}

std::optional<bridge::Reply> WindowHost::HandleFrame(const std::string& name, const nlohmann::json&) {
  if (name == kWindowShow) {
    auto st = Op("show");
    if (!st) return bridge::Reply{bridge::ErrorPayload(st.error().text()), st.error()};
    return bridge::Reply{nlohmann::json{{"code", 200}, {"msg", ""}, {"data", nullptr}}, std::nullopt};
  }
  // The host speaks on its own descriptor; a page naming its frames is
  // pretending to be it.
  if (IsHostOnlyFrame(name)) {
    logger::Errorf("refused the host's frame \"{}\" from a page", name);
    base::Error e(fmt::format("\"{}\" is not a page's message", name));
    return bridge::Reply{bridge::ErrorPayload(e.text()), e};
  }
  return std::nullopt;
}

void WindowHost::Stop(std::chrono::milliseconds limit) {
  pid_t pid;
  bool ready;
  {
    std::lock_guard lock(mu_);
    if (pid_ < 0) return;
    stopping_ = true;
    closing_ = true;
    pid = pid_;
    ready = ready_ && !exited_;
    changed_.notify_all();
  }
  if (ready) sendLine(kWindowOp, {{"id", 0}, {"op", "quit"}});
  {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, limit, [this] { return exited_; })) {
      pid = pid_;
      lock.unlock();
      logger::Error("window host did not end; killing it");
      ::kill(pid, SIGKILL);
    }
  }
  if (watcher_.joinable()) watcher_.join();
  {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  }
  if (eventThread_.joinable() && eventThread_.get_id() != std::this_thread::get_id()) eventThread_.join();
  std::lock_guard lock(mu_);
  pid_ = -1;
}

pid_t WindowHost::pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

bool WindowHost::running() const {
  std::lock_guard lock(mu_);
  return pid_ >= 0 && !exited_;
}

bool WindowHost::Shown() const {
  std::lock_guard lock(mu_);
  return shown_ || exited_;
}

}  // namespace velmo::desktop
