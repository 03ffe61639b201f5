/*
 * Appends log payloads to a file that is opened on the first write and rotated by size. Before
 * each write the tracked size plus the new record is compared with the limit; when it would be
 * exceeded, the file is closed, renamed with a UTC stamp and replaced by an empty one, after which
 * old backups are pruned. The stamp in the name is the only record of a backup's age, so naming
 * and pruning must agree on its format. The spdlog base class calls the write and flush hooks
 * under its mutex, which guards the file handle and size.
 */
#include "logger/rotating_sink.h"

#include <fcntl.h>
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
  fs::path p(path);
  std::string ext = p.extension().string();
  std::string stem = path.substr(0, path.size() - ext.size());
  return {stem, ext};
}

// Shared by backupName, which writes it, and removeOldBackups, which parses it; change it and
// existing backups are no longer recognised.
constexpr const char* kStampFormat = "%Y-%m-%dT%H-%M-%S";

// Opens the log for appending, creating its folder when missing. A new file
// is readable by its owner only: log lines describe the user's connections.
FILE* openLog(const std::string& path, bool truncate) {
  std::error_code ec;
  fs::path dir = fs::path(path).parent_path();
  // An error here is not checked, because the open below then fails and reports it.
  if (!dir.empty()) fs::create_directories(dir, ec);
  // The mode applies only when the file is created; an existing log keeps its permissions.
  // O_CLOEXEC keeps the descriptor out of programs this process starts.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND), 0600);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, truncate ? "wb" : "ab");
  // The descriptor passes to the FILE only when fdopen succeeds, so on failure it is closed here.
  if (f == nullptr) ::close(fd);
  return f;
}

}  // namespace

RotatingFileSink::RotatingFileSink(std::string path, size_t maxSize, size_t maxBackups, std::chrono::hours maxAge)
    : path_(std::move(path)), maxSize_(maxSize), maxBackups_(maxBackups), maxAge_(maxAge) {}

RotatingFileSink::~RotatingFileSink() {
  if (file_ != nullptr) std::fclose(file_);
}

std::string RotatingFileSink::backupName(const std::string& path, std::chrono::system_clock::time_point t) {
  auto [stem, ext] = splitExt(path);
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, kStampFormat, &tm);
  return fmt::format("{}-{}.{:03d}{}", stem, buf, static_cast<int>(ms), ext);
}

// Picks up a log left by an earlier run. If the incoming record would overfill it, it is rotated
// first; if its size can't be read, as when it does not exist, counting starts at 0.
bool RotatingFileSink::openExisting(size_t incoming) {
  std::error_code ec;
  auto sz = fs::file_size(path_, ec);
  if (!ec && sz + incoming > maxSize_) {
    size_ = 0;
    rotate();
    return file_ != nullptr;
  }
  file_ = openLog(path_, false);
  size_ = ec ? 0 : static_cast<size_t>(sz);
  return file_ != nullptr;
}

void RotatingFileSink::rotate() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  std::error_code ec;
  if (fs::exists(path_, ec)) {
    // Two rotations within one millisecond would share a name; step forward.
    auto t = std::chrono::system_clock::now();
    std::string to = backupName(path_, t);
    while (fs::exists(to, ec)) to = backupName(path_, t += std::chrono::milliseconds(1));
    fs::rename(path_, to, ec);
  }
  file_ = openLog(path_, true);
  size_ = 0;
  removeOldBackups();
}

void RotatingFileSink::removeOldBackups() {
  auto [stem, ext] = splitExt(path_);
  fs::path dir = fs::path(path_).parent_path();
  std::string prefix = fs::path(stem).filename().string() + "-";
  struct Backup {
    fs::path path;
    std::time_t when;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir.empty() ? "." : dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The length test demands at least one stamp character between prefix and extension. The
    // active "logger.log" fails on the prefix "logger-" and is never a candidate.
    if (name.size() <= prefix.size() + ext.size() || !name.starts_with(prefix) || !name.ends_with(ext)) continue;
    std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
    std::tm tm{};
    // Parsing stops before the milliseconds, so ".125" stays unread. Names without a valid stamp
    // are skipped and never deleted.
    const char* end = strptime(stamp.c_str(), kStampFormat, &tm);
    if (end == nullptr) continue;
    // timegm, not mktime, because the stamps are UTC.
    backups.push_back({it->path(), timegm(&tm)});
  }
  // Newest first. Backups from the same second are ordered by name, which works because the
  // milliseconds are padded to three digits.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.when != b.when ? a.when > b.when : a.path.filename() > b.path.filename();
  });
  std::time_t cutoff = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - maxAge_);
  for (size_t i = 0; i < backups.size(); ++i) {
    // Position and age each suffice for removal: with maxBackups_ 3, index 3 and beyond go however
    // recent they are.
    if (i >= maxBackups_ || backups[i].when < cutoff) fs::remove(backups[i].path, ec);
  }
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  // The raw payload is written, so the size count matches the bytes in the file and the formatter
  // plays no part here.
  const size_t n = msg.payload.size();
  if (file_ == nullptr) {
    if (!openExisting(n)) {
      // Reported once per run of failures; each later record still retries the open, and a success
      // rearms the message.
      if (!failedOpen_) std::fprintf(stderr, "logger: cannot open %s\n", path_.c_str());
      failedOpen_ = true;
      return;
    }
    // Reaching the limit exactly does not rotate: with a limit of 100 and size 90, 10 bytes still
    // fit and 11 rotate. A record larger than the limit goes whole into the fresh file.
    failedOpen_ = false;
  } else if (size_ + n > maxSize_) {
    rotate();
    if (file_ == nullptr) return;
  }
  size_ += std::fwrite(msg.payload.data(), 1, n, file_);
  std::fflush(file_);  // written through, as logged
}

void RotatingFileSink::flush_() {
  if (file_ != nullptr) std::fflush(file_);
}

}  // namespace velmo::logger
