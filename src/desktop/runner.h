// The host process's side: `velmo --window-host` reads its configuration
// from descriptor 3 and keeps it as its channel to the core.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "desktop/host_protocol.h"

namespace velmo::desktop {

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

}  // namespace velmo::desktop
