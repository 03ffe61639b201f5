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
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "vpnc/command_set.h"

namespace velmo::vpnc {

class Journal {
 public:
  explicit Journal(std::string path) : path_(std::move(path)) {}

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
  base::Result<std::vector<Undo>> loadLocked() const;
  std::string path_;
  mutable std::mutex mu_;  // serialises appends and the clear
};

}  // namespace velmo::vpnc
