// Runs a program with its own environment and pipes, for the process-level
// start-up cases. No shell is involved.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace velmo::testing_support {

class Process {
 public:
  // Starts argv[0] (an absolute path) with the current environment plus env.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Process();

  // Reads standard output until it contains needle or the program ends or
  // the bound passes; true when found. The bound only stops a hang.
  bool WaitForOutput(const std::string& needle, int boundSeconds = 60);
  void Signal(int sig);
  // Waits for the end and gathers the rest of both outputs; the exit status,
  // or 128 + signal.
  int Wait();

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void drain(int timeoutMs);
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
};

// Runs to the end and returns the exit status.
int Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, std::string* out = nullptr,
        std::string* err = nullptr);

}  // namespace velmo::testing_support
