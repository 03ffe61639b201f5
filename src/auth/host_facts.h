// What the login tells the gateway about this machine. One file per OS
// supplies ReadHostFacts; a fact the system cannot tell is left empty, and
// the login then sends the attribute with an empty value rather than a made-up
// one.
#pragma once

#include <string>
#include <string_view>

namespace velmo::auth {

struct HostFacts {
  std::string HostName;
  std::string OSName;     // "linux", "darwin"
  std::string OSVersion;  // "12", "13.6.1"
  std::string UniqueId;   // /etc/machine-id on Linux, the platform UUID on macOS
};

HostFacts ReadHostFacts();

// The unquoted VERSION_ID of an os-release text; empty when absent.
std::string OsReleaseVersion(std::string_view osRelease);

// s up to its first blank.
std::string FirstPiece(std::string_view s);

}  // namespace velmo::auth
