/*
 * Prepares the process at start-up: the configuration, the folders under the home directory, then
 * the two loggers. The order in Setup matters, since the log level is read from Cfg and the log
 * file goes into a folder made just before.
 */
#include "base/setup.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/config.h"
#include "logger/logger.h"
#include "logger/winlogger.h"

namespace velmo::base {

std::string UserHome() {
  // An empty HOME counts as unset and falls back to the password database; with no entry there
  // either, the result is an empty string.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

std::string GetUserHome() {
  std::string home = UserHome();
  std::printf("%s\n", home.c_str());
  std::fflush(stdout);
  return home;
}

void checkAndCreateDir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    std::printf("目录已存在\n");
  } else if (errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);  // 0777 before the umask
    if (ec) {
      std::printf("无法创建目录 %s\n", path.c_str());
    } else {
      std::printf("成功创建目录 %s\n", path.c_str());
    }
  } else {
    std::printf("发生了未知错误\n");
  }
  std::fflush(stdout);
}

void MakeOwnerOnly(const std::string& dir) {
  // O_NOFOLLOW: a link planted in the folder's place is left alone, never its target changed.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // The mask takes in the setuid, setgid and sticky bits, so 01700 is also reset to 0700.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0700) (void)::fchmod(fd, 0700);
  ::close(fd);
}

void Setup() {
  initCfg();
  const std::string home = GetUserHome();
  checkAndCreateDir(home + "/.velmo/log/");
  // The store and the bridge's token live here; an older installation made it 0755.
  MakeOwnerOnly(home + "/.velmo");
  MakeOwnerOnly(home + "/.velmo/log");
  auto l = logger::NewLoggerLite(GetUserHome() + "/.velmo/log/logger.log", Cfg.LogLevel);
  // Taken before l is moved from, because the window logger needs the same object afterwards.
  logger::Logger* raw = l.get();
  logger::Install(std::move(l));
  logger::TheWindowLogger = logger::NewWindowLogger(raw);
}

}  // namespace velmo::base
