/*
 * Picks the home folder, opens the .velmo folder in it and shares that folder with the rest of the
 * program. ChooseHome decides which home to use, asking SafeForRoot about HOME when running as
 * root, and DataFolder::Open then opens or creates the folder through OpenOwnFolderAt. Checks are
 * made on open descriptors rather than on paths, so a name swapped in between cannot change what
 * was checked. The current folder is held in one mutex-guarded pointer.
 */
#include "base/data_folder.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include "base/account.h"

namespace velmo::base {

namespace {

// Empty when the user has no entry or it cannot be read.
std::string passwdHome(uid_t uid) {
  auto account = LookupAccount(uid);
  return account ? account->home : "";
}

std::string errnoText(int e) { return std::strerror(e); }

std::mutex currentMu;
std::shared_ptr<DataFolder> current;

}  // namespace

Result<std::string> SafeForRoot(const std::string& path) {
  if (path.empty() || path.front() != '/') return Fail(fmt::format("{:?} is not an absolute path", path));
  char real[PATH_MAX];
  // Links are resolved once here, so the walk below expects none, and its O_NOFOLLOW refuses a
  // link put in place since.
  if (::realpath(path.c_str(), real) == nullptr) return Fail(fmt::format("{}: {}", path, errnoText(errno)));
  // Walked with descriptors, each folder checked as opened: what is checked
  // is what the next step opens.
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("/: {}", errnoText(errno)));
  std::string sofar;
  std::string_view rest(real);
  // Each pass checks the folder that fd holds and then opens the next name relative to it. For
  // "/var/lib" the passes check "/", "/var" and "/var/lib"; the last one finds rest empty and
  // leaves the loop.
  for (;;) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return Fail(fmt::format("{}: {}", sofar.empty() ? "/" : sofar, errnoText(e)));
    }
    const std::string shown = sofar.empty() ? "/" : sofar;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const bool last = rest.empty();
    if (st.st_uid != 0) {
      ::close(fd);
      return Fail(fmt::format("{} is owned by uid {}, not by root", shown, st.st_uid));
    }
    // So a root-owned folder inside /tmp (mode 1777) can pass, while /tmp itself as the home is
    // refused.
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    // A sticky folder's entries can be renamed or removed only by their
    // owners: it is safe above a root-owned entry, never as the home itself.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (last || !sticky)) {
      ::close(fd);
      return Fail(fmt::format("{} is writable by others (mode {:04o})", shown, st.st_mode & 07777));
    }
    if (last) break;
    const size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Taken before the parent is closed, as close may change errno.
    int e = errno;
    ::close(fd);
    sofar += "/" + name;
    if (next < 0) return Fail(fmt::format("{}: {}", sofar, errnoText(e)));
    fd = next;
  }
  ::close(fd);
  return std::string(real);
}

// An ordinary user's HOME is taken as it stands. Root's is used only if SafeForRoot accepts it,
// and otherwise the database's home is used; the second value tells which and why.
HomeChoice ChooseHome(const char* envHome, uid_t euid) {
  const std::string env = envHome != nullptr ? envHome : "";
  if (euid != 0) {
    if (!env.empty()) return {env, "from HOME"};
    return {passwdHome(euid), "from the user database (HOME is not set)"};
  }
  const std::string own = passwdHome(euid);
  if (env.empty()) return {own, "from the user database (HOME is not set)"};
  // The real path that was checked, not the text a link could redirect later.
  auto safe = SafeForRoot(env);
  if (safe) return {*safe, "from HOME: it and every folder above it are root's, writable by no one else"};
  return {own, fmt::format("from the user database: HOME {} is not safe for root ({})", env, safe.error().text())};
}

Result<int> OpenOwnFolderAt(int dirfd, const std::string& name, const std::string& path, bool* created) {
  bool made = false;
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // EEXIST means another process created the folder since the first open, so it is opened like
    // an existing one and must pass the same checks.
    if (::mkdirat(dirfd, name.c_str(), 0700) != 0 && errno != EEXIST)
      return Fail(fmt::format("cannot create {}: {}", path, errnoText(errno)));
    made = true;
    fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    int e = errno;
    // With O_NOFOLLOW and O_DIRECTORY together, a link may show up as either error depending on
    // the system.
    if (e == ELOOP || e == ENOTDIR) return Fail(fmt::format("{} is not a folder (a link or a file); not used", path));
    return Fail(fmt::format("cannot open {}: {}", path, errnoText(e)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Fail(fmt::format("{} is owned by uid {}, not by this user; not used", path, st.st_uid));
  }
  // The store and the bridge's token live here: owner only, also for a
  // folder an older installation made 0755.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(fmt::format("cannot make {} private: {}", path, errnoText(e)));
  }
  if (created != nullptr) *created = made;
  return fd;
}

// The type check covers every open, while the owner and mode checks apply when flags has O_CREAT,
// since the file may have existed before and then mode had no effect on it.
Result<int> OpenOwnFileAt(int dirfd, const std::string& name, int flags, mode_t mode, const std::string& path) {
  int fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return Fail(fmt::format("{} is a link; not used", path));
    return Fail(fmt::format("cannot open {}: {}", path, errnoText(e)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(fmt::format("{} is not a regular file; not used", path));
  }
  if ((flags & O_CREAT) != 0) {
    if (st.st_uid != ::geteuid()) {
      ::close(fd);
      return Fail(fmt::format("{} is owned by uid {}, not by this user; not used", path, st.st_uid));
    }
    // Compares against the requested mode: with 0600 asked for, an existing 0644 file has 0044
    // left over and is changed, while a stricter 0400 file is left as it is.
    if (((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_mode & 07777 & ~mode) != 0) && ::fchmod(fd, mode) != 0) {
      int e = errno;
      ::close(fd);
      return Fail(fmt::format("cannot make {} ours alone: {}", path, errnoText(e)));
    }
  }
  return fd;
}

// path_ is built from the member because the parameter has been moved from, so home_ must be
// declared before path_.
DataFolder::DataFolder(std::string home, int fd, bool created)
    : home_(std::move(home)), path_(home_ + "/.velmo"), fd_(fd), created_(created) {}

DataFolder::~DataFolder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<DataFolder>> DataFolder::Open(const std::string& home, std::string why) {
  const std::string path = home + "/.velmo";
  // An empty home stands for the root folder, which agrees with path being "/.velmo" in that case.
  int homeFd = ::open(home.empty() ? "/" : home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (homeFd < 0) return Fail(fmt::format("cannot open {}: {}", home.empty() ? "/" : home, errnoText(errno)));
  bool created = false;
  auto fd = OpenOwnFolderAt(homeFd, ".velmo", path, &created);
  ::close(homeFd);
  if (!fd) return Fail(fd.error());
  std::shared_ptr<DataFolder> folder(new DataFolder(home, *fd, created));
  folder->why_ = std::move(why);
  return folder;
}

// Opened relative to the held descriptor, so it lands in the folder opened at the start even if
// the path has since been renamed.
Result<int> DataFolder::Subfolder(const std::string& name, bool* created) const {
  return OpenOwnFolderAt(fd_, name, path_ + "/" + name, created);
}

void SetDataFolder(std::shared_ptr<DataFolder> folder) {
  std::lock_guard lock(currentMu);
  current = std::move(folder);
}

// Returns a shared copy, so the caller's folder and its descriptor stay open if SetDataFolder
// replaces it meanwhile. Null until one is set.
std::shared_ptr<DataFolder> CurrentDataFolder() {
  std::lock_guard lock(currentMu);
  return current;
}

}  // namespace velmo::base
