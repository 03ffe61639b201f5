// velmo-mgmt in the lab, as the window and the gateway use it:
//
//   this test (client ns 198.18.1.2) ══HTTPS══► velmo-mgmt 198.18.2.2:8443 (gw ns)
//        │                                        ▲ /lab/ on 127.0.0.1:8444 (gw ns only)
//        └══TLS login══► velmo-gateway 198.18.2.2:443 ── token check ──┘
//
// lab/netns up starts velmo-mgmt; every test begins with /lab/reset, so the
// accounts are the ones of lab/mgmt/accounts.json.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "auth/login.h"
#include "auth/profile.h"
#include "base/config.h"
#include "mgmt_clients.h"
#include "session/session.h"
#include "support/checks.h"
#include "support/lab.h"
#include "vpnc/local_interface.h"

namespace velmo::mgmttest {
namespace {

using nlohmann::json;
using support::Lab;

// The length test comes first, so "12345" fails and "012345" passes with its leading zero. The
// lambda takes unsigned char because std::isdigit is undefined for negative values, which a plain
// char holding a UTF-8 byte can have.
bool sixDigits(const std::string& s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Valid only right after /lab/reset. EveryCallAnswersSuccessAndFailure changes demo's password
// twice, and the reset in the next test's SetUp brings this one back.
constexpr const char* kDemoPassword = "Velmo2026";
constexpr const char* kAlicePassword = "Alice2026";

// The state under test (accounts, tokens, codes, faults, settings) lives in the server and not in
// this fixture, so the reset is all that separates one test from the next. Two tests running
// against the same server at once would wipe each other's state.
class Mgmt : public ::testing::Test {
 protected:
  void SetUp() override {
    Reply r = LabCall("POST", "/lab/reset");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a lab that is not running
    // shows up here once and not as a string of misleading failures.
    ASSERT_EQ(r.http, 200) << "lab endpoint: " << r.error << r.text;
  }
};

// One call of the table: what is sent (built when the row runs, so it can
// use codes and tokens of earlier rows) and what must come back.
struct Row {
  std::string name;
  std::string path;
  // Left empty, the call sends a JSON null. The function runs when its row is reached, which lets
  // it ask for a code that an earlier row caused to be sent.
  std::function<json()> body;
  // Left empty, the call is made without signing in.
  std::function<std::string()> token;
  int http;
  // 0 means that neither the code nor the msg is checked. It is used for the 401 and 404 rows,
  // which are judged by the HTTP status alone, and for the row whose real call is made in its
  // check.
  int code;
  // Runs after the status matched, even if the code did not, since the code check is not fatal. It
  // may make calls of its own.
  std::function<void(const Reply&)> check = nullptr;
};

// Rows run in order and later ones build on what earlier ones left in the server. A wrong HTTP
// status ends the table, because ASSERT returns from this function; the calling test still goes on
// with what follows its runRows call.
void runRows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both functions are tested before use, as calling an empty std::function throws
    // std::bad_function_call.
    Reply r = Call(row.path, row.body ? row.body() : json(nullptr), row.token ? row.token() : "");
    ASSERT_EQ(r.http, row.http) << r.error << r.text;
    if (row.code) {
      EXPECT_EQ(r.code(), row.code) << r.text;
      EXPECT_FALSE(r.body.value("msg", "").empty()) << "every answer has a msg";
    }
    if (row.check) row.check(r);
  }
}

// Only the presence of these names is checked, for each gateway in the list; the values that
// matter are compared one by one in the row itself.
const std::vector<std::string> kGatewayFields{"id",      "device_name", "address", "ip",    "ip_port",
                                              "ca_path", "status",      "is_user", "use_ca"};

// One long story on a single server state: sign in, use the tokens, delete devices, then change
// and reset demo's password. The order of the rows is part of the test. For example, the sign-ins
// with kDemoPassword have to stand before the password change, and the device list shrinks from
// three entries to one on the way.
TEST_F(Mgmt, EveryCallAnswersSuccessAndFailure) {
  std::string demo, alice;
  // Captured by reference on purpose: demo is still empty while the table is built and is filled
  // when the first row runs. A copy taken here would send an empty token in every later row.
  auto demoToken = [&] { return demo; };
  auto aliceToken = [&] { return alice; };
  // The inner lambda outlives this call, but its reference is bound to the caller's demo or alice
  // and not to the parameter, so it stays valid while the rows run.
  auto keep = [](std::string& into) {
    return [&into](const Reply& r) {
      into = r.data().value("token", "");
      EXPECT_EQ(into.size(), 64u);
    };
  };
  // Copies its arguments, since the parameters are gone by the time the returned check runs.
  auto isSignIn = [](std::string account, std::string realName) {
    return [=](const Reply& r) {
      EXPECT_EQ(r.data().value("account", ""), account);
      EXPECT_EQ(r.data().value("real_name", ""), realName);
      EXPECT_FALSE(r.data().value("token", "").empty());
    };
  };
  // Compares only the start of the URL, so a query such as a language or the value of a ticket may
  // follow.
  auto urlWith = [](std::string path) {
    return
        [=](const Reply& r) { EXPECT_TRUE(r.data().value("url", "").starts_with("https://198.18.2.2:8443" + path)); };
  };
  // Asks the lab endpoint at each use, so it gives the newest code for that address at the moment
  // a row runs.
  auto code = [](std::string to) { return LastCode(to); };

  std::vector<Row> rows{
      // account and password
      {"sign-in",
       "/api/velmo/login/",
       [] {
         return json{{"username", "demo"}, {"password", kDemoPassword}};
       },
       {},
       200,
       20000,
       keep(demo)},
      {"sign-in answer",
       "/api/velmo/login/",
       [] {
         // Spaces around the username are dropped: " demo " signs in as demo, and the answer
         // carries the plain name.
         return json{{"username", " demo "}, {"password", kDemoPassword}};
       },
       {},
       200,
       20000,
       isSignIn("demo", "演示用户")},
      {"second account",
       "/api/velmo/login/",
       [] {
         return json{{"username", "alice"}, {"password", kAlicePassword}};
       },
       {},
       200,
       20000,
       keep(alice)},
      {"wrong password",
       "/api/velmo/login/",
       [] {
         // A wrong password and an unknown account get the same 40002, so the code does not tell
         // which of the two it was. A missing field is a different matter and gives 40001.
         return json{{"username", "demo"}, {"password", "Velmo2025"}};
       },
       {},
       200,
       40002},
      {"unknown account",
       "/api/velmo/login/",
       [] {
         return json{{"username", "nobody"}, {"password", kDemoPassword}};
       },
       {},
       200,
       40002},
      {"no password",
       "/api/velmo/login/",
       [] {
         return json{{"username", "demo"}};
       },
       {},
       200,
       40001},
      {"body not JSON",
       "/api/velmo/login/",
       nullptr,
       {},
       200,
       0,
       [](const Reply&) {
         // A row can only send well-formed JSON, so this one sends null, ignores that answer's
         // code, and makes the real call here with text that is cut off in the middle.
         Reply r = Api("POST", "/api/velmo/login/", "{username", {});
         EXPECT_EQ(r.code(), 40001) << r.text;
       }},
      // e-mail and phone codes
      {"mail code, unknown address",
       "/api/velmo/mail_code/",
       [] {
         return json{{"mail", "nobody@corp.test"}};
       },
       {},
       200,
       40004},
      {"mail code",
       "/api/velmo/mail_code/",
       [] {
         return json{{"mail", "demo@corp.test"}};
       },
       {},
       200,
       20000,
       [&](const Reply&) { EXPECT_TRUE(sixDigits(code("demo@corp.test"))); }},
      {"mail sign-in, wrong code",
       "/api/velmo/mail_login/",
       [&] {
         // Picks a code that surely differs from the real one: if the real one happens to be
         // "000000" it sends "111111", otherwise "000000". One fixed value would be right about
         // once in a million runs.
         return json{{"mail", "demo@corp.test"}, {"code", code("demo@corp.test") == "000000" ? "111111" : "000000"}};
       },
       {},
       200,
       40003},
      {"mail sign-in",
       "/api/velmo/mail_login/",
       [&] {
         // The miss in the row before did not end the code; the same one still signs in.
         // ExpiredTokensAndCodes shows how many misses do end it.
         return json{{"mail", "demo@corp.test"}, {"code", code("demo@corp.test")}};
       },
       {},
       200,
       20000,
       isSignIn("demo", "演示用户")},
      {"mail code used twice",
       "/api/velmo/mail_login/",
       [&] {
         // LastCode still returns the code after it was used, so this sends the very code that has
         // just signed in, and the server has to refuse it.
         return json{{"mail", "demo@corp.test"}, {"code", code("demo@corp.test")}};
       },
       {},
       200,
       40003},
      {"phone code, unknown number",
       "/api/velmo/phone_code/",
       [] {
         return json{{"phone", "13900000000"}};
       },
       {},
       200,
       40004},
      {"phone code",
       "/api/velmo/phone_code/",
       [] {
         return json{{"phone", "13800000001"}};
       },
       {},
       200,
       20000},
      {"phone sign-in",
       "/api/velmo/phone_login/",
       [&] {
         return json{{"phone", "13800000001"}, {"code", code("13800000001")}};
       },
       {},
       200,
       20000,
       isSignIn("alice", "Alice Chen")},
      // the token
      {"gateway list without a token", "/api/velmo/device/", nullptr, {}, 401, 0},
      {"gateway list with a token never issued", "/api/velmo/device/", nullptr, [] { return std::string(64, 'a'); },
       401, 0},
      {"gateway list", "/api/velmo/device/", nullptr, demoToken, 200, 20000,
       [](const Reply& r) {
         // Fatal, because the lines below index entries 0 and 1 of a const JSON array, and reading
         // past its end is undefined behaviour.
         ASSERT_EQ(r.data().size(), 2u) << r.text;
         for (const auto& g : r.data())
           for (const auto& f : kGatewayFields) EXPECT_TRUE(g.contains(f)) << f;
         EXPECT_EQ(r.data()[0]["ip_port"], "198.18.2.2:443");
         EXPECT_EQ(r.data()[0]["ca_path"], "http://198.18.1.1:8000/client-rsa.p12");
         EXPECT_EQ(r.data()[0]["status"], 1);
         EXPECT_EQ(r.data()[1]["status"], 0);
       }},
      {"gateway list of the second account", "/api/velmo/device/", nullptr, aliceToken, 200, 20000,
       [](const Reply& r) { EXPECT_EQ(r.data().size(), 1u) << r.text; }},
      {"link approved", "/api/velmo/link_VPN/",
       [] {
         return json{{"dev_id", 1}, {"sn", "LAB-SN-1"}};
       },
       demoToken, 200, 20000},
      {"link, the id as text", "/api/velmo/link_VPN/",
       [] {
         // The id is accepted as the number 1 in the row above and as the text "2" here; clients
         // may send either form.
         return json{{"dev_id", "2"}, {"sn", "LAB-SN-1"}};
       },
       demoToken, 200, 20000},
      {"link without sn", "/api/velmo/link_VPN/",
       [] {
         return json{{"dev_id", 1}, {"sn", ""}};
       },
       demoToken, 200, 40005},
      {"link to an unknown gateway", "/api/velmo/link_VPN/",
       [] {
         return json{{"dev_id", 99}, {"sn", "LAB-SN-1"}};
       },
       demoToken, 200, 40005},
      {"link to a gateway not granted", "/api/velmo/link_VPN/",
       [] {
         // Gateway 2 exists, since demo linked to it above, but alice's list has only one entry.
         // She gets the same 40005 as for an id that does not exist.
         return json{{"dev_id", 2}, {"sn", "LAB-SN-1"}};
       },
       aliceToken, 200, 40005},
      // devices
      {"device list", "/api/velmo/phone_list/", nullptr, demoToken, 200, 20000,
       [](const Reply& r) {
         // Three entries: the main device without an id, then two that can be deleted by the ids
         // 11 and 12 in the rows below.
         ASSERT_EQ(r.data().size(), 3u) << r.text;
         EXPECT_FALSE(r.data()[0].contains("id")) << "the main device has no id";
         EXPECT_EQ(r.data()[1]["id"], 11);
         EXPECT_TRUE(r.data()[1].contains("phone_model") && r.data()[1].contains("android_version"));
       }},
      {"another account's device", "/api/velmo/delete_mounting/",
       [] {
         // Has to come before demo deletes device 11. Afterwards the id would be unknown to
         // everyone and 40004 would say nothing about whose device it is.
         return json{{"id", 11}};
       },
       aliceToken, 200, 40004},
      {"delete a device", "/api/velmo/delete_mounting/",
       [] {
         return json{{"id", 11}};
       },
       demoToken, 200, 20000},
      {"delete a device, the id as text", "/api/velmo/delete_mounting/",
       [] {
         return json{{"id", "12"}};
       },
       demoToken, 200, 20000},
      {"delete it again", "/api/velmo/delete_mounting/",
       [] {
         return json{{"id", 11}};
       },
       demoToken, 200, 40004},
      {"device list after the deletions", "/api/velmo/phone_list/", nullptr, demoToken, 200, 20000,
       [](const Reply& r) {
         // Three entries less the deleted 11 and 12 leave the main device, which is recognised by
         // having no id.
         ASSERT_EQ(r.data().size(), 1u) << r.text;
         EXPECT_FALSE(r.data()[0].contains("id"));
       }},
      {"device description", "/api/velmo/device_info/",
       [] {
         return json{{"sn", "LAB-SN-1"}, {"model", "lab-client"}, {"version", "Linux 12"}, {"user_ip", "198.18.1.2"}};
       },
       demoToken, 200, 20000,
       [](const Reply&) {
         // The call itself only confirms receipt, so what the server stored is read back through
         // the lab endpoint.
         Reply r = LabCall("GET", "/lab/device_info?account=demo");
         EXPECT_EQ(r.body["device_info"].value("sn", ""), "LAB-SN-1") << r.text;
       }},
      {"device description not an object", "/api/velmo/device_info/", [] { return json::array({1}); }, demoToken, 200,
       40001},
      {"authorisation code", "/api/velmo/set_auth_code/", nullptr, demoToken, 200, 20000,
       [](const Reply& r) { EXPECT_TRUE(sixDigits(r.data().value("code", ""))) << r.text; }},
      // pages
      {"privacy policy", "/api/velmo/privacy_policy/", nullptr, {}, 200, 20000, urlWith("/pages/privacy")},
      {"user agreement", "/api/velmo/user_agreement/", nullptr, {}, 200, 20000, urlWith("/pages/agreement")},
      {"feedback", "/api/velmo/feedback/", nullptr, demoToken, 200, 20000, urlWith("/pages/feedback?ticket=")},
      {"feedback without a token", "/api/velmo/feedback/", nullptr, {}, 401, 0},
      // passwords
      {"change password, wrong old one", "/api/velmo/set_password/",
       [] {
         // A refused change leaves the password as it was: the two rows after this one still give
         // kDemoPassword as the old password.
         return json{{"old_password", "Velmo2025"}, {"password", "Velmo2027"}};
       },
       demoToken, 200, 40002},
      {"change password, too short", "/api/velmo/set_password/",
       [] {
         return json{{"old_password", kDemoPassword}, {"password", "12345"}};
       },
       demoToken, 200, 40006},
      {"change password", "/api/velmo/set_password/",
       [] {
         // From here on demo's password is Velmo2027. The next two rows prove both halves of the
         // change: the old password no longer signs in and the new one does.
         return json{{"old_password", kDemoPassword}, {"password", "Velmo2027"}};
       },
       demoToken, 200, 20000},
      {"old password refused",
       "/api/velmo/login/",
       [] {
         return json{{"username", "demo"}, {"password", kDemoPassword}};
       },
       {},
       200,
       40002},
      {"new password",
       "/api/velmo/login/",
       [] {
         return json{{"username", "demo"}, {"password", "Velmo2027"}};
       },
       {},
       200,
       20000},
      {"reset code, unknown account",
       "/api/velmo/reset_password_check/",
       [] {
         return json{{"account", "nobody"}};
       },
       {},
       200,
       40004},
      {"reset code",
       "/api/velmo/reset_password_check/",
       [] {
         return json{{"account", "demo"}};
       },
       {},
       200,
       20000},
      {"reset, wrong code",
       "/api/velmo/reset_password/",
       [&] {
         // The reset was asked for by account name, but the code is looked up under demo's mail
         // address, because that is where the server sends it.
         return json{{"account", "demo"},
                     {"code", code("demo@corp.test") == "000000" ? "111111" : "000000"},
                     {"password", "Velmo2028"}};
       },
       {},
       200,
       40003},
      {"reset, 21 characters",
       "/api/velmo/reset_password/",
       [&] {
         // The code is right and only the password is too long. The refusal must not use up the
         // code, as the next row succeeds with the same one.
         return json{{"account", "demo"}, {"code", code("demo@corp.test")}, {"password", std::string(21, 'x')}};
       },
       {},
       200,
       40006},
      {"reset",
       "/api/velmo/reset_password/",
       [&] {
         // A password may hold characters outside ASCII. This one has 11 characters and 15 bytes
         // in UTF-8, and the row after it shows that it comes back intact at sign-in.
         return json{{"account", "demo"}, {"code", code("demo@corp.test")}, {"password", "密码Velmo2028"}};
       },
       {},
       200,
       20000},
      {"reset password signs in",
       "/api/velmo/login/",
       [] {
         return json{{"username", "demo"}, {"password", "密码Velmo2028"}};
       },
       {},
       200,
       20000},
      // anything else
      {"unknown call", "/api/velmo/nothing/", nullptr, demoToken, 404, 0},
  };
  runRows(rows);

  // The pages behind the URLs, in both languages.
  struct Page {
    std::string target, want;
  } pages[] = {{"/pages/privacy?language=zh-CN", "隐私政策"},
               {"/pages/privacy?language=en-US", "Privacy Policy"},
               {"/pages/agreement?language=zh-CN", "用户许可协议"},
               {"/pages/agreement?language=en-US", "User Agreement"}};
  for (const auto& p : pages) {
    SCOPED_TRACE(p.target);
    Reply r = Api("GET", p.target, "", {});
    EXPECT_EQ(r.http, 200);
    EXPECT_NE(r.text.find(p.want), std::string::npos);
    // The pages are shown in a frame of the window, which is served from a local port that
    // changes, hence the wildcard. The search allows for other directives around this one.
    EXPECT_NE(r.header("Content-Security-Policy").find("frame-ancestors 'self' http://127.0.0.1:*"), std::string::npos);
  }
}

// Both calls fail in the same way, so the messages differ by language alone. The first names no
// language and has to be answered in Chinese.
TEST_F(Mgmt, MessagesFollowAcceptLanguage) {
  Reply zh = Call("/api/velmo/login/", {{"username", "demo"}, {"password", "x"}});
  Reply en = Call("/api/velmo/login/", {{"username", "demo"}, {"password", "x"}}, "", {{"Accept-Language", "en-US"}});
  EXPECT_EQ(zh.body.value("msg", ""), "账号或密码错误");
  EXPECT_EQ(en.body.value("msg", ""), "Wrong account or password");
}

TEST_F(Mgmt, FeedbackFormStoresWhatIsPosted) {
  std::string token = SignIn("demo", kDemoPassword);
  Reply f = Call("/api/velmo/feedback/", nullptr, token);
  std::string url = f.data().value("url", "");
  // Api puts the scheme, host and port in front by itself, so they are cut off the URL here.
  std::string target = url.substr(std::string("https://198.18.2.2:8443").size());
  // 7 is the length of "ticket=". The rest of the string is taken as the ticket, so it has to be
  // the last parameter of the URL.
  std::string ticket = target.substr(target.find("ticket=") + 7);
  Reply form = Api("GET", target, "", {});
  ASSERT_EQ(form.http, 200);
  EXPECT_NE(form.text.find("<form method=\"post\" action=\"/pages/feedback\">"), std::string::npos);

  // The good post comes first and the same ticket is used again after it: the next two answer 400
  // for their own fault and not 404, so a post does not end the ticket. Only the last, with a
  // ticket never issued, gets 404.
  struct Post {
    std::string name, body;
    int http;
  } posts[] = {
      {"stored", "ticket=" + ticket + "&type=2&content=%3Cb%3Emore%3C%2Fb%3E+please&contact=demo%40corp.test", 200},
      {"no content", "ticket=" + ticket + "&type=2&content=", 400},
      {"unknown type", "ticket=" + ticket + "&type=9&content=x", 400},
      {"unknown ticket", "ticket=" + std::string(32, '0') + "&type=1&content=x", 404},
  };
  for (const auto& p : posts) {
    SCOPED_TRACE(p.name);
    Reply r = Api("POST", "/pages/feedback", p.body, {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(r.http, p.http) << r.text;
  }
  Reply stored = LabCall("GET", "/lab/feedback");
  // Exactly one entry: none of the three refused posts may leave a trace.
  ASSERT_EQ(stored.body["feedback"].size(), 1u) << stored.text;
  EXPECT_EQ(stored.body["feedback"][0]["account"], "demo");
  // The form encoding is undone (%3C becomes "<" and + becomes a space), but the markup is stored
  // as it was typed, not escaped. The type arrives as text and is kept as a number.
  EXPECT_EQ(stored.body["feedback"][0]["content"], "<b>more</b> please");
  EXPECT_EQ(stored.body["feedback"][0]["type"], 2);
}

TEST_F(Mgmt, ExpiredTokensAndCodes) {
  // With a lifetime of 0, tokens and codes are still issued but are already expired when used. The
  // setting has to be made before the sign-in whose token is to be expired.
  ASSERT_EQ(LabCall("POST", "/lab/settings", {{"token_lifetime", 0}, {"code_lifetime", 0}}).http, 200);
  std::string expired = SignIn("demo", kDemoPassword);
  ASSERT_FALSE(expired.empty());
  for (const char* path : {"/api/velmo/device/", "/api/velmo/phone_list/", "/api/velmo/link_VPN/"}) {
    SCOPED_TRACE(path);
    // One body serves all three paths; the expiry is reported before its content matters.
    Reply r = Call(path, {{"dev_id", 1}, {"sn", "x"}}, expired);
    EXPECT_EQ(r.http, 200);
    // An expired token is answered with HTTP 200 and code 40101, while a missing or never issued
    // one gets HTTP 401. A client has to handle both.
    EXPECT_EQ(r.code(), 40101) << r.text;
  }
  ASSERT_EQ(Call("/api/velmo/mail_code/", {{"mail", "demo@corp.test"}}).code(), 20000);
  Reply late = Call("/api/velmo/mail_login/", {{"mail", "demo@corp.test"}, {"code", LastCode("demo@corp.test")}});
  // An expired code gets the same 40003 as a wrong one.
  EXPECT_EQ(late.code(), 40003) << late.text;

  // Guessing ends the code: after five misses even the right one fails.
  ASSERT_EQ(LabCall("POST", "/lab/settings", {{"code_lifetime", 300}}).http, 200);
  // With the longer lifetime a new code is needed, and the refusals below can then come only from
  // wrong guesses and not from expiry.
  ASSERT_EQ(Call("/api/velmo/mail_code/", {{"mail", "demo@corp.test"}}).code(), 20000);
  std::string right = LastCode("demo@corp.test");
  std::string wrong = right == "000000" ? "111111" : "000000";
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Call("/api/velmo/mail_login/", {{"mail", "demo@corp.test"}, {"code", wrong}}).code(), 40003);
  // The sixth attempt carries the right code. It would sign in after one miss, as the table in the
  // first test shows, but not after five.
  EXPECT_EQ(Call("/api/velmo/mail_login/", {{"mail", "demo@corp.test"}, {"code", right}}).code(), 40003);
}

TEST_F(Mgmt, CertificateIsCheckedAgainstTheLabCa) {
  // The control: the same call with the lab CA works, so the failure below is due to the
  // certificate and not to a server that is down.
  Reply trusted = Api("POST", "/api/velmo/privacy_policy/", "", {});
  EXPECT_EQ(trusted.http, 200) << trusted.error;
  ApiOptions other;
  other.caFile = Lab::Current().PkiFile("other-ca.pem");
  Reply foreign = Api("POST", "/api/velmo/privacy_policy/", "", {}, other);
  EXPECT_EQ(foreign.http, 0) << "a server the foreign CA did not sign must fail the handshake";
}

// Bytes as written, over TLS to the API; the answer's head and announced
// body, or what came before the read limit (shorter than the server's own
// 5 s wait for a body that never comes).
std::string rawApi(const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8443);
  ::inet_pton(AF_INET, support::kGatewayAddress, &a.sin_addr);
  timeval limit{4, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string in;
  // Without a connection the result is empty, which fails the caller's check for a status line.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return in;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
    char buf[4096];
    // The loop stops by itself once the announced body is complete. Otherwise a connection kept
    // open by the server would hold it until the read limit. With the head ending at offset 100
    // and a length of 50, it stops at 100 + 4 + 50 = 154 bytes.
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) {
      in.append(buf, static_cast<size_t>(n));
      const size_t end = in.find("\r\n\r\n");
      // 16 in the test below is the length of this header name with its colon and space;
      // std::stoul then stops at the line end. The header has to lie before the blank line, so the
      // same words in a body do not count.
      const size_t cl = in.find("Content-Length: ");
      if (end != std::string::npos && cl != std::string::npos && cl < end &&
          in.size() >= end + 4 + std::stoul(in.substr(cl + 16)))
        break;
    }
  }
  // SSL_set_fd does not hand over the socket, so SSL_free leaves it open and it has to be closed
  // separately.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return in;
}

