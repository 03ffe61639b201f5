#include "control/hostinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "auth/http_get.h"
#include "auth/profile.h"
#include "base/config.h"
#include "base/env_settings.h"
#include "logger/logger.h"
#include "vpnc/local_interface.h"
#include "vpnc/vpnc.h"

namespace velmo::control {

namespace {

constexpr const char* kDefaultIPInfoURL = "https://ipinfo.io/json";
constexpr auto kIPInfoTimeout = std::chrono::seconds(5);
// The answer is a small JSON object.
constexpr size_t kMaxIPInfoSize = 64 * 1024;

int prefixLength(const sockaddr* mask) {
  if (mask == nullptr || mask->sa_family != AF_INET) return 0;
  uint32_t m = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  return __builtin_popcount(m);
}

}  // namespace

std::string IPInfoURL() {
  const std::string& v = base::Env().IpInfoUrl;
  return !v.empty() ? v : kDefaultIPInfoURL;
}

base::Result<IPInfo> getPublicIPInfo() {
  auth::HttpGot got = auth::HttpGet(IPInfoURL(), {.timeout = kIPInfoTimeout, .maxBody = kMaxIPInfoSize});
  if (!got.ok()) return base::Fail("错误");
  auto j = nlohmann::json::parse(got.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("错误");
  IPInfo info;
  if (auto it = j.find("city"); it != j.end() && it->is_string()) info.City = *it;
  if (auto it = j.find("region"); it != j.end() && it->is_string()) info.Region = *it;
  return info;
}

base::Result<std::string> GetLocalAddress() {
  auto info = getPublicIPInfo();
  if (!info) return base::Fail(info.error());
  std::string where = info->Region + " " + info->City;
  // Words from the address service: escaped by the log.
  logger::Info("public address", {{"where", where}});
  return where;
}

nlohmann::ordered_json DeviceInformation() {
  (void)vpnc::GetLocalInterface();  // a failure keeps the previous record
  auto where = GetLocalAddress();
  nlohmann::ordered_json j;
  j["device_name"] = base::Cfg.AgentVersion;
  j["version"] = auth::Prof.DeviceType;
  j["osversion"] = auth::Prof.PlatformVersion;
  j["model"] = auth::Prof.ComputerName;
  j["sn"] = auth::Prof.UniqueId;
  j["user_ip"] = vpnc::LocalInterface().Ip4;
  j["resolution"] = fmt::format("{}X{}", 0, 0);
  j["login_location"] = where ? *where : std::string();
  return j;
}

nlohmann::json getTun() {
  nlohmann::json list = nlohmann::json::array();
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) {
    logger::Errorf("interfaces: {}", std::strerror(errno));
    return list;
  }
  for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    logger::Debugf("interfaces：{{Name:{} Flags:{}}}", a->ifa_name, a->ifa_flags);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    list.push_back({{"name", a->ifa_name}, {"addr", fmt::format("{}/{}", text, prefixLength(a->ifa_netmask))}});
  }
  freeifaddrs(all);
  return list;
}

}  // namespace velmo::control
