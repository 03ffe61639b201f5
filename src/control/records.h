// Records that cross the bridge: the gateway Device, the connect request
// DeviceReq, the usual Response, a setting's Encryption.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmo::control {

struct Device {
  std::string Address;
  std::string CaPath;
  std::string DeviceName;
  int64_t Id = 0;
  std::string Ip;
  std::string IpPort;
  int64_t IsUser = 0;
  int64_t Status = 0;
  int64_t Connected = 0;
  int64_t UseCa = 0;
};

struct DeviceReq : Device {
  std::string Username;
  std::string Password;
};

// Decodes a JSON object over r: members present replace the stored values,
// absent ones keep theirs. A member of the wrong type is an error; the other
// members are still taken, so r may be partly changed.
base::Status DecodeOver(const nlohmann::json& j, DeviceReq& r);
nlohmann::ordered_json ToJson(const DeviceReq& r);

struct Response {
  int Code = 0;
  std::string Msg;
  nlohmann::json Data;  // null unless set
};
nlohmann::json ToJson(const Response& r);

struct Encryption {
  std::string Key;
  std::string Value;
};
base::Status DecodeOver(const nlohmann::json& j, Encryption& e);

}  // namespace velmo::control
