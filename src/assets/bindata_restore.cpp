#include "assets/bindata_restore.h"

#include <dirent.h>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/core.h>

#include "base/replace_file.h"

namespace velmo::assets {

namespace {

constexpr std::string_view kTree = "resources";
constexpr std::string_view kTempPrefix = ".resources-";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A restore reads every stream once. In the executable they are read-only
// file pages that would otherwise stay mapped for the life of the process.
// Dropping such pages loses nothing: a later read maps the file again. Any
// other memory (a table built at run time) is left alone, as dropping
// anonymous or written pages would clear them.
void releaseStreams(const BindataTable& table) {
#if defined(__linux__) && !defined(VELMO_DARWIN_CHECK)
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return;
  const auto page = static_cast<std::uintptr_t>(pageSize);
  std::uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (const auto& e : table.entries) {
    if (e.gzip.empty()) continue;
    lo = std::min(lo, reinterpret_cast<std::uintptr_t>(e.gzip.data()));
    hi = std::max(hi, reinterpret_cast<std::uintptr_t>(e.gzip.data() + e.gzip.size()));
  }
  if (hi == 0) return;
  // Only whole pages: the ones at either end hold other data too.
  lo = (lo + page - 1) / page * page;
  hi = hi / page * page;
  if (lo >= hi) return;
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return;
  bool fileReadOnly = false;
  unsigned long start = 0, end = 0, inode = 0;
  char perms[8] = {};
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %lu", &start, &end, perms, &inode) != 4) continue;
    if (start <= lo && hi <= end) {
      fileReadOnly = inode != 0 && perms[1] == '-' && perms[3] == 'p';
      break;
    }
  }
  std::fclose(maps);
  if (!fileReadOnly) return;
  // A private file page once written (relocated data) is the process's own
  // copy now: leave the range alone if it holds one.
  Fd pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  if (pagemap.get() < 0) return;
  for (std::uintptr_t p = lo; p < hi; p += page) {
    std::uint64_t entry = 0;
    const auto at = static_cast<off_t>(p / page * sizeof entry);
    if (::pread(pagemap.get(), &entry, sizeof entry, at) != static_cast<ssize_t>(sizeof entry)) return;
    const bool present = (entry >> 63) & 1, filePage = (entry >> 61) & 1;
    if (present && !filePage) return;
  }
  ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
#else
  (void)table;
#endif
}

// The files were inflated one by one; once freed, the larger ones raised
// malloc's trim threshold, so the heap they grew would otherwise stay.
void releaseHeap() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

std::string readMarker(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return "";
  char buf[128];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return "";
  std::string text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Removes name below dirfd without following a link anywhere on the way:
// the tree may sit in a folder its user can change while we walk it.
void removeTree(int dirfd, const std::string& name) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return;
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> children;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) children.emplace_back(e->d_name);
  }
  for (const auto& c : children) removeTree(::dirfd(d), c);
  ::closedir(d);
  ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

