#include "tun/name_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/env_settings.h"

namespace velmo::tun {

void WriteTunNameFile(const std::string& name) {
  const std::string& path = base::Env().TunNameFile;
  if (path.empty()) return;
  // A link planted at the path must not turn this write of a root process elsewhere.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0400);
  if (fd < 0) return;
  std::string line = name + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace velmo::tun
