// Start-up folders and the process-wide logger.
#pragma once

#include <string>

#include "base/data_folder.h"
#include "base/error.h"

namespace velmo::base {

// The home folder the data folder is in: the one start-up chose (see
// ChooseHome: $HOME only where it is safe for root), empty when the system
// cannot tell.
std::string UserHome();

// UserHome, also written on a line of standard output (start-up reports it).
std::string GetUserHome();

// Makes sure the folder name exists inside the data folder (0700, opened
// without following a link, see OpenOwnFolderAt) and reports on standard
// output what it found or did: "成功创建目录 <path>/", "目录已存在", or
// "无法创建目录 <path>/". The caller owns the descriptor.
Result<int> checkAndCreateDir(const DataFolder& folder, const std::string& name);

// Fills Cfg, creates the log folder in the data folder start-up opened
// (SetDataFolder), installs Logger and WindowLogger on the log folder's
// descriptor, and logs which home was chosen and why. Without a data folder
// the log goes to standard output only.
void Setup();

}  // namespace velmo::base
