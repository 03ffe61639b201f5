/*
 * Appends finished log lines to a file and, before a line would take it past the size limit,
 * renames the file aside under a UTC stamp and starts an empty one. Construction opens no log
 * file: the first record leads sink_it_ through openExisting and dir to openLog, and while file_
 * is null each later record tries again. Names are resolved against dirFd_, so dir must have
 * succeeded before exists or removeOldBackups runs. size_ tracks the file's length, which spares a
 * stat per record. spdlog's base_sink holds its mutex around sink_it_ and flush_, and that guards
 * all this state.
 */
#include "logger/rotating_sink.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace velmo::logger {

namespace fs = std::filesystem;

namespace {

// Splits "/a/b/logger.log" into "/a/b/logger" and ".log".
std::pair<std::string, std::string> splitExt(const std::string& path) {
  // A name without an extension gives an empty ext and the whole path as stem.
  fs::path p(path);
  std::string ext = p.extension().string();
  std::string stem = path.substr(0, path.size() - ext.size());
  return {stem, ext};
}

// Shared by backupName, which writes it, and removeOldBackups, which parses it: change it and
// backups already on disk are no longer recognised. Its fixed-width fields, largest unit first,
// make names sort by time.
constexpr const char* kStampFormat = "%Y-%m-%dT%H-%M-%S";

}  // namespace

RotatingFileSink::RotatingFileSink(std::string path, size_t maxSize, size_t maxBackups, std::chrono::hours maxAge)
    : path_(std::move(path)), maxSize_(maxSize), maxBackups_(maxBackups), maxAge_(maxAge) {
  name_ = fs::path(path_).filename().string();
}

RotatingFileSink::RotatingFileSink(int dirFd, std::string name, std::string shownPath, size_t maxSize,
                                   size_t maxBackups, std::chrono::hours maxAge)
    : path_(std::move(shownPath)),
      name_(std::move(name)),
      dirFd_(dirFd),
      maxSize_(maxSize),
      maxBackups_(maxBackups),
      maxAge_(maxAge) {}

// The folder, opened once: every later open, rename and removal is relative
// to it, so a link swapped in for the folder or a file is never followed.
// A sink made from a path creates the folder when missing.
int RotatingFileSink::dir() {
  // A descriptor handed to the constructor is used as it is, without creating a folder. After a
  // failed open dirFd_ stays negative, so the next call tries again.
  if (dirFd_ >= 0) return dirFd_;
  std::error_code ec;
  fs::path d = fs::path(path_).parent_path();
  if (d.empty()) d = ".";
  fs::create_directories(d, ec);
  dirFd_ = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return dirFd_;
}

// Opens the log for appending. A new file is readable by its owner only:
// log lines describe the user's connections.
FILE* RotatingFileSink::openLog(bool truncate) {
  if (dir() < 0) return nullptr;
  int fd = ::openat(dirFd_, name_.c_str(),
                    O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : O_APPEND), 0600);
  if (fd < 0) return nullptr;
  // The checks look at the opened descriptor, not at the name, so the file checked is the one
  // written to: a regular file owned by the effective user.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return nullptr;
  }
  FILE* f = ::fdopen(fd, truncate ? "wb" : "ab");
  // On success the stream owns fd and fclose closes it; only a failed fdopen leaves it to be
  // closed here.
  if (f == nullptr) ::close(fd);
  return f;
}

