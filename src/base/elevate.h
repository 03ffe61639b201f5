// Re-running the client with administrator rights.
//
// The first, unprivileged process hands its own program path to the
// platform's elevation program (pkexec on Linux, osascript's "with
// administrator privileges" on macOS), which shows the system's
// authentication prompt and, when the user agrees, runs the command as
// administrator. The caller waits for that command to end.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velmo::base {

// Environment variable naming a stand-in for the platform's elevation
// program; it is run as `<stand-in> <program> <args...>`. Tests use it so
// that they never meet a real authentication prompt.
inline constexpr const char* kElevateCommandEnv = "VELMO_ELEVATE_CMD";

// The platform's argument vector that runs program with args as
// administrator (elevate_<os>.cpp). The program path is passed as given.
std::vector<std::string> elevationCommand(const std::string& program, const std::vector<std::string>& args);

// Runs program with args through the elevation program and waits until it
// has ended. Returns its exit status (128 + signal when killed); an error only
// when the elevation program could not be started.
Result<int> RunElevated(const std::string& program, const std::vector<std::string>& args);

// Pieces of the macOS form, kept here so they are tested on every platform.
// shellQuote: one word for /bin/sh, in single quotes ("it's" → 'it'\''s').
std::string shellQuote(const std::string& word);
// appleScriptString: an AppleScript string literal, quotes included.
std::string appleScriptString(const std::string& text);
// The AppleScript that runs program with args as administrator: the command
// line is built from quoted words, so no path or argument can change the
// script or the shell command.
std::string appleScriptElevation(const std::string& program, const std::vector<std::string>& args);

}  // namespace velmo::base
