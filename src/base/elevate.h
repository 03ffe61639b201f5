// Re-running the client with administrator rights.
//
// The first, unprivileged process hands its own program path to the
// platform's elevation program (pkexec on Linux, osascript's "with
// administrator privileges" on macOS), which shows the system's
// authentication prompt and, when the user agrees, runs the command as
// administrator. The caller waits for that command to end.
#pragma once

#include <sys/types.h>

#include <map>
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

// The session variables a window needs, which the elevation program strips
// from the elevated process's environment. The first process leaves them in
// a private file of its user; the elevated one reads that file back for the
// window host it runs as that user. The re-launch itself stays one argument.
inline constexpr const char* kDisplayVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                                                    "DBUS_SESSION_BUS_ADDRESS"};
// home + "/.velmo/display.env".
std::string DisplayEnvironmentPath(const std::string& home);
// "NAME=value" lines of the display variables that are set and plausible.
std::string FormatDisplayEnvironment(const std::map<std::string, std::string>& vars);
// Only the display variables; lines with other names, control characters
// or overlong values are dropped.
std::map<std::string, std::string> ParseDisplayEnvironment(const std::string& text);
// The display variables of this process's environment.
std::map<std::string, std::string> CurrentDisplayEnvironment();
// Writes them, when any is set (mode 0600, folder 0700, a fresh file renamed over the name,
// so a planted link is replaced, never followed).
Status SaveDisplayEnvironment(const std::string& home);
// Reads the file only when it is a regular file owned by owner and written
// by nobody else; a missing file gives an empty map.
Result<std::map<std::string, std::string>> LoadDisplayEnvironment(const std::string& home, uid_t owner);
void RemoveDisplayEnvironment(const std::string& home);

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
