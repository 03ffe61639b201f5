// The two clients of velmo-mgmt's tests:
//
//   this test (client ns) ══HTTPS══► 198.18.2.2:8443 /api/velmo/, /pages/, /wechat/
//   a thread in the gw ns ──HTTP───► 127.0.0.1:8444 /lab/ (bound to that namespace)
//
// The HTTPS client verifies the server's certificate against the lab CA.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmo::mgmttest {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int http = 0;  // 0: no answer (error says why)
  nlohmann::json body;
  std::string text;
  Headers headers;
  std::string error;

  int code() const { return body.is_object() && body.contains("code") ? body["code"].get<int>() : 0; }
  const nlohmann::json& data() const { return body["data"]; }
  std::string header(const std::string& name) const;
};

struct ApiOptions {
  std::string caFile;  // empty: the lab CA
  std::chrono::milliseconds readTimeout{10000};
};

// method "POST", "GET" or "OPTIONS" to https://198.18.2.2:8443 + target.
Reply Api(const std::string& method, const std::string& target, const std::string& body, const Headers& headers,
          const ApiOptions& o = {});
// A JSON call as the window makes it, signed in when token is not empty.
Reply Call(const std::string& path, const nlohmann::json& body, const std::string& token = "",
           const Headers& extra = {});

// The lab-only endpoint, from a thread that entered the gateway namespace.
Reply LabCall(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
// The last code sent to an e-mail address or phone number.
std::string LastCode(const std::string& to);
// A fresh token of account (password sign-in).
std::string SignIn(const std::string& account, const std::string& password);

}  // namespace velmo::mgmttest
