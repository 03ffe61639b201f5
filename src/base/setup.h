// Start-up folders and the process-wide logger.
#pragma once

#include <string>

namespace velmo::base {

// The current user's home folder ($HOME, else the password database); empty
// when the system cannot tell.
std::string UserHome();

// UserHome, also written on a line of standard output (start-up reports it).
std::string GetUserHome();

// Makes sure the folder exists and reports on standard output what it found or did.
void checkAndCreateDir(const std::string& path);

// Sets an existing folder to 0700; a link in its place is left alone.
void MakeOwnerOnly(const std::string& dir);

// Fills Cfg, creates ~/.velmo/log/ (both folders 0700) and installs Logger and WindowLogger.
void Setup();

}  // namespace velmo::base
