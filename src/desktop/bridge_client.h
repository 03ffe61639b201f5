// A bridge client of the running core: what a second start uses to bring
// the first one's window forward.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmo::desktop {

class BridgeClient {
 public:
  // Frames from the core arrive on civetweb's thread; onClosed once.
  using FrameHandler = std::function<void(const std::string& name, const nlohmann::json& payload)>;
  BridgeClient(FrameHandler onFrame, std::function<void()> onClosed);
  ~BridgeClient();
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

}  // namespace velmo::desktop
