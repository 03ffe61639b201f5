#include "base/setup.h"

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

void Setup() {
  initCfg();
  checkAndCreateDir(GetUserHome() + "/.velmo/log/");
  auto l = logger::NewLoggerLite(GetUserHome() + "/.velmo/log/logger.log", Cfg.LogLevel);
  logger::Logger* raw = l.get();
  logger::Install(std::move(l));
  logger::TheWindowLogger = logger::NewWindowLogger(raw);
}

}  // namespace velmo::base
