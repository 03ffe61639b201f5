// Where the running program lives, and the front-end folder beside it.
#pragma once

#include <string>

namespace velmo::utils {

// The absolute path of the running executable; empty when the system cannot tell.
std::string ExecutablePath();

// "<folder of the executable>/resources/app", the folder the file server serves.
std::string AppFolder();

// The system's report made absolute: a relative path is joined to the
// folder the process started in, after dropping a leading "./".
std::string AbsoluteExecutablePath(const std::string& reported, const std::string& startFolder);

// Per OS: what the system says the executable is (may be relative).
std::string reportedExecutablePath();

}  // namespace velmo::utils
