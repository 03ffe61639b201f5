// The login's requests as the gateway must see them, written out by hand
// (never by the client's own templates), for tests that compare bytes.
// Values go in as they stand on the wire: already XML-escaped.
#pragma once

#include <string>
#include <string_view>

namespace velmo::support {

// The host facts of the device-id element.
struct DeviceId {
  std::string_view computerName;
  std::string_view deviceType;
  std::string_view platformVersion;
  std::string_view uniqueId;
};

// The answer's group and the client's facts in the "auth-reply" document.
struct AuthReply {
  DeviceId device;
  std::string_view tunnelGroup;
  std::string_view groupAlias;
  std::string_view mac;
  std::string_view username;
  std::string_view password;
};

inline std::string DeviceIdElement(const DeviceId& d) {
  return "    <device-id computer-name=\"" + std::string(d.computerName) + "\" device-type=\"" +
         std::string(d.deviceType) + "\" platform-version=\"" + std::string(d.platformVersion) + "\" unique-id=\"" +
         std::string(d.uniqueId) + "\"></device-id>\n";
}

inline std::string InitDoc(const DeviceId& d) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<config-auth client="vpn" type="init" aggregate-auth-version="2">
    <version who="vpn">1.0.0</version>
)" + DeviceIdElement(d) +
         "</config-auth>";
}

inline std::string AuthReplyDoc(const AuthReply& r) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<config-auth client="vpn" type="auth-reply" aggregate-auth-version="2">
    <version who="vpn">1.0.0</version>
)" + DeviceIdElement(r.device) +
         "    <opaque is-for=\"sg\">\n"
         "        <tunnel-group>" +
         std::string(r.tunnelGroup) + "</tunnel-group>\n        <group-alias>" + std::string(r.groupAlias) +
         "</group-alias>\n"
         "        <config-hash>1595829378234</config-hash>\n"
         "    </opaque>\n"
         "    <mac-address-list>\n"
         "        <mac-address public-interface=\"true\">" +
         std::string(r.mac) +
         "</mac-address>\n"
         "    </mac-address-list>\n"
         "    <auth>\n"
         "        <username>" +
         std::string(r.username) + "</username>\n        <password>" + std::string(r.password) +
         "</password>\n"
         "    </auth>\n"
         "    <group-select></group-select>\n"
         "</config-auth>";
}

// A login POST; platform is the User-Agent's OS part ("Linux_amd64").
inline std::string PostRequest(std::string_view target, std::string_view host, std::string_view platform,
                               std::string_view doc) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\nUser-Agent: vpn-desktop " +
         std::string(platform) + " 1.0.0\r\nContent-Length: " + std::to_string(doc.size()) +
         "\r\nContent-Type: application/xml\r\nX-Aggregate-Auth: 1\r\nX-Transcend-Version: 1\r\n\r\n" +
         std::string(doc);
}

}  // namespace velmo::support
