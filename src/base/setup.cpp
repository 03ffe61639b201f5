#include "base/setup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/config.h"
#include "base/data_folder.h"
#include "base/env_settings.h"
#include "logger/logger.h"
#include "logger/winlogger.h"

namespace velmo::base {

std::string UserHome() {
  if (auto folder = CurrentDataFolder()) return folder->home();
  return ChooseHome(Env().Home.c_str(), ::geteuid()).home;
}

std::string GetUserHome() {
  std::string home = UserHome();
  std::printf("%s\n", home.c_str());
  std::fflush(stdout);
  return home;
}

Result<int> checkAndCreateDir(const DataFolder& folder, const std::string& name) {
  const std::string shown = folder.path() + "/" + name + "/";
  bool created = false;
  auto fd = folder.Subfolder(name, &created);
  if (!fd)
    std::printf("无法创建目录 %s\n", shown.c_str());
  else if (created)
    std::printf("成功创建目录 %s\n", shown.c_str());
  else
    std::printf("目录已存在\n");
  std::fflush(stdout);
  return fd;
}

void Setup() {
  initCfg();
  // Opened by start-up before anything else, for the single-instance lock.
  auto folder = CurrentDataFolder();
  const std::string why = folder ? folder->why() : "no data folder";
  std::optional<Error> problem;
  const std::string home = GetUserHome();
  int logFd = -1;
  if (folder) {
    // The log folder is opened once; the file and its rotations are reached
    // through it, never by a path that could pass a planted link.
    if (auto fd = checkAndCreateDir(*folder, "log"))
      logFd = *fd;
    else
      problem = fd.error();
  } else {
    std::printf("无法创建目录 %s/.velmo/log/\n", home.c_str());
    std::fflush(stdout);
  }
  const std::string logFile = GetUserHome() + "/.velmo/log/logger.log";
  // Without its own folder the log goes to standard output only.
  auto l = logFd >= 0 ? logger::NewLoggerLite(logFd, "logger.log", logFile, Cfg.LogLevel)
                      : std::make_unique<logger::Logger>("", logger::getLogLevel(Cfg.LogLevel));
  logger::Logger* raw = l.get();
  logger::Install(std::move(l));
  logger::TheWindowLogger = logger::NewWindowLogger(raw);
  logger::Info("home folder", {{"home", home}, {"why", why}});
  if (problem) logger::Error("data folder error:", {{"error", problem->text()}});
}

}  // namespace velmo::base
