// The core's side of the page's messages: one call per message, one answer
// for every message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmo::control {

// The window the messages act on. Headless runs use NoWindow: every
// operation succeeds and does nothing.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual base::Status Hide() = 0;
  virtual base::Status Minimize() = 0;
  virtual base::Status Close() = 0;
};
class NoWindow final : public WindowOps {
 public:
  base::Status Hide() override { return {}; }
  base::Status Minimize() override { return {}; }
  base::Status Close() override { return {}; }
};

// The reply payload and, when the handler failed, its error (the bridge then
// names the answer "error").
struct Answer {
  nlohmann::json payload;
  std::optional<base::Error> error;
};

// The answer to a "connect" that comes while another one runs.
inline constexpr const char* kConnectRunning = "a connection attempt is already running";

// Answers one message from the page: its name looked up in the core's
// command table, a name not in it answered code 200, empty msg, null data.
Answer HandleMessages(WindowOps& w, const std::string& name, const nlohmann::json& payload);
// Whether the table holds a handler of its own for name.
bool HasHandler(std::string_view name);

// The "loglist" condition and its parameters for a query record.
struct LogQuery {
  std::string condition;
  std::vector<nlohmann::json> params;  // integers and texts
};
base::Result<LogQuery> BuildLogQuery(const nlohmann::json& payload);

// "2024-05-31" (or with a time of day, or an RFC 3339 time) → the local
// start or end of that day as "2024-05-31 00:00:00" / "2024-05-31 23:59:59";
// empty text when the entry cannot be read.
std::string DayStart(const std::string& entry);
std::string DayEnd(const std::string& entry);

}  // namespace velmo::control
