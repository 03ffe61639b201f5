// The "config-auth" document as the client reads it from the gateway's
// answers (and from the tunnel answer's X-CSTP-Post-Auth-XML header).
// Requests are rendered from templates, never from these records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmo::proto {

struct authError {
  std::string Param1;  // attribute param1
  std::string Value;   // text of <error>
};

struct form {
  std::string Action;               // attribute action
  std::vector<std::string> Groups;  // texts of select/option, in document order
};

struct auth {
  std::string Username;
  std::string Password;
  std::string Message;
  std::string Banner;
  authError Error;
  form Form;
};

struct deviceId {
  std::string ComputerName;
  std::string DeviceType;
  std::string PlatformVersion;
  std::string UniqueId;
  std::string UniqueIdGlobal;
};

struct opaque {
  std::string TunnelGroup;
  std::string GroupAlias;
  std::string ConfigHash;
};

struct macAddressList {
  std::string MacAddress;
};

struct customAttr {
  std::string DynamicSplitExcludeDomains;
  std::string DynamicSplitIncludeDomains;
};

struct opaque2 {
  customAttr CustomAttr;
};

struct config {
  opaque2 Opaque;
};

struct DTD {
  std::string XMLName;  // always "config-auth" once parsed
  std::string Client;
  std::string Type;  // "auth-request", "complete", ...
  std::string AggregateAuthVersion;
  std::string Version;
  std::string GroupAccess;
  std::string GroupSelect;
  std::string SessionToken;
  auth Auth;
  deviceId DeviceId;
  opaque Opaque;
  macAddressList MacAddressList;
  config Config;
};

// Parses a document into dtd. A root other than <config-auth> is an error,
// as is text that is not XML. Elements and attributes not listed are ignored;
// an element's text is its own character data (CDATA included), not that of
// nested elements.
base::Status ParseDTD(std::string_view xml, DTD& dtd);

}  // namespace velmo::proto
