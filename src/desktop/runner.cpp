#include "desktop/runner.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace velmo::desktop {

namespace {

// The configuration is a few kilobytes; more is not ours.
constexpr size_t kMaxConfigBytes = 256 * 1024;

}  // namespace

base::Result<WindowHostConfig> ReadHostConfig(int fd) {
  // Read a byte at a time: what follows the first line is the channel's.
  std::string text;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(fmt::format("window host: read configuration: {}", std::strerror(errno)));
    if (n == 0 || c == '\n') break;
    text.push_back(c);
    if (text.size() > kMaxConfigBytes) return base::Fail("window host: configuration too large");
  }
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Fail("window host: configuration is not JSON");
  return WindowHostConfigFromJson(j);
}

void ReportStartFailure(int fd, std::string_view why) {
  (void)WriteAll(fd, HostLine(kHostFailed, {{"error", std::string(why)}}));
}

HostChannel::HostChannel(int fd, FrameHandler onFrame, std::function<void()> onClosed)
    : fd_(fd), onFrame_(std::move(onFrame)), onClosed_(std::move(onClosed)) {
  reader_ = std::thread([this] {
    (void)ReadLines(fd_, [this](std::string_view line) {
      if (auto f = ParseHostLine(line); f && onFrame_) onFrame_(f->first, f->second);
    });
    bool ours;
    {
      std::lock_guard lock(mu_);
      ours = closed_;
    }
    if (!ours && onClosed_) onClosed_();
  });
}

HostChannel::~HostChannel() { Close(); }

void HostChannel::Send(std::string_view name, const nlohmann::json& payload) {
  const std::string line = HostLine(name, payload);
  std::lock_guard lock(mu_);
  if (closed_) return;
  (void)WriteAll(fd_, line);
}

void HostChannel::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Wakes the reader; the descriptor itself is closed once it is done.
    ::shutdown(fd_, SHUT_RDWR);
  }
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

}  // namespace velmo::desktop
