// The host-change journal: every change that would outlive a crash is
// written here, with how to undo it, before it is made.
//
// One JSON record a line in ~/.velmo/hostnet.journal (mode 0600), written
// before the change runs, and synced to disk first when the change would
// outlive a reboot (resolv.conf). A normal disconnect removes the file once it
// has undone the changes; a start-up after a crash finds it and undoes what
// it lists (RestoreFromJournal). Records are typed, not command lines: at
// restore they are parsed and checked again and rebuilt into commands by the
// command set, so the file cannot make the client run anything else.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "vpnc/command_set.h"

namespace velmo::vpnc {

class Journal {
 public:
  explicit Journal(std::string path);
  // hostnet.journal inside the folder dirFd (taken over), reached only
  // through it; folderPath names it in messages.
  Journal(int dirFd, std::string folderPath);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The core's: in the process-wide data folder once start-up has opened
  // it, else at DefaultPath.
  static std::shared_ptr<Journal> InDataFolder();
  // $HOME/.velmo/hostnet.journal.
  static std::string DefaultPath();

  const std::string& path() const { return path_; }

  // Appends the record, synced when its change outlives a reboot. Any thread.
  base::Status Record(const Undo& u);
  // Every readable record, oldest first. A torn last line (a crash in the
  // middle of a write) is skipped. Refuses a file that someone other than
  // this user could have written.
  base::Result<std::vector<Undo>> Load() const;
  // Rewrites the file without the records pred selects (a temporary file
  // renamed over it; removed when nothing is left). Any thread.
  base::Status Remove(const std::function<bool(const Undo&)>& pred);
  // Removes the file. Any thread.
  void Clear();

 private:
  class Folder;
  base::Result<std::vector<Undo>> loadLocked() const;
  std::string path_;
  std::string name_;
  int dirFd_ = -1;
  mutable std::mutex mu_;  // serialises appends and the clear
};

}  // namespace velmo::vpnc