// RFC 9112: a POST with neither Content-Length nor Transfer-Encoding has an
// empty body; it is answered at once, not after waiting for a body.
TEST_F(Mgmt, BodilessPostWithoutContentLengthHasAnEmptyBody) {
  // The blank line that ends the head is left off, because the loop inserts its extra header
  // first.
  const std::string head = "POST /api/velmo/privacy_policy/ HTTP/1.1\r\nHost: 198.18.2.2:8443\r\n";
  for (const std::string& extra : {std::string(), std::string("Content-Length: 0\r\n")}) {
    SCOPED_TRACE(extra);
    const std::string answer = rawApi(head + extra + "\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find("\"code\""), std::string::npos) << answer;
  }
}

TEST_F(Mgmt, CorsNamesOnlyLocalOrigins) {
  struct Case {
    std::string origin;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:30501", true},
      {"http://localhost:41873", true},
      {"http://127.0.0.1", true},
      {"https://127.0.0.1:30501", false},
      {"http://198.51.100.7:30501", false},
      {"http://localhost.corp.test:30501", false},
      {"http://127.0.0.1:30501.corp.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    Reply pre = Api("OPTIONS", "/api/velmo/login/", "",
                    {{"Origin", c.origin},
                     {"Access-Control-Request-Method", "POST"},
                     {"Access-Control-Request-Headers", "content-type,velmo-authorization,x-velmo-sn"}});
    // The call itself is tested next to the preflight, because a browser sends some cross-origin
    // requests without asking first.
    Reply post = Api("POST", "/api/velmo/privacy_policy/", "", {{"Origin", c.origin}});
    if (c.allowed) {
      EXPECT_EQ(pre.http, 204);
      EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), c.origin);
      // The search is case-sensitive, so the server has to list the names in this spelling
      // although the preflight asks for them in lower case.
      std::string allow = pre.header("Access-Control-Allow-Headers");
      for (const char* h : {"Content-Type", "VELMO-Authorization", "X-VELMO-Version", "X-VELMO-UserIP", "X-VELMO-SN",
                            "Accept-Language"})
        EXPECT_NE(allow.find(h), std::string::npos) << h;
      EXPECT_NE(pre.header("Access-Control-Allow-Methods").find("POST"), std::string::npos);
      EXPECT_EQ(post.http, 200);
      EXPECT_EQ(post.header("Access-Control-Allow-Origin"), c.origin);
    } else {
      EXPECT_EQ(pre.http, 403);
      // The server itself has to refuse. Leaving out the CORS header would only hide the answer
      // from the page, after the call had already been carried out.
      EXPECT_EQ(post.http, 403) << "a foreign page may not drive an account";
      EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "");
      EXPECT_EQ(post.header("Access-Control-Allow-Origin"), "");
    }
  }
  // Tools without a page (no Origin) are served, with no CORS grant.
  Reply plain = Api("POST", "/api/velmo/privacy_policy/", "", {});
  EXPECT_EQ(plain.http, 200);
  EXPECT_EQ(plain.header("Access-Control-Allow-Origin"), "");
}

