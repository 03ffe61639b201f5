// The client's login and tunnel request against velmo-gateway in the lab:
//
//   this test (client ns, 198.18.1.2) ══TLS══► velmo-gateway (gw ns, 198.18.2.2:443)
//        └── GET client-*.p12 ──► router 198.18.1.1:8000
//
// Each test starts its own gateway with a scenario and reads back what the
// gateway recorded, byte for byte. The tunnel is negotiated, not brought up.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "auth/login.h"
#include "auth/profile.h"
#include "base/config.h"
#include "base/env_settings.h"
#include "session/session.h"
#include "support/lab.h"
#include "support/login_wire.h"
#include "vpn/tunnel.h"
#include "vpn/tunnel_values.h"
#include "vpnc/local_interface.h"

namespace velmo::logintest {
namespace {

using support::Gateway;
using support::Lab;

// Used twice on purpose: the local interface in SetUp reports this address and kAuthReplyDoc
// contains it. If the two differed, the byte comparison of the auth-reply would fail.
constexpr const char* kMac = "02:00:5e:00:53:02";

// These values have to equal ComputerName, DeviceType, PlatformVersion and UniqueId as SetUp
// writes them into the profile, since the documents built from them are compared byte for byte
// with what the client sent.
constexpr support::DeviceId kDevice{"lab-client", "linux 12", "12", "4c4142434c49454e5430303030303031"};
const std::string kInitDoc = support::InitDoc(kDevice);
// Holds for alice's default credentials; a test that changes Prof.Username or Prof.Password cannot
// compare its request with this document.
const std::string kAuthReplyDoc = support::AuthReplyDoc({kDevice, "corp", "corp", kMac, "alice", "s3cret"});

std::string post(std::string_view target, std::string_view doc) {
  return support::PostRequest(target, support::kGatewayHostPort, "Linux_amd64", doc);
}

// The expected CONNECT request, with header order and line ends included, because the result is
// compared as one string. A header that the client adds, drops or moves has to be changed here
// too. The token goes into the cookie and the secret into the master secret header, in that
// argument order.
std::string connectRequest(std::string_view token, std::string_view secret) {
  return fmt::format(
      "CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\n"
      "Host: 198.18.2.2:443\r\n"
      "User-Agent: vpn-desktop Linux_amd64 1.0.0\r\n"
      "Content-Type: application/xml\r\n"
      "Cookie: webvpn={}\r\n"
      "X-CSTP-Base-MTU: 1333\r\n"
      "X-CSTP-Local-VPNAddress-IP4: 198.18.1.2\r\n"
      "X-CSTP-MTU: 1333\r\n"
      "X-CSTP-VPNAddress-Type: IPv4\r\n"
      "X-DTLS-Master-Secret: {}\r\n"
      "X-DTLS12-CipherSuite: ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256\r\n"
      "\r\n",
      token, secret);
}

// Two lower-case digits a byte, leading zero kept (10 gives "0a"), so the 48 bytes come out as 96
// characters.
std::string hex(const std::array<uint8_t, 48>& s) {
  std::string out;
  for (uint8_t b : s) out += fmt::format("{:02x}", b);
  return out;
}

class LabLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("no_proxy", "*", 1);  // the lab's file server, never a proxy
    base::LoadEnv();
    auto& cfg = base::Cfg;
    cfg.LogLevel = "Info";
    cfg.InsecureSkipVerify = false;
    cfg.CompatMode = true;
    cfg.NoDTLS = false;
    cfg.AgentName = "vpn-desktop";
    cfg.AgentVersion = "1.0.0";
    auto& p = auth::Prof;
    p = auth::Profile{};
    p.Scheme = "https://";
    p.P12 = Lab::Current().PkiUrl("client-rsa.p12");
    p.HostWithPort = support::kGatewayHostPort;
    p.AuthPath = "/auth";
    p.Username = "alice";
    p.Password = "s3cret";
    p.ComputerName = "lab-client";
    p.DeviceType = "linux 12";
    p.PlatformVersion = "12";
    p.UniqueId = "4c4142434c49454e5430303030303031";
    auth::WebVpnCookie.clear();
    session::Sess.SessionToken.clear();
    vpnc::SetLocalInterface({"eth0", support::kClientAddress, kMac, support::kRouterAddress});
  }
  void TearDown() override { auth::CloseConn(); }

