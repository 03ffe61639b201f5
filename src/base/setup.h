// Start-up folders and the process-wide logger.
#pragma once

#include <string>

namespace velmo::base {

// The home folder the data folder is in: the one start-up chose (see
// ChooseHome: $HOME only where it is safe for root), empty when the system
// cannot tell.
std::string UserHome();

// UserHome, also written on a line of standard output (start-up reports it).
std::string GetUserHome();

// Makes sure the folder exists and reports on standard output what it found or did.
void checkAndCreateDir(const std::string& path);

// Sets an existing folder to 0700; a link in its place is left alone.
void MakeOwnerOnly(const std::string& dir);

// Fills Cfg, opens the data folder (unless start-up already has), creates
// its log folder (both 0700, opened without following links), installs
// Logger and WindowLogger on the log folder's descriptor, and logs which
// home it chose and why.
void Setup();

}  // namespace velmo::base
