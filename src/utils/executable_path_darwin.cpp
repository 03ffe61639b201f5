// macOS: dyld's record of the path the program was started by.
#include <cstdint>
#include <string>
#include <vector>

#include "utils/executable_path.h"

extern "C" int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

namespace velmo::utils {

std::string reportedExecutablePath() {
  uint32_t size = 1024;
  std::vector<char> buf(size);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    buf.resize(size);  // size now holds the length needed
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  }
  return std::string(buf.data());
}

}  // namespace velmo::utils
