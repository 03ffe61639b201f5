/*
 * Looks up the machine's rough location over HTTP and describes the device and its IPv4 interfaces
 * as JSON. The device record first refreshes the local interface, then waits for the location
 * lookup, so building it can block for the length of the HTTP timeout. Lookup failures travel up
 * as failed results and end as an empty location, so the record is still built.
 */
#include "window/hostinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <curl/curl.h>
#include <fmt/format.h>

#include "auth/profile.h"
#include "base/config.h"
#include "logger/logger.h"
#include "vpnc/local_interface.h"
#include "vpnc/vpnc.h"

namespace velmo::window {

namespace {

constexpr const char* kDefaultIPInfoURL = "https://ipinfo.io/json";
constexpr long kIPInfoTimeoutSeconds = 5;

// libcurl may deliver one body in several calls, so each chunk is appended. Returning anything
// other than size * n would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

int prefixLength(const sockaddr* mask) {
  if (mask == nullptr || mask->sa_family != AF_INET) return 0;
  uint32_t m = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  return __builtin_popcount(m);
}

}  // namespace

// An empty VELMO_IPINFO_URL counts as unset.
std::string IPInfoURL() {
  const char* v = std::getenv("VELMO_IPINFO_URL");
  return v != nullptr && *v != '\0' ? v : kDefaultIPInfoURL;
}

base::Result<IPInfo> getPublicIPInfo() {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return base::Fail("错误");
  std::string body;
  std::string url = IPInfoURL();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kIPInfoTimeoutSeconds);
  // Keeps libcurl from using signals for its time-outs, which matters in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (const char* ca = std::getenv("VELMO_CA_FILE"); ca != nullptr && *ca != '\0')
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return base::Fail("错误");
  // With exceptions turned off, malformed text yields a discarded value, which the next check
  // turns into a failure.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("错误");
  IPInfo info;
  // A missing or non-string field is skipped and does not fail the lookup.
  if (auto it = j.find("city"); it != j.end() && it->is_string()) info.City = *it;
  if (auto it = j.find("region"); it != j.end() && it->is_string()) info.Region = *it;
  return info;
}

base::Result<std::string> GetLocalAddress() {
  auto info = getPublicIPInfo();
  if (!info) return base::Fail(info.error());
  std::string where = info->Region + " " + info->City;
  std::printf("%s\n", where.c_str());
  std::fflush(stdout);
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

// Adds one entry per IPv4 address, so an interface with two addresses appears twice. If the
// interfaces can't be read, the array is empty.
nlohmann::json getTun() {
  nlohmann::json list = nlohmann::json::array();
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) {
    std::printf("%s\n", std::strerror(errno));
    return list;
  }
  for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
    // getifaddrs may report an interface without an address, so the null test must come before the
    // family test.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    logger::Debugf("interfaces：{{Name:{} Flags:{}}}", a->ifa_name, a->ifa_flags);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    list.push_back({{"name", a->ifa_name}, {"addr", fmt::format("{}/{}", text, prefixLength(a->ifa_netmask))}});
  }
  freeifaddrs(all);
  return list;
}

}  // namespace velmo::window
