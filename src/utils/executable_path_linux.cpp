// Linux: the kernel's link to the running image.
#include <unistd.h>

#include <climits>

#include "utils/executable_path.h"

namespace velmo::utils {

std::string reportedExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace velmo::utils
