// Size-rotating file sink: when a write would take the file past maxSize, the
// file is renamed to <base>-<UTC time>.<ext> and a new one is started. At most
// maxBackups rotated files are kept, and none older than maxAge.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace velmo::logger {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::string path, size_t maxSize, size_t maxBackups, std::chrono::hours maxAge);
  // The file name inside the folder dirFd (taken over); shownPath for messages.
  RotatingFileSink(int dirFd, std::string name, std::string shownPath, size_t maxSize, size_t maxBackups,
                   std::chrono::hours maxAge);
  ~RotatingFileSink() override;

  // The rotated name for a rotation at time t, e.g. logger-2024-05-31T03-01-26.125.log.
  static std::string backupName(const std::string& path, std::chrono::system_clock::time_point t);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  int dir();
  FILE* openLog(bool truncate);
  bool exists(const std::string& name) const;
  bool openExisting(size_t incoming);
  void rotate();
  void removeOldBackups();

  std::string path_;
  std::string name_;
  int dirFd_ = -1;
  size_t maxSize_;
  size_t maxBackups_;
  std::chrono::hours maxAge_;
  FILE* file_ = nullptr;
  size_t size_ = 0;
  bool failedOpen_ = false;
};

}  // namespace velmo::logger
