// A login against the scripted gateway: the test CA trusted through
// VELMO_CA_FILE, the client certificate served over plain HTTP, Prof and
// Cfg filled as the connection manager would, fixed host facts.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "auth/client_cert.h"
#include "auth/login.h"
#include "auth/profile.h"
#include "base/config.h"
#include "base/env_settings.h"
#include "session/session.h"
#include "unit/auth/scripted_gateway.h"
#include "vpnc/local_interface.h"

namespace velmo::testing {

// Prepares a complete login environment for each test derived from LoginTest, and supplies the XML
// bodies a test can queue on the gateway as its answers. SetUp starts the gateway and the
// certificate server, then writes their addresses into the process-wide profile that the login
// reads. Configuration, profile, cookie, session token and local interface are globals shared by
// all tests in the program, so SetUp sets or clears them each time.
inline constexpr const char* kUniqueId = "0123456789abcdef0123456789abcdef";

// The gateway's answer to "init": a password form posting to /auth.
inline constexpr const char* kInitAnswer = R"(<?xml version="1.0" encoding="UTF-8"?>
<config-auth client="vpn" type="auth-request" aggregate-auth-version="2">
<opaque is-for="sg">
<tunnel-group>TG-Staff</tunnel-group>
<group-alias>staff</group-alias>
<config-hash>1595829378234</config-hash>
</opaque>
<auth id="main">
<title>Login</title>
<message>Please enter your username and password.</message>
<form method="post" action="/auth">
<input type="text" name="username" label="Username:"></input>
<input type="password" name="password" label="Password:"></input>
</form>
</auth>
</config-auth>)";

// The token goes into the XML unescaped, so it must not contain "<" or "&".
inline std::string completeAnswer(std::string_view token) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<config-auth client="vpn" type="complete" aggregate-auth-version="2">
<session-id>32768</session-id>
<session-token>)") +
         std::string(token) + R"(</session-token>
<auth id="success"><message id="0" param1="" param2=""></message></auth>
</config-auth>)";
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const TestPki& pki = TestPki::Get();
    setenv("VELMO_CA_FILE", pki.caFile.c_str(), 1);
    // Keeps a proxy set on the machine away from the loopback servers.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    base::LoadEnv();
    auth::AllowLoopbackCertificateFetch(true);  // this test's only network is loopback
    auto& cfg = base::Cfg;
    cfg.LogLevel = "Info";
    cfg.InsecureSkipVerify = false;
    cfg.CompatMode = true;
    cfg.NoDTLS = false;
    cfg.AgentName = "vpn-desktop";
    cfg.AgentVersion = "1.0.0";

    // Must come before HostWithPort is filled, as the port is known only once the gateway exists.
    // Called here and not in a constructor, gatewayOptions reaches a derived class's override.
    gw = std::make_unique<ScriptedGateway>(gatewayOptions());
    files.Serve("/client.p12", "200 OK", TestPki::P12(pki.clientRsa, &pki.ca));

    auto& p = auth::Prof;
    // Replaces the whole profile, so fields not set below do not carry over from an earlier test.
    p = auth::Profile{};
    p.Scheme = "https://";
    p.P12 = files.Url("/client.p12");
    p.HostWithPort = gw->hostWithPort();
    p.AuthPath = "/auth";
    p.Username = "alice";
    p.Password = "s3cret-pw";
    p.ComputerName = "host-1";
    p.DeviceType = "linux 12";
    p.PlatformVersion = "12";
    p.UniqueId = kUniqueId;
    auth::WebVpnCookie.clear();
    session::Sess.SessionToken.clear();
    vpnc::SetLocalInterface({"eth0", "198.18.0.2", "02:00:5e:00:53:01", "198.18.0.1"});
  }
  // Runs before the members are destroyed, so the connection closes while its gateway still
  // exists.
  void TearDown() override { auth::CloseConn(); }

  virtual ScriptedGateway::Options gatewayOptions() { return {}; }

  // No connection at all counts as closed.
  bool connClosed() const {
    auto c = auth::Conn();
    return !c || c->Closed();
  }

  HttpFileServer files;
  std::unique_ptr<ScriptedGateway> gw;
};

}  // namespace velmo::testing