  // Returns null after recording the failure, because ASSERT cannot be used in a function that
  // returns a value; callers therefore assert on the result. The caller owns the gateway, and
  // inside a loop it ends with the iteration.
  std::unique_ptr<Gateway> start(const std::string& scenario) {
    auto gw = Gateway::Start(Lab::Current(), scenario);
    EXPECT_TRUE(gw) << (gw ? "" : gw.error().text());
    return gw ? std::move(*gw) : nullptr;
  }
  // Stops at the first error, so a failed InitAuth never leads to a password request. PasswordAuth
  // is called in certificate mode too; CertificateOnlyLogin shows that nothing is sent then.
  base::Status login() {
    if (auto st = auth::InitAuth(); !st) return st;
    return auth::PasswordAuth();
  }
};

// A gateway as deployed: text/xml answers, the token only in the "webvpn"
// cookie among several webvpn* cookies, "200 CONNECTED", routes as
// address/dotted-netmask on one header line each. The three requests must
// reach it exactly as written here.
TEST_F(LabLogin, RealGatewayWireForm) {
  auto gw = start(R"({
    "login": {"users": {"alice": "s3cret"}, "token_delivery": "cookie"},
    "tunnel": {"split_include": ["198.19.0.0/255.255.255.0", "198.19.1.0/255.255.255.128"],
               "split_exclude": ["198.19.0.200/255.255.255.255"], "dns": ["198.19.0.53"]}
  })");
  ASSERT_TRUE(gw);
  ASSERT_TRUE(login());
  auto cs = vpn::negotiateTunnel();
  ASSERT_TRUE(cs) << cs.error().text();

  auto ex = gw->Exchanges();
  ASSERT_EQ(ex.size(), 3u);
  EXPECT_EQ(ex[0].request, post("/", kInitDoc));
  EXPECT_EQ(ex[1].request, post("/auth", kAuthReplyDoc));
  EXPECT_NE(ex[1].answer.find("Content-Type: text/xml"), std::string::npos);
  EXPECT_NE(ex[1].answer.find("Set-Cookie: webvpncontext="), std::string::npos);
  const std::string& token = session::Sess.SessionToken;
  EXPECT_NE(ex[1].answer.find("Set-Cookie: webvpn=" + token + ";"), std::string::npos) << ex[1].answer;
  EXPECT_NE(token.find_first_of("+/="), std::string::npos) << token;
  EXPECT_EQ(ex[2].request, connectRequest(token, hex(session::Sess.PreMasterSecret)));
  EXPECT_TRUE(ex[2].answer.starts_with("HTTP/1.1 200 CONNECTED\r\n"));

  const auto& c = **cs;
  EXPECT_EQ(c.Granted.ServerAddress, support::kGatewayAddress);
  EXPECT_EQ(c.Granted.LocalAddress, support::kClientAddress);
  EXPECT_EQ(c.Granted.VPNAddress, support::kFirstPoolAddress);
  EXPECT_EQ(c.Granted.VPNMask, "255.255.255.0");
  EXPECT_EQ(c.Granted.MTU, 1300);
  EXPECT_EQ(c.Granted.DNS, (std::vector<std::string>{"198.19.0.53"}));
  EXPECT_EQ(c.Granted.SplitInclude,
            (std::vector<std::string>{"198.19.0.0/255.255.255.0", "198.19.1.0/255.255.255.128"}));
  EXPECT_EQ(c.Granted.SplitExclude, (std::vector<std::string>{"198.19.0.200/255.255.255.255", "198.18.2.2/32"}));
  EXPECT_EQ(c.Granted.TLSDpdTime, 30);
  EXPECT_FALSE(c.Granted.TLSCipherSuite.empty());
  EXPECT_TRUE(gw->WaitEvent("tunnel_up"));
}

TEST_F(LabLogin, TwoStepDialogue) {
  auto gw = start(R"({"login": {"mode": "two-step", "users": {"alice": "s3cret"}, "token_delivery": "both"}})");
  ASSERT_TRUE(gw);
  ASSERT_TRUE(login());
  // Read before the tunnel is negotiated, so the three exchanges are the init and two
  // auth-replies, with no CONNECT among them.
  auto ex = gw->Exchanges();
  ASSERT_EQ(ex.size(), 3u);
  EXPECT_EQ(ex[1].request, ex[2].request) << "the repeat is the same document";
  EXPECT_FALSE(session::Sess.SessionToken.empty());
  ASSERT_TRUE(vpn::negotiateTunnel());
}