TEST_F(Mgmt, RequestsAreRecordedWithHeadersAndMaskedPasswords) {
  std::string token = SignIn("demo", kDemoPassword);
  ASSERT_FALSE(token.empty());
  // The number of the newest record. Asking for records after it leaves out the sign-in above, so
  // exactly one is expected below.
  long since = LabCall("GET", "/lab/requests").body.value("last", 0L);
  Headers window{{"Origin", "http://127.0.0.1:30501"},
                 {"X-VELMO-Version", "macOS 13.4"},
                 {"X-VELMO-UserIP", "198.18.1.2"},
                 {"X-VELMO-SN", "LAB-SN-1"},
                 {"Accept-Language", "en-US"}};
  Call("/api/velmo/set_password/", {{"old_password", kDemoPassword}, {"password", "Velmo2027"}}, token, window);
  Reply rec = LabCall("GET", "/lab/requests?since=" + std::to_string(since));
  ASSERT_EQ(rec.body["requests"].size(), 1u) << rec.text;
  const json& e = rec.body["requests"][0];
  EXPECT_EQ(e["path"], "/api/velmo/set_password/");
  // Header names are recorded in lower case, whatever the client's spelling. The token travels as
  // "Bearer " and the token itself.
  EXPECT_EQ(e["headers"]["velmo-authorization"], "Bearer " + token);
  EXPECT_EQ(e["headers"]["x-velmo-version"], "macOS 13.4");
  EXPECT_EQ(e["headers"]["x-velmo-userip"], "198.18.1.2");
  EXPECT_EQ(e["headers"]["x-velmo-sn"], "LAB-SN-1");
  EXPECT_EQ(e["headers"]["accept-language"], "en-US");
  // The mask has a fixed width of 8 while both passwords have 9 characters, so it does not give
  // away their length.
  EXPECT_EQ(e["body"]["old_password"], "********");
  EXPECT_EQ(e["body"]["password"], "********");
  EXPECT_EQ(e["status"], 200);
  EXPECT_EQ(e["answer"]["code"], 20000);
  // Searches the whole record as text, which also catches a password that turns up outside the two
  // masked fields. The log file is searched too, and it covers the sign-in as well.
  EXPECT_EQ(rec.text.find(kDemoPassword), std::string::npos);
  EXPECT_EQ(rec.text.find("Velmo2027"), std::string::npos);
  EXPECT_EQ(support::ReadFile(Lab::Current().StateDir() / "mgmt.log").find(kDemoPassword), std::string::npos);

  // Bytes that are not text, and pages sent compressed, still leave a readable record.
  since = rec.body.value("last", 0L);
  // These bytes are not valid UTF-8, which JSON text has to be, so the record cannot simply hold
  // the body as it came.
  EXPECT_EQ(Api("POST", "/api/velmo/login/", "\xff\xfe{", {}).code(), 40001);
  EXPECT_EQ(Api("GET", "/pages/privacy", "", {{"Accept-Encoding", "gzip"}}).http, 200);
  Reply odd = LabCall("GET", "/lab/requests?since=" + std::to_string(since));
  ASSERT_EQ(odd.http, 200) << odd.text;
  ASSERT_EQ(odd.body["requests"].size(), 2u) << odd.text;
  // Records are listed oldest first, so entry 1 is the page. Its compressed answer is recorded as
  // a short note in text form instead of the raw bytes.
  EXPECT_TRUE(odd.body["requests"][1]["answer"].get<std::string>().starts_with("(gzip, ")) << odd.text;
}

