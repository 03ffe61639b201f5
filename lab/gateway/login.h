// The gateway's side of the "config-auth" login, one dialogue per TLS
// connection. No I/O: a request in, the answer and a note for the record out.
//
//   init ──► auth-request (form action, opaque, groups)      password, two-step
//        └─► complete + token                                 certificate
//   auth-reply ──► complete + token (body, webvpn cookie, both, none)
//              ├─► auth-request "Please enter your password."  two-step, first reply
//              ├─► auth-request "Login failed."                wrong credentials
//              ├─► auth-request + <error param1=…>            failure "error"
//              └─► non-200 status                              failure "status"
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "http_exchange.h"
#include "registry.h"
#include "scenario.h"

namespace velmo::lab {

// What the gateway reads from a client's "config-auth" document.
struct ConfigAuthRequest {
  std::string type;  // "init", "auth-reply"
  std::string version;
  std::string username;
  std::string password;
  std::string groupSelect;
  std::string tunnelGroup, groupAlias, configHash;
  std::string macAddress;
  std::string computerName, deviceType, platformVersion, uniqueId;
};

base::Result<ConfigAuthRequest> ParseConfigAuth(const std::string& body);

// Asks whoever vouches for passwords (the management server) about one
// name and password: "ok", or why not.
using PasswordCheck = std::function<std::string(const std::string& username, const std::string& password)>;

class LoginDialogue {
 public:
  // check, when given, replaces the scenario's fixed users.
  LoginDialogue(const Scenario& s, Registry& r, std::string clientSubject, PasswordCheck check = {})
      : s_(s), registry_(r), clientSubject_(std::move(clientSubject)), check_(std::move(check)) {}

  // The answer to one login request; note says what was decided (never a
  // password or a token).
  HttpAnswer Handle(const HttpRequest& req, nlohmann::json& note);

 private:
  HttpAnswer init(nlohmann::json& note);
  HttpAnswer authReply(const ConfigAuthRequest& doc, nlohmann::json& note);
  HttpAnswer complete(const std::string& username, nlohmann::json& note);
  HttpAnswer failure(nlohmann::json& note);
  HttpAnswer authRequest(const std::string& message, bool askUsername, bool withError);
  HttpAnswer xmlAnswer(std::string body) const;
  HttpAnswer fromRaw(const RawAnswer& raw, nlohmann::json& note);

  const Scenario& s_;
  Registry& registry_;
  std::string clientSubject_;
  PasswordCheck check_;
  int authReplies_ = 0;          // auth-reply documents seen on this connection
  std::string pendingUsername_;  // two-step: the name read from the first reply
  std::string lastUsername_;     // of the latest auth-reply, for raw answers' sessions
  bool awaitingPassword_ = false;
};

}  // namespace velmo::lab
