// Commands as data, and the one runner that executes them.
//
// A Command is an absolute program path and an argument vector (plus text for
// its standard input); nothing passes through a command interpreter, so a
// value is always exactly one argument. Commands are built only from the
// fixed templates of the command sets and from values that were parsed as
// addresses, prefixes or interface names first.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmo::vpnc {

struct Command {
  std::string program;            // absolute path
  std::vector<std::string> args;  // after the program name
  std::string input;              // written to standard input; empty: none

  // The command as run: program and arguments joined by blanks.
  std::string String() const;
  bool operator==(const Command&) const = default;
};

// Fills a template such as "route add -net %s %s": the first word names the
// program (mapped to its absolute path), every other word is one argument,
// and each "%s" word becomes exactly one value, in order. A template that
// does not fit its values is a broken invariant (std::logic_error).
Command FromTemplate(std::string_view tpl, std::initializer_list<std::string> values);

// Fills "%s" places in a text (the scutil scripts) in order.
std::string FillText(std::string_view tpl, std::initializer_list<std::string> values);

// Runs one command and returns its standard output and error, collected
// together. Failure: "%s %s %s" — the failure ("exit status 2", ...), the
// command as run, the collected output. Safe to call from several threads.
// output receives what was collected, on success and on failure.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual base::Status Run(const Command& c, std::string& output) = 0;
};

// The real runner: posix_spawn, no shell, a time limit after which the
// child is killed.
class ExecRunner final : public CommandRunner {
 public:
  explicit ExecRunner(std::chrono::milliseconds limit = std::chrono::seconds(30)) : limit_(limit) {}
  base::Status Run(const Command& c, std::string& output) override;

 private:
  std::chrono::milliseconds limit_;
};

// Runs the commands one after another with the current host's runner and
// stops at the first failure, returning its error. Earlier effects stay.
base::Status ExecCmd(const std::vector<Command>& commands);
base::Status ExecCmd(CommandRunner& runner, const std::vector<Command>& commands);

}  // namespace velmo::vpnc