TEST_F(Mgmt, WechatRoundTrip) {
  const std::string redirect = "http://127.0.0.1:30501/";
  // third_login → the QR page → "scan" → redirect?code= → wxx_login.
  auto scan = [&](const std::string& openid) -> std::string {
    if (!openid.empty()) {
      EXPECT_EQ(LabCall("POST", "/lab/wechat", {{"openid", openid}}).http, 200);
    }
    Reply link = Call("/api/velmo/third_login/", {{"redirect", redirect},
                                                  {"system", "lab-client"},
                                                  {"app_version", "1.0.0"},
                                                  {"sys_version", "macOS 13.4"},
                                                  {"lbcalstamp", "1797000000"},
                                                  {"localip4", "198.18.1.2"},
                                                  {"thirdapp", "wxweblogin"},
                                                  {"thirdapp_version", "1.0"},
                                                  {"third_mark", ""}});
    EXPECT_EQ(link.code(), 20000) << link.text;
    std::string url = link.data().value("url", "");
    std::string target = url.substr(std::string("https://198.18.2.2:8443").size());
    Reply page = Api("GET", target, "", {});
    EXPECT_EQ(page.http, 200);
    EXPECT_NE(page.text.find("<svg"), std::string::npos) << "a QR picture";
    EXPECT_NE(page.text.find(">scan</button>"), std::string::npos);
    // The page sits in a frame, so its script has to move the top window; otherwise the redirect
    // would load inside the frame.
    EXPECT_NE(page.text.find("window.top.location.href=a.url"), std::string::npos);
    std::string ticket = target.substr(target.find("ticket=") + 7);
    // Stands in for pressing the page's scan button: no browser runs here, so the request is made
    // directly and the script is only checked as text.
    Reply s = Api("POST", "/wechat/scan", json{{"ticket", ticket}}.dump(), {});
    EXPECT_EQ(s.http, 200) << s.text;
    std::string back = s.body.value("url", "");
    EXPECT_TRUE(back.starts_with(redirect + "?code=")) << back;
    // 6 is the length of "?code=", and the code is the rest of the URL.
    return back.substr(back.find("?code=") + 6);
  };

  std::string bound = scan("");
  Reply in = Call("/api/velmo/wxx_login/", {{"code", bound}});
  EXPECT_EQ(in.code(), 20000) << in.text;
  EXPECT_EQ(in.data().value("account", ""), "demo");
  EXPECT_EQ(in.data().value("real_name", ""), "演示用户");
  EXPECT_EQ(Call("/api/velmo/device/", nullptr, in.data().value("token", "")).code(), 20000);
  EXPECT_EQ(Call("/api/velmo/wxx_login/", {{"code", bound}}).code(), 40003) << "a code signs in once";

  std::string fresh = scan("wx-lab-newcomer");
  Reply unbound = Call("/api/velmo/wxx_login/", {{"code", fresh}});
  // 20002 means the scan was good but no account belongs to this WeChat user. The answer carries
  // the openid instead of a sign-in, and the client sends it back when binding.
  EXPECT_EQ(unbound.code(), 20002) << unbound.text;
  std::string openid = unbound.data().value("openid", "");
  EXPECT_EQ(openid, "wx-lab-newcomer");

  // The binding code goes to alice's phone number, the one she signs in with in the first test.
  auto bindCode = [] { return LastCode("13800000001"); };
  std::vector<Row> rows{
      {"binding code, unknown account",
       "/api/velmo/binding_check/",
       [] {
         return json{{"account", "nobody"}};
       },
       {},
       200,
       40004},
      {"binding code",
       "/api/velmo/binding_check/",
       [] {
         return json{{"account", "alice"}};
       },
       {},
       200,
       20000},
      {"binding, wrong code",
       "/api/velmo/wx_binding/",
       [&] {
         // Here a wrong code gives 20001, not the 40003 of the sign-in calls.
         return json{{"openid", openid}, {"account", "alice"}, {"code", bindCode() == "000000" ? "1" : "000000"}};
       },
       {},
       200,
       20001},
      {"binding, unknown account",
       "/api/velmo/wx_binding/",
       [&] {
         return json{{"openid", openid}, {"account", "nobody"}, {"code", bindCode()}};
       },
       {},
       200,
       40004},
      {"binding to an account bound elsewhere",
       "/api/velmo/wx_binding/",
       [&] {
         // demo already has a WeChat user, the one that signed in first above. The refusal must
         // leave alice's code usable, as the next row needs it.
         return json{{"openid", openid}, {"account", "demo"}, {"code", "123456"}};
       },
       {},
       200,
       20001},
      {"binding",
       "/api/velmo/wx_binding/",
       [&] {
         return json{{"openid", openid}, {"account", "alice"}, {"code", bindCode()}};
       },
       {},
       200,
       20000},
      {"a WeChat user bound to another account",
       "/api/velmo/wx_binding/",
       [] {
         // This WeChat user belongs to demo, and by now alice has one of her own too, so neither
         // side is free.
         return json{{"openid", "wx-lab-demo"}, {"account", "alice"}, {"code", "123456"}};
       },
       {},
       200,
       20001},
  };
  runRows(rows);
  // The same WeChat user as before the binding, with a new code from a new scan: what gave 20002
  // then now signs in as alice.
  Reply now = Call("/api/velmo/wxx_login/", {{"code", scan("wx-lab-newcomer")}});
  EXPECT_EQ(now.code(), 20000) << now.text;
  EXPECT_EQ(now.data().value("account", ""), "alice");

  // The page sends the window only to the client's own local pages.
  for (const char* bad :
       {"http://198.51.100.7/", "https://127.0.0.1:30501/", "http://127.0.0.1:30501/?x=<y>", "javascript:alert(1)//"}) {
    // Each address breaks the rule in its own way: a foreign host, https in place of http, angle
    // brackets in the query, and a scheme that runs script.
    SCOPED_TRACE(bad);
    EXPECT_EQ(Call("/api/velmo/third_login/", {{"redirect", bad}}).code(), 40001);
  }
  EXPECT_EQ(Call("/api/velmo/wxx_login/", {{"code", std::string(32, 'f')}}).code(), 40003);
}

