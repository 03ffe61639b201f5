#include "base/elevate.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace velmo::base {

std::string shellQuote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string appleScriptString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string appleScriptElevation(const std::string& program, const std::vector<std::string>& args) {
  std::string command = shellQuote(program);
  for (const auto& a : args) command += " " + shellQuote(a);
  // No custom prompt and no icon: the system's own administrator prompt.
  return "do shell script " + appleScriptString(command) + " with administrator privileges";
}

Result<int> RunElevated(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  const char* standIn = std::getenv(kElevateCommandEnv);
  if (standIn != nullptr && *standIn != '\0') {
    argv = {standIn, program};
    argv.insert(argv.end(), args.begin(), args.end());
  } else {
    argv = elevationCommand(program, args);
  }
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  pid_t pid = 0;
  // spawnp: a stand-in may be named without its folder; the platform
  // programs are absolute paths.
  int rc = ::posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ);
  if (rc != 0) return Fail("cannot start " + argv[0] + ": " + std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(std::string("wait for elevated process: ") + std::strerror(errno));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace velmo::base
