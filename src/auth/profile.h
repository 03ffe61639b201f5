// The login profile: what the connection manager fills in, what the gateway's
// "init" answer adds, and the host facts fixed at start.
#pragma once

#include <map>
#include <string>

namespace velmo::auth {

struct Profile {
  int Id = 0;
  std::string Host;
  std::string Username;
  std::string Password;
  std::string Group;
  std::string SecretKey;  // query text appended to the login URLs; never logged
  std::string P12;        // URL of the client certificate file
  bool Initialized = false;
  std::string AppVersion;
  std::string HostWithPort;  // "host:port"; host is an IPv4 address or a name
  std::string Scheme;        // "https://"
  std::string AuthPath;
  std::string MacAddress;
  std::string TunnelGroup;
  std::string GroupAlias;
  std::string ConfigHash;
  std::string ComputerName;
  std::string DeviceType;
  std::string PlatformVersion;
  std::string UniqueId;
};

// Written by the connection manager and the login, one attempt at a time.
extern Profile Prof;

// Extra headers of every login request, written on the wire as spelled here.
extern std::map<std::string, std::string> reqHeaders;

}  // namespace velmo::auth
