#include "base/setup.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/config.h"
#include "base/data_folder.h"
#include "logger/logger.h"
#include "logger/winlogger.h"

namespace velmo::base {

std::string UserHome() {
  if (auto folder = CurrentDataFolder()) return folder->home();
  return ChooseHome(std::getenv("HOME"), ::geteuid()).home;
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
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0700) (void)::fchmod(fd, 0700);
  ::close(fd);
}

void Setup() {
  initCfg();
  auto folder = CurrentDataFolder();
  std::string why = folder ? folder->why() : "";
  std::optional<Error> problem;
  if (!folder) {
    HomeChoice choice = ChooseHome(std::getenv("HOME"), ::geteuid());
    why = choice.why;
    if (auto opened = DataFolder::Open(choice.home, choice.why)) {
      folder = *opened;
      SetDataFolder(folder);
    } else {
      problem = opened.error();
    }
  }
  const std::string home = GetUserHome();
  const std::string logDir = home + "/.velmo/log/";
  int logFd = -1;
  if (folder) {
    // The log folder is opened once; the file and its rotations are reached
    // through it, never by a path that could pass a planted link.
    bool created = false;
    if (auto fd = folder->Subfolder("log", &created)) {
      logFd = *fd;
      if (created)
        std::printf("成功创建目录 %s\n", logDir.c_str());
      else
        std::printf("目录已存在\n");
    } else {
      std::printf("无法创建目录 %s\n", logDir.c_str());
      problem = fd.error();
    }
  } else {
    std::printf("无法创建目录 %s\n", logDir.c_str());
  }
  std::fflush(stdout);
  const std::string logFile = GetUserHome() + "/.velmo/log/logger.log";
  // Without its own folder the log goes to standard output only.
  auto l = logFd >= 0 ? logger::NewLoggerAt(logFd, "logger.log", logFile, Cfg.LogLevel)
                      : std::make_unique<logger::Logger>("", logger::getLogLevel(Cfg.LogLevel));
  logger::Logger* raw = l.get();
  logger::Install(std::move(l));
  logger::TheWindowLogger = logger::NewWindowLogger(raw);
  logger::Info("home folder", {{"home", home}, {"why", why}});
  if (problem) logger::Error("data folder error:", {{"error", problem->text()}});
}

}  // namespace velmo::base
