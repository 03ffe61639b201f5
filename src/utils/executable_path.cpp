/*
 * Makes the system's report of the running program absolute and derives the front-end folder from
 * it. The current folder is read at call time, so a relative report resolves correctly only while
 * the process has not changed folder.
 */
#include "utils/executable_path.h"

#include <unistd.h>

#include <climits>
#include <filesystem>

namespace velmo::utils {

std::string AbsoluteExecutablePath(const std::string& reported, const std::string& startFolder) {
  if (reported.empty() || reported.front() == '/') return reported;
  // Started in /opt, "./bin/vpn" becomes "/opt/bin/vpn".
  std::string rel = reported.starts_with("./") ? reported.substr(2) : reported;
  return startFolder.ends_with('/') ? startFolder + rel : startFolder + "/" + rel;
}

std::string ExecutablePath() {
  char cwd[PATH_MAX];
  const std::string start = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  return AbsoluteExecutablePath(reportedExecutablePath(), start);
}

std::string AppFolder() {
  const std::string exe = ExecutablePath();
  if (exe.empty()) return "";
  return (std::filesystem::path(exe).parent_path() / "resources" / "app").string();
}

}  // namespace velmo::utils
