// The core's own data folder, <home>/.velmo: where its home is taken from,
// and the folder opened once so that every file in it (log, store, journal,
// lock, bridge.json) is reached through its descriptor, never by a path that
// could pass a link someone else planted.
//
// With administrator rights $HOME is taken only when that folder and every
// folder above it are root's and writable by no one else (a sticky folder
// such as /tmp counts above a root-owned entry); otherwise the home is the
// effective user's from the user database. sudo -E and the like keep the
// user's HOME, and the user must not steer where root writes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::base {

struct HomeChoice {
  std::string home;
  std::string why;  // for the log: which home and why
};

// envHome is $HOME (may be null). Pure apart from reading the file system.
HomeChoice ChooseHome(const char* envHome, uid_t euid);

// The real path of path when it (absolute, links resolved) and every folder
// above it are owned by root and writable by no one else, a sticky folder
// counting as safe above a root-owned entry; else an error saying which
// folder and why.
Result<std::string> SafeForRoot(const std::string& path);

class DataFolder {
 public:
  // Opens <home>/.velmo without following links, creating it (0700) when
  // missing. It must be owned by this process's effective user; a folder
  // others could write is made 0700, a foreign one refused.
  // why: how home was chosen, for the log.
  static Result<std::shared_ptr<DataFolder>> Open(const std::string& home, std::string why = "");
  ~DataFolder();
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  const std::string& home() const { return home_; }
  const std::string& path() const { return path_; }  // "<home>/.velmo", for messages and SQLite
  int fd() const { return fd_; }
  bool created() const { return created_; }
  const std::string& why() const { return why_; }

  // A folder inside (the log folder), by the same rules; the caller owns
  // the descriptor. created tells whether it was just made.
  Result<int> Subfolder(const std::string& name, bool* created = nullptr) const;

 private:
  DataFolder(std::string home, int fd, bool created);
  std::string home_, path_, why_;
  int fd_;
  bool created_;
};

// Opens (creating when missing, 0700) the folder name inside dirfd without
// following a link; it must belong to the effective user, and is made 0700.
// path is only for messages.
Result<int> OpenOwnFolderAt(int dirfd, const std::string& name, const std::string& path, bool* created = nullptr);

// A regular file name inside dirfd opened without following a link. With
// O_CREAT the file must then belong to the effective user; a mode looser
// than mode is narrowed to it, and a file that cannot be is refused.
Result<int> OpenOwnFileAt(int dirfd, const std::string& name, int flags, mode_t mode, const std::string& path);

// The process-wide data folder, set once by start-up; null until then.
void SetDataFolder(std::shared_ptr<DataFolder> folder);
std::shared_ptr<DataFolder> CurrentDataFolder();

}  // namespace velmo::base