TEST_F(LabLogin, CredentialsWithMarkupCharacters) {
  // Quotes, ampersands and angle brackets have a meaning in XML, so the login works only if the
  // client escapes them and the gateway reads back the same text. The backslash in the scenario
  // below belongs to JSON, the one here to C++; both give the same password.
  auth::Prof.Username = "o'brien&<co>";
  auth::Prof.Password = "p\"w&'<x>";
  auto gw = start(R"({"login": {"users": {"o'brien&<co>": "p\"w&'<x>"}}})");
  ASSERT_TRUE(gw);
  ASSERT_TRUE(login());
  auto ex = gw->Exchanges();
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[1].note.value("username", ""), auth::Prof.Username);
}

TEST_F(LabLogin, RefusedLogins) {
  struct Row {
    const char* name;
    std::string scenario;
    std::string wantErr;
    // Whether the refusal ends the connection: a refusal inside a normal answer leaves it open, a
    // 401 status closes it.
    bool closed;
  } rows[] = {
      {"wrong password: the gateway's message", R"({"login": {"users": {"alice": "other"}}})", "Login failed.", false},
      {"error element with param1", R"({"login": {"users": {"alice": "other"}, "failure": "error"}})",
       "Login failed: bad password", false},
      {"refused by status", R"({"login": {"users": {"alice": "other"}, "failure": "status"}})",
       "auth error 401 Unauthorized", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto gw = start(row.scenario);
    ASSERT_TRUE(gw);
    auto st = login();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), row.wantErr);
    // The connection object is still there after a refused login, and has to be looked at before
    // CloseConn.
    auto c = auth::Conn();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Closed(), row.closed);
    auth::CloseConn();
  }
}

// Logged in by the certificate alone: "init" is answered "complete" with the
// cookie, no auth-reply follows, and the tunnel opens with that token.
TEST_F(LabLogin, CertificateOnlyLogin) {
  auth::Prof.P12 = Lab::Current().PkiUrl("client-chain.p12");
  auto gw =
      start(R"({"tls": {"client_cert": "require"}, "login": {"mode": "certificate", "token_delivery": "cookie"}})");
  ASSERT_TRUE(gw);
  ASSERT_TRUE(login());
  EXPECT_FALSE(session::Sess.SessionToken.empty());
  auto cs = vpn::negotiateTunnel();
  ASSERT_TRUE(cs) << cs.error().text();
  auto ex = gw->Exchanges();
  // One POST and one CONNECT: the PasswordAuth call inside login() added no request.
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].method, "POST");
  EXPECT_EQ(ex[1].method, "CONNECT");
  bool sawSubject = false;
  for (const auto& e : gw->Events())
    if (e.value("event", "") == "handshake") sawSubject = !e.value("client_subject", "").empty();
  EXPECT_TRUE(sawSubject);
}

TEST_F(LabLogin, ClientCertificateAndGatewayName) {
  struct Row {
    const char* name;
    std::string p12;
    std::string scenario;
    bool ok;
    // A part of the error text. Empty matches any text, so the foreign CA row asks only that the
    // login fails.
    std::string errPart;
  } rows[] = {
      {"required certificate, the downloaded one", "client-rsa.p12", R"({"tls": {"client_cert": "require"}})", true,
       ""},
      {"ECDSA certificate", "client-ecdsa.p12", R"({"tls": {"client_cert": "require"}})", true, ""},
      {"certificate from a foreign CA", "client-foreign.p12", R"({"tls": {"client_cert": "require"}})", false, ""},
      {"certificate file behind a password", "client-password.p12", "{}", false, "pkcs12: "},
      {"gateway certificate for another address", "client-rsa.p12",
       fmt::format(R"({{"tls": {{"cert": "{}", "key": "{}"}}}})", Lab::Current().PkiFile("gateway-wrong.pem"),
                   Lab::Current().PkiFile("gateway-wrong.key")),
       false, "IP address mismatch"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auth::Prof.P12 = Lab::Current().PkiUrl(row.p12);
    auto gw = start(row.scenario);
    ASSERT_TRUE(gw);
    auto st = login();
    if (row.ok) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().text().find(row.errPart), std::string::npos) << st.error().text();
      // The refusal comes before any HTTP request reaches the gateway. The download of the
      // certificate file goes to the router and is not counted here.
      EXPECT_TRUE(gw->Exchanges().empty());
    }
    auth::CloseConn();
  }
}

