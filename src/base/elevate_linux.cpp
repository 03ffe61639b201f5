// Linux: polkit's pkexec shows the administrator prompt and runs the command
// as root. An installed client has a polkit action of its own for
// /usr/lib/velmo/velmo (packaging/linux/org.velmo.client.policy.in): pkexec
// finds it by the program's exact path, shows Velmo's message and keeps
// DISPLAY and XAUTHORITY; other copies get polkit's generic prompt.
#include "base/elevate.h"

namespace velmo::base {

std::vector<std::string> elevationCommand(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/pkexec", program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace velmo::base