TEST_F(Mgmt, FaultModesDoWhatTheySay) {
  std::string token = SignIn("demo", kDemoPassword);
  // The HTTP status and the code in the body are set independently: code201 is HTTP 200 with code
  // 201, while http201 is HTTP 201 with the normal 20000.
  struct Case {
    std::string mode;
    int http;
    int code;
  } cases[] = {
      {"code201", 200, 201}, {"http201", 201, 20000},   {"http403", 403, 403},
      {"http401", 401, 401}, {"code40101", 200, 40101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // With neither path nor count the fault hits the next API call and is then spent, which the
    // second call below confirms.
    ASSERT_EQ(LabCall("POST", "/lab/fault", {{"mode", c.mode}}).http, 200);
    Reply faulty = Call("/api/velmo/device/", nullptr, token, {{"Origin", "http://127.0.0.1:30501"}});
    EXPECT_EQ(faulty.http, c.http) << faulty.text;
    EXPECT_EQ(faulty.code(), c.code) << faulty.text;
    // Without this header a browser would keep the status from the page, and the window could not
    // tell a fault from a lost connection.
    EXPECT_EQ(faulty.header("Access-Control-Allow-Origin"), "http://127.0.0.1:30501") << "the page sees the status";
    Reply next = Call("/api/velmo/device/", nullptr, token);
    EXPECT_EQ(next.http, 200);
    EXPECT_EQ(next.code(), 20000) << "a fault lasts one call";
  }

  // Limited to one path, and for several calls.
  ASSERT_EQ(LabCall("POST", "/lab/fault", {{"mode", "http403"}, {"path", "/api/velmo/phone_list/"}, {"count", 2}}).http,
            200);
  // A call to another path is served normally and does not use up the count: phone_list still
  // fails twice after it and works the third time.
  EXPECT_EQ(Call("/api/velmo/device/", nullptr, token).http, 200);
  EXPECT_EQ(Call("/api/velmo/phone_list/", nullptr, token).http, 403);
  EXPECT_EQ(Call("/api/velmo/phone_list/", nullptr, token).http, 403);
  EXPECT_EQ(Call("/api/velmo/phone_list/", nullptr, token).http, 200);
  EXPECT_EQ(LabCall("POST", "/lab/fault", {{"mode", "sometimes"}}).http, 400);

  // A delay outlasts a client's read time-out, and a patient client gets the answer after it.
  ASSERT_EQ(LabCall("POST", "/lab/fault", {{"mode", "delay"}, {"seconds", 2}, {"count", 2}}).http, 200);
  ApiOptions impatient;
  impatient.readTimeout = std::chrono::milliseconds(300);
  Reply cut = Api("POST", "/api/velmo/privacy_policy/", "", {}, impatient);
  EXPECT_EQ(cut.http, 0) << "timed out: " << cut.text;
  auto start = std::chrono::steady_clock::now();
  Reply slow = Api("POST", "/api/velmo/privacy_policy/", "", {});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(slow.code(), 20000);

  // Read only after the slow answer. The abandoned call started its own two seconds earlier, so by
  // now it has run its course in the server as well.
  Reply rec = LabCall("GET", "/lab/requests");
  int faulted = 0;
  for (const auto& e : rec.body["requests"]) faulted += e.contains("fault");
  // Five from the table, two refused phone_list calls and two delayed ones. The abandoned call
  // counts although its client never saw an answer.
  EXPECT_EQ(faulted, 5 + 2 + 2);
}

// A framed page can be made slow by name; a fault for any call leaves the
// pages alone, and a page takes no other mode.
TEST_F(Mgmt, FramedPagesTakeADelayByName) {
  ASSERT_EQ(LabCall("POST", "/lab/fault", {{"mode", "delay"}, {"seconds", 2}, {"count", 0}}).http, 200);
  EXPECT_EQ(Api("GET", "/pages/agreement", "", {}).http, 200) << "no path: the /api/velmo/ calls only";
  // Clears the fault, so that the steps below start with none pending.
  ASSERT_EQ(LabCall("DELETE", "/lab/fault").http, 200);

  ASSERT_EQ(LabCall("POST", "/lab/fault", {{"mode", "delay"}, {"seconds", 2}, {"path", "/pages/privacy"}}).http, 200);
  ApiOptions impatient;
  impatient.readTimeout = std::chrono::milliseconds(300);
  // This load uses up the fault even though the client gives up, which is why the next one comes
  // back at once.
  EXPECT_EQ(Api("GET", "/pages/privacy", "", {}, impatient).http, 0) << "held past the read time-out";
  auto start = std::chrono::steady_clock::now();
  Reply later = Api("GET", "/pages/privacy", "", {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "the fault was for one load";
  EXPECT_EQ(later.http, 200);

  ASSERT_EQ(LabCall("POST", "/lab/fault", {{"mode", "delay"}, {"seconds", 1}, {"path", "/wechat/qr"}}).http, 200);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Api("GET", "/wechat/qr?ticket=none", "", {}).http, 404) << "the page's own answer, late";
  // Together with the 404 this shows that a delay only holds the answer back and does not replace
  // it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  // Refused in turn: a page with a mode other than delay, a page that is not among those that can
  // be slowed, and a path of the lab endpoint itself.
  for (const json& bad :
       {json{{"mode", "http403"}, {"path", "/pages/feedback"}}, json{{"mode", "delay"}, {"path", "/pages/other"}},
        json{{"mode", "delay"}, {"path", "/lab/fault"}}})
    EXPECT_EQ(LabCall("POST", "/lab/fault", bad).http, 400) << bad.dump();
}

// The gateway takes a fresh token of this server as the account's password
// and refuses an expired one, one never issued and one of another account.
TEST_F(Mgmt, GatewayAcceptsItsTokens) {
  auto scenario = support::ReadFile(std::string(VELMO_SOURCE_DIR) + "/lab/scenarios/mgmt.json");
  auto gw = support::Gateway::Start(Lab::Current(), scenario);
  ASSERT_TRUE(gw) << gw.error().text();

  std::string fresh = SignIn("demo", kDemoPassword);
  std::string other = SignIn("alice", kAlicePassword);
  // Has to stand between the sign-ins. The lifetime is fixed when a token is issued, so fresh and
  // other stay valid and only the token fetched next is expired.
  ASSERT_EQ(LabCall("POST", "/lab/settings", {{"token_lifetime", 0}}).http, 200);
  std::string expired = SignIn("demo", kDemoPassword);
  // An empty token would be refused as well, and the cases would then test the wrong thing.
  ASSERT_FALSE(fresh.empty() || other.empty() || expired.empty());

  // verdict is the gateway's own note on why it decided as it did, so a refusal for the wrong
  // reason also fails. The account's real password counts as unknown here, since the gateway looks
  // it up as a token.
  struct Case {
    std::string name, password;
    bool ok;
    std::string verdict;
  } cases[] = {
      {"fresh token", fresh, true, "ok"},
      {"expired token", expired, false, "expired"},
      {"token never issued", std::string(64, 'e'), false, "unknown"},
      {"token of another account", other, false, "other account"},
      {"the account's password", kDemoPassword, false, "unknown"},
  };
  auto& cfg = base::Cfg;
  cfg.InsecureSkipVerify = false;
  cfg.AgentName = "vpn-desktop";
  cfg.AgentVersion = "1.0.0";
  vpnc::SetLocalInterface({"eth0", support::kClientAddress, "02:00:5e:00:53:02", support::kRouterAddress});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& p = auth::Prof;
    // The login code works on globals, so each round starts from a blank profile and sets every
    // field it needs.
    p = auth::Profile{};
    p.Scheme = "https://";
    p.P12 = Lab::Current().PkiUrl("client-rsa.p12");
    p.HostWithPort = support::kGatewayHostPort;
    p.AuthPath = "/auth";
    p.Username = "demo";
    p.Password = c.password;
    p.ComputerName = "lab-client";
    p.DeviceType = "linux 12";
    p.PlatformVersion = "12";
    p.UniqueId = "4c4142434c49454e5430303030303031";
    auth::WebVpnCookie.clear();
    // The first case signs in and leaves a session token behind. Without clearing it, the next
    // case would find that token and look signed in although it was refused.
    session::Sess.SessionToken.clear();
    auto st = auth::InitAuth();
    // Connecting has to work in every case; only the password step below may differ.
    ASSERT_TRUE(st) << st.error().text();
    st = auth::PasswordAuth();
    EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().text());
    EXPECT_EQ(!session::Sess.SessionToken.empty(), c.ok);
    auth::CloseConn();
    auto ex = gw->get()->Exchanges();
    ASSERT_FALSE(ex.empty());
    // The last exchange recorded belongs to the login just made.
    EXPECT_EQ(ex.back().note.value("password_check", ""), c.verdict);
    EXPECT_EQ(ex.back().note.value("outcome", ""), c.ok ? "complete" : "login-failed");
  }
}

TEST_F(Mgmt, NetnsStatusShowsTheServer) {
  std::string out;
  // env passes this lab's instance name to the script, so it reports on the lab this test runs in.
  auto rc = support::RunProgram(
      {"env", "VELMO_LAB=" + Lab::Current().Instance(), std::string(VELMO_SOURCE_DIR) + "/lab/netns", "status"}, &out);
  // Tells whether the script could be run at all and has to hold before rc is dereferenced; the
  // exit status is checked after it.
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0) << out;
  EXPECT_NE(out.find("mgmt: running"), std::string::npos) << out;
  EXPECT_NE(out.find("https://198.18.2.2:8443"), std::string::npos) << out;
}

}  // namespace
}  // namespace velmo::mgmttest

// The path is built by joining two string literals at compile time, so VELMO_BINARY_DIR has to be
// defined as a quoted string.
int main(int argc, char** argv) {
  // This tree's server, unless the caller names another.
  ::setenv("VELMO_MGMT_BIN", VELMO_BINARY_DIR "/velmo-mgmt", 0);
  return velmo::support::LabMain(argc, argv);
}