// Hostile first answers: a chunk length that wraps the body's size check
// after a chunk already read (the body on the heap, then still inside the
// string object). The login ends with a clean error, the connection closed.
TEST_F(LabLogin, WrappingChunkLengthOnInit) {
  struct Row {
    const char* name;
    // Each second length is 2^64 minus the bytes already read. In the first row 0x64 is 100 and
    // 0xffffffffffffff9c is 2^64 - 100, so their 64-bit sum is 0; in the second row 5 and 2^64 - 5
    // do the same. A limit tested on the sum alone would let them through.
    std::string body;
  } rows[] = {
      {"after 100 bytes", "64\r\n" + std::string(100, 'a') + "\r\nffffffffffffff9c\r\n" + std::string(3000, 'b')},
      {"after 5 bytes", "5\r\nhello\r\nfffffffffffffffb\r\n" + std::string(3000, 'b')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    using nlohmann::json;
    // The arrays are spelled out because nlohmann::json turns a plain brace list of string-first
    // pairs into an object, and the scenario needs a list of pairs.
    json headers =
        json::array({json::array({"Content-Type", "text/xml"}), json::array({"Transfer-Encoding", "chunked"})});
    json scenario = {{"login", {{"init_answer", {{"headers", headers}, {"body", row.body}}}}}};
    auto gw = start(scenario.dump());
    ASSERT_TRUE(gw);
    auto st = auth::InitAuth();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "http: response body too large");
    auto c = auth::Conn();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->Closed());
    auto ex = gw->Exchanges();
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].request, post("/", kInitDoc));
    // With a Content-Length in the answer the body might not be read as chunks, and the row would
    // test something else.
    EXPECT_EQ(ex[0].answer.find("Content-Length"), std::string::npos) << ex[0].answer;
    auth::CloseConn();
  }
}

// Tunnel values the host already uses elsewhere are refused before anything
// changes; an MTU above what the buffers carry is clamped.
TEST_F(LabLogin, TunnelValuesFromTheGateway) {
  struct Row {
    const char* name;
    std::string address;  // in the answer only; the gateway's own device keeps its pool address
    std::string wantErr;  // empty: negotiated
    int wantMtu;
  } rows[] = {
      {"loopback address", "127.0.0.5", "the gateway's tunnel address 127.0.0.5 is refused: it is a loopback address",
       0},
      {"multicast address", "224.0.0.9", "the gateway's tunnel address 224.0.0.9 is refused: it is a multicast address",
       0},
      {"the client's LAN address", support::kClientAddress,
       fmt::format("the gateway's tunnel address {} is refused: it is this computer's own LAN address",
                   support::kClientAddress),
       0},
      {"the gateway's own address", support::kGatewayAddress,
       fmt::format("the gateway's tunnel address {} is refused: it is the gateway's own address",
                   support::kGatewayAddress),
       0},
      {"jumbo MTU", "", "", vpn::kMaxTunnelMTU},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    nlohmann::json tunnel = {{"mtu", 9000}};
    if (!row.address.empty()) {
      tunnel["omit_headers"] = nlohmann::json::array({"X-CSTP-Address"});
      tunnel["extra_headers"] = nlohmann::json::array({nlohmann::json::array({"X-CSTP-Address", row.address})});
    }
    auto gw = start(nlohmann::json{{"tunnel", tunnel}}.dump());
    ASSERT_TRUE(gw);
    ASSERT_TRUE(login());
    session::Sess.SetCSess(nullptr);
    auto cs = vpn::negotiateTunnel();
    if (row.wantErr.empty()) {
      ASSERT_TRUE(cs) << cs.error().text();
      EXPECT_EQ((*cs)->Granted.MTU, row.wantMtu);
    } else {
      ASSERT_FALSE(cs);
      EXPECT_EQ(cs.error().text(), row.wantErr);
      EXPECT_EQ(session::Sess.CSess(), nullptr);
      EXPECT_TRUE(auth::Conn()->Closed());
    }
    session::Sess.SetCSess(nullptr);
    auth::CloseConn();
  }
}

}  // namespace
}  // namespace velmo::logintest

int main(int argc, char** argv) { return velmo::support::LabMain(argc, argv); }