bool RotatingFileSink::exists(const std::string& name) const {
  struct stat st {};
  // Links are not followed, so even a dangling link counts as a name in use.
  return ::fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

RotatingFileSink::~RotatingFileSink() {
  if (file_ != nullptr) std::fclose(file_);
  if (dirFd_ >= 0) ::close(dirFd_);
}

std::string RotatingFileSink::backupName(const std::string& path, std::chrono::system_clock::time_point t) {
  auto [stem, ext] = splitExt(path);
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  // UTC keeps the names in order when local clocks change; the part of t below a second is
  // appended separately, as in .125.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, kStampFormat, &tm);
  return fmt::format("{}-{}.{:03d}{}", stem, buf, static_cast<int>(ms), ext);
}

bool RotatingFileSink::openExisting(size_t incoming) {
  if (dir() < 0) return false;
  struct stat st {};
  const bool have = ::fstatat(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  // A line that exactly fills the file still fits. With a limit of 2097152, a file of 2097100
  // bytes takes 52 more, but 53 rotate it first.
  if (have && static_cast<size_t>(st.st_size) + incoming > maxSize_) {
    size_ = 0;
    rotate();
    return file_ != nullptr;
  }
  file_ = openLog(false);
  size_ = have ? static_cast<size_t>(st.st_size) : 0;
  return file_ != nullptr;
}

// The order matters: the old stream is closed, the file renamed, a new one opened, and only then
// are backups counted, so the one just made is included. If no file can be opened, file_ stays
// null.
void RotatingFileSink::rotate() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (dir() < 0) return;
  if (exists(name_)) {
    // Two rotations within one millisecond would share a name; step forward.
    auto t = std::chrono::system_clock::now();
    // If the name ending in .125.log is taken, .126.log is tried next, and so on.
    std::string to = backupName(name_, t);
    while (exists(to)) to = backupName(name_, t += std::chrono::milliseconds(1));
    ::renameat(dirFd_, name_.c_str(), dirFd_, to.c_str());
  }
  file_ = openLog(true);
  size_ = 0;
  removeOldBackups();
}

void RotatingFileSink::removeOldBackups() {
  auto [stem, ext] = splitExt(name_);
  std::string prefix = stem + "-";
  struct Backup {
    std::string path;
    std::time_t when;
  };
  std::vector<Backup> backups;
  // closedir closes the descriptor it was given, so it gets a duplicate and dirFd_ survives. The
  // duplicate shares its read position with dirFd_, hence the rewind before reading.
  int listFd = ::dup(dirFd_);
  DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (d == nullptr) {
    if (listFd >= 0) ::close(listFd);
    return;
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // The length test ensures there is something between prefix and extension, so the subtraction
    // below cannot wrap.
    if (name.size() <= prefix.size() + ext.size() || !name.starts_with(prefix) || !name.ends_with(ext)) continue;
    std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
    std::tm tm{};
    // Parsing stops after the seconds and leaves the milliseconds unread, so backups from the same
    // second get equal times.
    const char* end = strptime(stamp.c_str(), kStampFormat, &tm);
    if (end == nullptr) continue;
    backups.push_back({name, timegm(&tm)});
  }
  ::closedir(d);
  // Newest first; equal seconds are settled by name, which puts .126 before .125.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.when != b.when ? a.when > b.when : a.path > b.path; });
  std::time_t cutoff = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - maxAge_);
  for (size_t i = 0; i < backups.size(); ++i) {
    // With a limit of three, indexes 0 to 2 stay unless too old, and index 3 onward goes.
    if (i >= maxBackups_ || backups[i].when < cutoff) ::unlinkat(dirFd_, backups[i].path.c_str(), 0);
  }
}

// Writes the raw payload without the sink's formatter, so the text must bring its own newline.
void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  const size_t n = msg.payload.size();
  if (file_ == nullptr) {
    if (!openExisting(n)) {
      // Reported once per run of failures, while the records themselves are dropped here; a
      // successful open arms the message again.
      if (!failedOpen_) std::fprintf(stderr, "logger: cannot open %s\n", path_.c_str());
      failedOpen_ = true;
      return;
    }
    failedOpen_ = false;
  } else if (size_ + n > maxSize_) {
    rotate();
    if (file_ == nullptr) return;
  }
  // Counts the bytes fwrite accepted, not the bytes asked for.
  size_ += std::fwrite(msg.payload.data(), 1, n, file_);
  std::fflush(file_);  // written through, as logged
}

void RotatingFileSink::flush_() {
  if (file_ != nullptr) std::fflush(file_);
}

}  // namespace velmo::logger