// The parent a tree goes into: this user's (root's, for the core) and
// writable by no one else. Another parent is never written: a watcher there
// could move our temporary folder and redirect the writes.
bool safeParent(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The parent cannot take a tree at all: an installed copy's read-only
// folder, or no folder there. Not a fault, just the cue to look elsewhere.
bool unwritableErrno(int e) { return e == EACCES || e == EPERM || e == EROFS || e == ENOTDIR || e == ENOENT; }

struct Attempt {
  base::Result<RestoreOutcome> result;
  bool unwritable = false;
};

// parentFd: the folder, or -1 to open parent by its path.
Attempt restoreInto(const Bindata& assets, const std::string& parent, int parentFd = -1) {
  if (ResourcesMatch(assets, parent)) return {RestoreOutcome{false}};
  auto fail = [&](std::string_view what, const std::string& path) {
    const int e = errno;
    return Attempt{base::Fail(fmt::format("{} {}: {}", what, path, std::strerror(e))), unwritableErrno(e)};
  };

  Fd dir(parentFd >= 0 ? ::fcntl(parentFd, F_DUPFD_CLOEXEC, 0)
                       : ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail("open", parent);
  if (!safeParent(dir.get()))
    return Attempt{base::Fail(fmt::format("{} is not this user's alone (owner or mode); not written", parent)), false};
  if (::faccessat(dir.get(), ".", W_OK, AT_EACCESS) != 0) return fail("write", parent);
  // Several clients of one build start at once; one restores, the others
  // find its tree once they get the lock. The lock goes with the descriptor.
  int rc;
  do {
    rc = ::flock(dir.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail("lock", parent);
  if (ResourcesMatch(assets, parent)) return {RestoreOutcome{false}};

  // Under the lock every temporary folder is a crashed run's leftover.
  {
    std::vector<std::string> stale;
    int listFd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    if (DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr) {
      while (dirent* e = ::readdir(d)) {
        if (std::string_view(e->d_name).starts_with(kTempPrefix)) stale.emplace_back(e->d_name);
      }
      ::closedir(d);
    } else if (listFd >= 0) {
      ::close(listFd);
    }
    for (const auto& s : stale) removeTree(dir.get(), s);
  }

  std::string tmpName;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmpName = std::string(kTempPrefix) + base::RandomSuffix();
    if (::mkdirat(dir.get(), tmpName.c_str(), 0700) == 0) break;
    if (errno != EEXIST) return fail("create", parent + "/" + std::string(kTempPrefix) + "*");
  }
  Fd tmp(::openat(dir.get(), tmpName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (tmp.get() < 0) return fail("open", parent + "/" + tmpName);
  const std::string shownTmp = parent + "/" + tmpName;
  const std::string live = parent + "/" + std::string(kTree);

  auto abandon = [&](base::Error e) {
    removeTree(dir.get(), tmpName);
    return Attempt{std::unexpected(std::move(e))};
  };
  // An empty table has no tree to walk, and still leaves a folder to serve.
  base::Status restored;
  if (assets.AssetDir(std::string(kTree))) restored = assets.RestoreAssetsAt(tmp.get(), std::string(kTree), shownTmp);
  releaseStreams(assets.table());
  releaseHeap();
  if (!restored) return abandon(restored.error());
  Fd fresh(OpenFolderAt(tmp.get(), std::string(kTree)));
  if (fresh.get() < 0)
    return abandon(base::Error(fmt::format("mkdir {}/{}: {}", shownTmp, kTree, std::strerror(errno))));
  // The marker last: a tree without it is never taken for complete.
  const std::string marker = std::string(assets.table().digest) + "\n";
  if (auto st =
          base::ReplaceFileAt(fresh.get(), kRestoredMarker, marker, {.mode = kAssetMode}, live + "/" + kRestoredMarker);
      !st)
    return abandon(st.error());

  struct stat st {};
  const bool hadOld = ::fstatat(dir.get(), std::string(kTree).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (hadOld && ::renameat(dir.get(), std::string(kTree).c_str(), tmp.get(), "old") != 0)
    return abandon(base::Error(fmt::format("rename {}: {}", live, std::strerror(errno))));
  if (::renameat(tmp.get(), std::string(kTree).c_str(), dir.get(), std::string(kTree).c_str()) != 0) {
    base::Error e(fmt::format("rename {}: {}", live, std::strerror(errno)));
    if (hadOld) ::renameat(tmp.get(), "old", dir.get(), std::string(kTree).c_str());
    return abandon(std::move(e));
  }
  removeTree(dir.get(), tmpName);
  return {RestoreOutcome{true}};
}

base::Status makeVelmoDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(fmt::format("mkdir {}: {}", dir, ec.message()));
  return {};
}

}  // namespace

bool ResourcesMatch(const Bindata& assets, const std::string& parent) {
  const std::string root = parent + "/" + std::string(kTree);
  if (readMarker(root + "/" + kRestoredMarker) != assets.table().digest) return false;
  for (const auto& e : assets.table().entries) {
    struct stat st {};
    const std::string path = parent + "/" + std::string(e.name);
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<std::uint64_t>(st.st_size) != e.size || st.st_mtime != assets.table().modTime) return false;
  }
  return true;
}

base::Result<RestoreOutcome> RestoreResourcesInto(const Bindata& assets, const std::string& parent) {
  return restoreInto(assets, parent).result;
}

ServedResources RestoreResources(const Bindata& assets, const std::string& executableFolder,
                                 const std::string& velmoDir, int velmoDirFd) {
  ServedResources served;
  auto serve = [&](const std::string& parent, bool rewritten) {
    served.resources = parent + "/" + std::string(kTree);
    served.app = served.resources + "/app";
    served.rewritten = rewritten;
    return served;
  };

  if (!executableFolder.empty()) {
    Attempt beside = restoreInto(assets, executableFolder);
    if (beside.result) return serve(executableFolder, beside.result->rewritten);
    if (!beside.unwritable || velmoDir.empty())
      served.problems.push_back(base::Error::Wrap("restore beside the executable: ", beside.result.error()));
  }
  if (!velmoDir.empty()) {
    if (auto st = velmoDirFd >= 0 ? base::Status{} : makeVelmoDir(velmoDir); !st) {
      served.problems.push_back(st.error());
    } else {
      Attempt home = restoreInto(assets, velmoDir, velmoDirFd);
      if (home.result) return serve(velmoDir, home.result->rewritten);
      served.problems.push_back(base::Error::Wrap("restore under " + velmoDir + ": ", home.result.error()));
    }
  }
  // Nothing restored: serve whatever the executable's folder holds (a tree
  // is only ever replaced whole, so it is a complete older one or none).
  return serve(executableFolder, false);
}

}  // namespace velmo::assets
