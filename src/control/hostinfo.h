// What the window shows of this machine: the device-information object and
// the list of interface addresses.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmo::control {

struct IPInfo {
  std::string City;
  std::string Region;
};

// The public IP-information service. Its address is a setting: the
// environment variable VELMO_IPINFO_URL, else the built-in default; the
// request gets a few seconds, so a hanging service cannot freeze the
// "deviceInfo" answer.
std::string IPInfoURL();
base::Result<IPInfo> getPublicIPInfo();
// Region, a blank and the city of the public address.
base::Result<std::string> GetLocalAddress();

// The "deviceInfo" object: eight texts.
nlohmann::ordered_json DeviceInformation();

// IPv4 interface addresses ({"name":…,"addr":"a.b.c.d/n"}) in the system's order.
nlohmann::json getTun();

}  // namespace velmo::control
