// The login exchange against a real TLS gateway double: request bytes,
// every failure row, the token sources, and what real gateways send.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "auth/login.h"
#include "proto/dtd.h"
#include "support/login_wire.h"
#include "unit/auth/login_fixture.h"

namespace velmo::testing {
namespace {

// Hand-written wire forms: the documents exactly as the gateway must see them.
constexpr support::DeviceId kDevice{"host-1", "linux 12", "12", kUniqueId};
const std::string kInitDoc = support::InitDoc(kDevice);
// The credentials stand here in escaped form: a&b<c"d'e> is written
// a&amp;b&lt;c&quot;d&apos;e&gt;. The group values come from kInitAnswer, and the hardware address
// is the one the fixture gives to SetLocalInterface.
const std::string kAuthReplyDoc = support::AuthReplyDoc(
    {kDevice, "TG-Staff", "staff", "02:00:5e:00:53:01", "a&amp;b&lt;c&quot;d&apos;e&gt;", "p&amp;&lt;&quot;&apos;x"});

std::string post(std::string_view target, std::string_view host, std::string_view doc) {
  return support::PostRequest(target, host, "Linux_amd64", doc);
}

// Builds a gateway question around the given inner XML, without an opaque element. The inner text
// is a format argument, so braces in it would not be interpreted.
std::string authRequest(std::string_view inner) {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<config-auth client="vpn" type="auth-request" aggregate-auth-version="2">
<auth id="main">{}</auth>
</config-auth>)",
                     inner);
}

TEST_F(LoginTest, RequestsOnTheWireAreByteExact) {
  // Raw values with all five characters that XML escapes; they must match the escaped pair in
  // kAuthReplyDoc.
  auth::Prof.Username = "a&b<c\"d'e>";
  auth::Prof.Password = "p&<\"'x";
  // Answers are used in order, the first for "init" and the second for the auth-reply, and are
  // queued before the login starts.
  gw->Answer(XmlAnswer(kInitAnswer));
  gw->Answer(XmlAnswer(completeAnswer("tok-1")));
  ASSERT_TRUE(auth::InitAuth()) << "init";
  ASSERT_TRUE(auth::PasswordAuth());
  auto reqs = gw->Requests();
  // An assertion rather than an expectation, because the lines below index into the vector.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], post("/", gw->hostWithPort(), kInitDoc));
  EXPECT_EQ(reqs[1], post("/auth", gw->hostWithPort(), kAuthReplyDoc));
  EXPECT_EQ(session::Sess.SessionToken, "tok-1");

  // The escaped credentials read back unchanged.
  proto::DTD back;
  ASSERT_TRUE(proto::ParseDTD(kAuthReplyDoc, back));
  EXPECT_EQ(back.Auth.Username, auth::Prof.Username);
  EXPECT_EQ(back.Auth.Password, auth::Prof.Password);
}

// One scripted login and its expected end. wantErr is compared as a prefix, closed is the expected
// connClosed() afterwards, and requests counts what reached the gateway, so 0 means the login
// failed before sending anything. The last three fields have defaults and are given in the rows
// that need them.
struct FailureRow {
  const char* name;
  std::vector<std::string> answers;
  bool withPassword;    // PasswordAuth after a successful InitAuth
  std::string wantErr;  // empty: success
  bool closed;
  size_t requests;
  std::string group = {};
  std::string p12Path = "/client.p12";
  bool deadPort = false;
};

