// Linux: polkit's pkexec shows the administrator prompt and runs the command
// as root.
#include "base/elevate.h"

namespace velmo::base {

std::vector<std::string> elevationCommand(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/pkexec", program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace velmo::base
