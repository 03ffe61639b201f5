// A CommandRunner that records every command instead of running it, for
// tests of the command lists. Commands whose text contains a given piece
// can be made to fail with a given output.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vpnc/command.h"

namespace velmo::vpnc {

class RecordingRunner final : public CommandRunner {
 public:
  base::Status Run(const Command& c, std::string& output) override;

  // Commands whose String() contains piece fail with "exit status 1" and output.
  void FailWhen(std::string piece, std::string output = "");

  std::vector<Command> Commands() const;
  std::vector<std::string> Lines() const;  // String() of each
  void Clear();

 private:
  struct Rule {
    std::string piece;
    std::string output;
  };
  mutable std::mutex mu_;
  std::vector<Command> commands_;  // guarded by mu_
  std::vector<Rule> rules_;        // guarded by mu_
};

}  // namespace velmo::vpnc
