#include "vpnc/journal.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/data_folder.h"
#include "base/setup.h"
#include "utils/hex.h"

namespace velmo::vpnc {

namespace {

// File contents may hold any bytes; JSON strings must be UTF-8: they are
// kept as hexadecimal text.
std::optional<std::string> fromHex(const std::string& h) {
  auto bytes = utils::HexDecode(h);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

const char* kindName(Undo::Kind k) {
  switch (k) {
    case Undo::Kind::RouteViaGateway:
      return "route-via-gateway";
    case Undo::Kind::ScutilService:
      return "scutil-service";
    case Undo::Kind::ResolvectlLink:
      return "resolvectl-link";
    case Undo::Kind::ResolvConf:
      return "resolv-conf";
    case Undo::Kind::TempFile:
      return "temp-file";
  }
  return "";
}

std::optional<Undo> parseRecord(const std::string& line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto str = [&](const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Undo u;
  std::string kind = str("kind");
  if (kind == "route-via-gateway") {
    u.kind = Undo::Kind::RouteViaGateway;
    u.prefix = str("prefix");
    u.gateway = str("gateway");
  } else if (kind == "scutil-service") {
    u.kind = Undo::Kind::ScutilService;
    u.name = str("name");
  } else if (kind == "resolvectl-link") {
    u.kind = Undo::Kind::ResolvectlLink;
    u.name = str("name");
  } else if (kind == "resolv-conf") {
    u.kind = Undo::Kind::ResolvConf;
    u.path = str("path");
    auto original = fromHex(str("original"));
    auto written = fromHex(str("written"));
    if (!original || !written) return std::nullopt;
    u.original = *original;
    u.written = *written;
    u.existed = j.value("existed", true);
  } else if (kind == "temp-file") {
    u.kind = Undo::Kind::TempFile;
    u.path = str("path");
  } else {
    return std::nullopt;
  }
  u.tunnel = str("tunnel");
  return u;
}

std::string formatRecord(const Undo& u) {
  nlohmann::json j;
  j["kind"] = kindName(u.kind);
  if (!u.tunnel.empty()) j["tunnel"] = u.tunnel;
  switch (u.kind) {
    case Undo::Kind::RouteViaGateway:
      j["prefix"] = u.prefix;
      j["gateway"] = u.gateway;
      break;
    case Undo::Kind::ScutilService:
    case Undo::Kind::ResolvectlLink:
      j["name"] = u.name;
      break;
    case Undo::Kind::TempFile:
      j["path"] = u.path;
      break;
    case Undo::Kind::ResolvConf:
      j["path"] = u.path;
      j["original"] = utils::HexEncode(u.original);
      j["written"] = utils::HexEncode(u.written);
      j["existed"] = u.existed;
      break;
  }
  return j.dump() + "\n";
}

// Only a line exactly as formatRecord writes it is a record: a line of any
// other shape (a log line, a planted object with extra or reordered keys)
// is not ours, whatever it says.
std::optional<Undo> ownRecord(const std::string& line) {
  auto u = parseRecord(line);
  if (!u || formatRecord(*u) != line + "\n") return std::nullopt;
  return u;
}

bool outlivesReboot(Undo::Kind kind) { return kind == Undo::Kind::ResolvConf; }

constexpr const char* kJournalName = "hostnet.journal";

}  // namespace

// The folder the journal lives in: the data folder's descriptor, or (a
// journal made from a path) its parent opened for this one operation.
class Journal::Folder {
 public:
  Folder(const Journal& j, bool create) : fd_(j.dirFd_), owned_(false) {
    if (fd_ >= 0) return;
    std::error_code ec;
    auto dir = std::filesystem::path(j.path_).parent_path();
    if (dir.empty()) dir = ".";
    if (create && !std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir.parent_path(), ec);
      ::mkdir(dir.c_str(), 0700);
    }
    // A link in the folder's place is not followed.
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    owned_ = true;
  }
  ~Folder() {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

Journal::Journal(std::string path) : path_(std::move(path)), name_(std::filesystem::path(path_).filename()) {}

Journal::Journal(int dirFd, std::string folderPath)
    : path_(std::move(folderPath) + "/" + kJournalName), name_(kJournalName), dirFd_(dirFd) {}

Journal::~Journal() {
  if (dirFd_ >= 0) ::close(dirFd_);
}

std::shared_ptr<Journal> Journal::InDataFolder() {
  if (auto folder = base::CurrentDataFolder()) {
    int fd = ::fcntl(folder->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) return std::make_shared<Journal>(fd, folder->path());
  }
  return std::make_shared<Journal>(DefaultPath());
}

std::string Journal::DefaultPath() { return base::UserHome() + "/.velmo/hostnet.journal"; }

base::Status Journal::Record(const Undo& u) {
  std::lock_guard lock(mu_);
  Folder dir(*this, true);
  int fd = ::openat(dir.fd(), name_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(fmt::format("journal {}: {}", path_, std::strerror(errno)));
  std::string line = formatRecord(u);
  ssize_t n = ::write(fd, line.data(), line.size());
  int err = errno;
  // A crash of this process leaves the written line to the next start
  // either way; only a change that outlives a crash of the machine needs
  // the line on disk first. Routes and the resolver's runtime settings go
  // with the reboot, the resolv.conf file does not (a sync takes tens of
  // milliseconds on a busy disk, once per route of every bring-up).
  bool synced = !outlivesReboot(u.kind) || ::fsync(fd) == 0;
  ::close(fd);
  if (n != ssize_t(line.size())) return base::Fail(fmt::format("journal {}: {}", path_, std::strerror(err)));
  if (!synced) return base::Fail(fmt::format("journal {}: not synced", path_));
  return {};
}

base::Result<std::vector<Undo>> Journal::Load() const {
  std::lock_guard lock(mu_);
  return loadLocked();
}

base::Result<std::vector<Undo>> Journal::loadLocked() const {
  std::vector<Undo> out;
  Folder dir(*this, false);
  if (dir.fd() < 0 && errno == ENOENT) return out;
  int fd = ::openat(dir.fd(), name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    return base::Fail(fmt::format("journal {}: {}", path_, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return base::Fail(fmt::format("journal {}: not owned by this user or writable by others; ignored", path_));
  }
  std::string data;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) data.append(buf, size_t(n));
  ::close(fd);
  std::istringstream lines(data);
  for (std::string line; std::getline(lines, line);) {
    if (auto u = ownRecord(line)) out.push_back(std::move(*u));
  }
  return out;
}

base::Status Journal::Remove(const std::function<bool(const Undo&)>& pred) {
  std::lock_guard lock(mu_);
  auto records = loadLocked();
  if (!records) return base::Fail(records.error());
  std::string kept;
  size_t dropped = 0;
  for (const Undo& u : *records) {
    if (pred(u)) {
      ++dropped;
    } else {
      kept += formatRecord(u);
    }
  }
  if (dropped == 0) return {};
  Folder dir(*this, false);
  if (kept.empty()) {
    ::unlinkat(dir.fd(), name_.c_str(), 0);
    return {};
  }
  // Beside the journal and renamed over it, so a crash leaves the old or the new file, never half of one.
  const std::string tmp = name_ + ".tmp";
  ::unlinkat(dir.fd(), tmp.c_str(), 0);
  int fd = ::openat(dir.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(fmt::format("journal {}.tmp: {}", path_, std::strerror(errno)));
  bool ok = ::write(fd, kept.data(), kept.size()) == ssize_t(kept.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok || ::renameat(dir.fd(), tmp.c_str(), dir.fd(), name_.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    return base::Fail(fmt::format("journal {}: {}", path_, std::strerror(err)));
  }
  return {};
}

void Journal::Clear() {
  std::lock_guard lock(mu_);
  Folder dir(*this, false);
  ::unlinkat(dir.fd(), name_.c_str(), 0);
}

}  // namespace velmo::vpnc
