/*
 * Answers each command from a list of text rules and logs it, with one mutex over both lists.
 * Clear empties only the log, so rules stay in force.
 */
#include "vpnc/recording_runner.h"

#include <fmt/format.h>

namespace velmo::vpnc {

base::Status RecordingRunner::Run(const Command& c, std::string& output) {
  std::lock_guard lock(mu_);
  // Logged before the rules are tried, so failing commands appear too.
  commands_.push_back(c);
  output.clear();
  std::string line = c.String();
  // The first matching rule in the order added wins; an empty piece matches every command.
  for (const Rule& r : rules_) {
    if (line.find(r.piece) != std::string::npos) {
      output = r.output;
      return base::Fail(fmt::format("exit status 1 {} {}", line, output));
    }
  }
  return {};
}

void RecordingRunner::FailWhen(std::string piece, std::string output) {
  std::lock_guard lock(mu_);
  rules_.push_back({std::move(piece), std::move(output)});
}

std::vector<Command> RecordingRunner::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

std::vector<std::string> RecordingRunner::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Command& c : commands_) out.push_back(c.String());
  return out;
}

void RecordingRunner::Clear() {
  std::lock_guard lock(mu_);
  commands_.clear();
}

}  // namespace velmo::vpnc