TEST_F(LoginTest, FailureTable) {
  // The form has no action attribute, so the reply has to fall back to the path "/" although the
  // profile's AuthPath starts as /auth.
  const std::string noAction = authRequest(R"(<form method="post"><input type="password" name="password"/></form>)");
  const std::string groups = fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<config-auth client="vpn" type="auth-request"><auth id="main"><form action="/auth">
<select name="group_list" label="GROUP:"><option>A</option><option>B</option></select>
</form></auth></config-auth>)");
  // Another question instead of a result: PasswordAuth answers it once more, and the message of
  // the following answer becomes the error. That makes three requests with "init".
  const std::string noMessageAsk = authRequest(R"(<message>Enter the code</message><form action="/auth"/>)");
  const std::string wrongPw = authRequest(R"(<message>Login failed.</message><form action="/auth"/>)");

  // In the row about formats, param1 "X" fills the first %s and nothing else: "50% %d %n %s %s"
  // becomes "50% %d %n X %s". The second %s stays because that error has no param2, and %d and %n
  // are plain text. HTTP status errors are expected to close the connection, while errors stated
  // inside an XML answer leave it open.
  std::vector<FailureRow> rows = {
      {"form without action posts to /", {XmlAnswer(noAction), XmlAnswer(completeAnswer("t"))}, true, "", false, 2},
      {"no form at all posts to /", {XmlAnswer(authRequest("")), XmlAnswer(completeAnswer("t"))}, true, "", false, 2},
      {"groups listed, none chosen", {XmlAnswer(groups)}, false, "available user groups are: A B", false, 1},
      {"groups listed, B chosen", {XmlAnswer(groups)}, false, "", false, 1, "B"},
      {"one repetition, then the message",
       {XmlAnswer(kInitAnswer), XmlAnswer(noMessageAsk), XmlAnswer(authRequest("<message>Second message</message>"))},
       true,
       "Second message",
       false,
       3},
      {"wrong password",
       {XmlAnswer(kInitAnswer), XmlAnswer(wrongPw), XmlAnswer(wrongPw)},
       true,
       "Login failed.",
       false,
       3},
      {"error with param1",
       {XmlAnswer(kInitAnswer),
        XmlAnswer(authRequest(R"(<error id="88" param1="bad password" param2="">Login failed: %s</error>)"))},
       true,
       "Login failed: bad password",
       false,
       2},
      {"gateway text is never a format",
       {XmlAnswer(kInitAnswer), XmlAnswer(authRequest(R"(<error param1="X">50% %d %n %s %s</error>)"))},
       true,
       "50% %d %n X %s",
       false,
       2},
      {"302 on init", {HttpAnswer("302 Found", "", {"Location: /login.html"})}, false, "auth error 302 Found", true, 1},
      {"401 on auth-reply",
       {XmlAnswer(kInitAnswer), HttpAnswer("401 Unauthorized", "denied")},
       true,
       "auth error 401 Unauthorized",
       true,
       2},
      {"body not config-auth",
       {XmlAnswer("<html><body>maintenance</body></html>")},
       false,
       "expected element type <config-auth> but have <html>",
       false,
       1},
      {"gateway hangs up without answering", {}, false, "EOF", true, 1},
      {"certificate file missing", {}, false, "pkcs12: ", true, 0, "", "/missing.p12"},
      {"nothing listens",
       {},
       false,
       "dial tcp4 127.0.0.1:1: connect: Connection refused",
       true,
       0,
       "",
       "/client.p12",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The fixture is cycled by hand so that rows share no connection, queued answers or globals.
    // TearDown goes first, closing the old connection before SetUp replaces its gateway.
    TearDown();
    SetUp();
    for (const auto& a : row.answers) gw->Answer(a);
    // Row settings come after SetUp, which resets the whole profile and would otherwise erase
    // them.
    auth::Prof.Group = row.group;
    auth::Prof.P12 = files.Url(row.p12Path);
    if (row.deadPort) auth::Prof.HostWithPort = "127.0.0.1:1";
    base::Status st = auth::InitAuth();
    // The second step runs only if the first succeeded, so an early error is the one that gets
    // checked.
    if (st && row.withPassword) st = auth::PasswordAuth();
    if (row.wantErr.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().text().starts_with(row.wantErr)) << st.error().text();
    }
    EXPECT_EQ(connClosed(), row.closed);
    // Taken before the extra exchange below, which would add one more request to the count.
    auto reqs = gw->Requests();
    EXPECT_EQ(reqs.size(), row.requests);
    if (row.withPassword && reqs.size() >= 2 && std::string_view(row.name).ends_with("posts to /")) {
      EXPECT_TRUE(reqs[1].starts_with("POST / HTTP/1.1\r\n")) << reqs[1];
    }
    // Applies to failed rows whose connection stays open, such as a wrong password. A fresh answer
    // that parses correctly shows that nothing of the earlier response was left unread on the
    // connection.
    if (!st && !row.closed) {  // still usable: one more exchange on it
      gw->Answer(XmlAnswer(kInitAnswer));
      proto::DTD dtd;
      EXPECT_TRUE(auth::tplPost(0, "", dtd));
      EXPECT_EQ(dtd.Opaque.TunnelGroup, "TG-Staff");
    }
  }
}

TEST_F(LoginTest, TokenSources) {
  const std::string noTokenElement = R"(<?xml version="1.0" encoding="UTF-8"?>
<config-auth client="vpn" type="complete"><auth id="success"/></config-auth>)";
  // The names webvpncontext and webvpnc share a prefix with webvpn and must not match. The wanted
  // value contains "=" and "@", so it ends at the semicolon and not at a later equals sign, and
  // the first of the two webvpn cookies wins.
  const std::vector<std::string> cookies = {"Set-Cookie: webvpncontext=00@ctx; path=/; Secure",
                                            "Set-Cookie: webvpnc=; expires=Thu, 01 Jan 1970 22:00:00 GMT; path=/",
                                            "Set-Cookie: webvpn=AbC+/dEf==@24576@1A2B; path=/; Secure; HttpOnly",
                                            "Set-Cookie: webvpn=second; path=/"};
  struct Row {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
    std::string want;
  } rows[] = {
      {"session-token wins over the cookie", completeAnswer("tok-77"), cookies, "tok-77"},
      {"empty session-token: the first webvpn cookie", completeAnswer(""), cookies, "AbC+/dEf==@24576@1A2B"},
      {"no session-token element: the cookie", noTokenElement, cookies, "AbC+/dEf==@24576@1A2B"},
      {"neither: an empty token", noTokenElement, {cookies[0]}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    // Seeded so that a token left untouched is noticed: the last row must overwrite it with an
    // empty string.
    session::Sess.SessionToken = "stale";
    gw->Answer(XmlAnswer(kInitAnswer));
    gw->Answer(XmlAnswer(row.body, row.headers));
    ASSERT_TRUE(auth::InitAuth());
    ASSERT_TRUE(auth::PasswordAuth());
    EXPECT_EQ(session::Sess.SessionToken, row.want);
  }
}

