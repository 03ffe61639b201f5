// macOS: osascript runs a shell command "with administrator privileges",
// which shows the system's authentication prompt first.
#include "base/elevate.h"

namespace velmo::base {

std::vector<std::string> elevationCommand(const std::string& program, const std::vector<std::string>& args) {
  return {"/usr/bin/osascript", "-e", appleScriptElevation(program, args)};
}

}  // namespace velmo::base