// A gateway that asks for the user name first and the password second,
// answers "200 OK" with text/xml, a chunked final answer and several
// webvpn-prefixed cookies.
TEST_F(LoginTest, TwoStepDialogueWithChunkedCookieAnswer) {
  const std::string askUser = fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<config-auth client="vpn" type="auth-request" aggregate-auth-version="2">
<opaque is-for="sg"><tunnel-group>TG-Staff</tunnel-group></opaque>
<auth id="main"><form method="post" action="/+webvpn+/index.html">
<input type="text" name="username" label="Username:"></input></form></auth></config-auth>)");
  const std::string askPassword = authRequest(
      R"(<form method="post" action="/+webvpn+/index.html"><input type="password" name="password" label="Password:"></input></form>)");
  gw->Answer(XmlAnswer(askUser));
  gw->Answer(XmlAnswer(askPassword));
  // The final argument asks for a chunked body. The session-token is empty, so the token has to
  // come from the cookie named exactly webvpn, again with its trailing "==" kept.
  gw->Answer(HttpAnswer("200 OK", completeAnswer(""),
                        {"Content-Type: text/xml", "Set-Cookie: webvpncontext=ctx; path=/",
                         "Set-Cookie: webvpnc=bu:/&p:t&iu:1/; path=/", "Set-Cookie: webvpn=Tk/9+z==; path=/"},
                        true));
  ASSERT_TRUE(auth::InitAuth());
  // This single call covers two round trips, the user name form and then the password form. With
  // "init" that gives the three requests below.
  ASSERT_TRUE(auth::PasswordAuth());
  auto reqs = gw->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(reqs[1].starts_with("POST /+webvpn+/index.html HTTP/1.1\r\n"));
  EXPECT_TRUE(reqs[2].starts_with("POST /+webvpn+/index.html HTTP/1.1\r\n"));
  EXPECT_EQ(session::Sess.SessionToken, "Tk/9+z==");
  EXPECT_FALSE(connClosed());
}

// Logged in by the certificate alone: "init" is answered "complete" with the
// cookie; no auth-reply goes to the finished session.
TEST_F(LoginTest, CertificateOnlyLoginSkipsTheAuthReply) {
  // The one queued answer completes the login at once. PasswordAuth must still return success, but
  // without sending anything, so the gateway counts a single request.
  gw->Answer(XmlAnswer(completeAnswer(""), {"Set-Cookie: webvpn=cert+only/token=; path=/; Secure"}));
  ASSERT_TRUE(auth::InitAuth());
  ASSERT_TRUE(auth::PasswordAuth());
  EXPECT_EQ(gw->Requests().size(), 1u);
  EXPECT_EQ(session::Sess.SessionToken, "cert+only/token=");
  EXPECT_FALSE(connClosed());
}

// Uses the virtual hook that SetUp calls, so the gateway already demands a client certificate when
// it is created.
class RequireCertLogin : public LoginTest {
  ScriptedGateway::Options gatewayOptions() override { return {.requireClientCert = true}; }
};

TEST_F(RequireCertLogin, OffersTheDownloadedCertificateAlone) {
  gw->Answer(XmlAnswer(kInitAnswer));
  ASSERT_TRUE(auth::InitAuth());
  auto peers = gw->Peers();
  // Also shows that the login made one TLS connection, without a first attempt lacking the
  // certificate.
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].clientCN, "client-rsa");
  // The fixture's file does contain the CA, so a chain length of 1 means it was left out on
  // purpose and not merely absent.
  EXPECT_EQ(peers[0].clientChainLength, 1) << "the file's CA certificate must not be sent";
}

}  // namespace
TEST_F(LoginTest, SilentGatewayFailsTheLoginAfterTheReadLimit) {
  // The limit is a global shared with other tests. It is shortened to 300 ms to keep the test
  // quick and restored before the first assertion, which would leave the function on failure.
  const auto saved = auth::LoginReadTimeout;
  auth::LoginReadTimeout = std::chrono::milliseconds(300);
  gw->Answer("");  // accepts the "init" request and never answers
  auto st = auth::InitAuth();
  auth::LoginReadTimeout = saved;
  ASSERT_FALSE(st);
  // The request did arrive, so the failure came from waiting for the answer and not from
  // connecting or sending.
  EXPECT_EQ(gw->Requests().size(), 1u);
}

}  // namespace velmo::testing
