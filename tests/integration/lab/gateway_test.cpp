// velmo-gateway seen from the client namespace, with hand-written requests:
//
//   this test (client ns) ══TLS══► velmo-gateway (gw ns) ── vgwN ──► 198.19.0.10 (priv ns)
//
// The process runs inside the client namespace (LabMain); each test starts
// its own gateway with a scenario.
#include <arpa/inet.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "support/lab.h"
#include "support/login_wire.h"
#include "tls_test_client.h"

namespace velmo::labtest {
namespace {

using support::Gateway;
using support::Lab;

// Both login documents, init and auth-reply, are built from this one identity, so the gateway sees
// the same device from the first request to the last.
constexpr support::DeviceId kDevice{"lab-client", "Linux 6.1", "6.1", "LAB-0001"};
const std::string kInitDoc = support::InitDoc(kDevice);

std::string authReplyDoc(const std::string& user, const std::string& password) {
  return support::AuthReplyDoc({kDevice, "corp", "corp", "02:00:00:00:00:01", user, password});
}

std::string post(const std::string& target, const std::string& doc) {
  return support::PostRequest(target, support::kGatewayHostPort, "Darwin_amd64", doc);
}

// The token goes into the cookie unescaped, so characters such as '+', '/' and '=' reach the
// gateway exactly as it issued them. The X-DTLS-Master-Secret value has 4 + 92 = 96 hex digits,
// which is 48 bytes, the length of a TLS master secret.
std::string connectRequest(const std::string& token) {
  return "CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\nHost: 198.18.2.2:443\r\n"
         "User-Agent: vpn-desktop Darwin_amd64 1.0.0\r\nContent-Type: application/xml\r\n"
         "Cookie: webvpn=" +
         token +
         "\r\nX-CSTP-Base-MTU: 1333\r\nX-CSTP-Local-VPNAddress-IP4: 198.18.1.2\r\nX-CSTP-MTU: 1333\r\n"
         "X-CSTP-VPNAddress-Type: IPv4\r\n"
         "X-DTLS-Master-Secret: fefd" +
         std::string(92, 'a') +
         "\r\nX-DTLS12-CipherSuite: ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
         "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256\r\n\r\n";
}

// Builds one tunnel frame: an 8-byte header, then the payload. Bytes 4 and 5 hold the payload
// length, high byte first and without the header, so a 36-byte packet gives 0x00 0x24 and a frame
// of 44 bytes. Two length bytes mean the payload must stay below 65536 bytes. Byte 6 is the type;
// the tests use 0 for IP packets, 3 for a DPD request and 4 for its response.
std::string frame(uint8_t type, const std::string& payload = {}) {
  std::string f{'S',
                'T',
                'F',
                1,
                static_cast<char>(payload.size() >> 8),
                static_cast<char>(payload.size() & 0xff),
                static_cast<char>(type),
                0};
  return f + payload;
}

const std::string kDpdResponse = frame(4);

// The Internet checksum: 16-bit words, high byte first, are added, the carries are folded back in,
// and the result is inverted. A sum of 0x2abcd folds to 0xabcd + 2 = 0xabcf and yields 0x5430. An
// odd last byte would be left out; both calls here pass even lengths, 20 and 16.
uint16_t checksum(const std::string& b, size_t off, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2)
    sum += static_cast<uint32_t>(static_cast<uint8_t>(b[off + i]) << 8 | static_cast<uint8_t>(b[off + i + 1]));
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 ICMP echo request of 28 + 8 bytes.
std::string icmpEcho(const std::string& src, const std::string& dst, uint16_t id, uint16_t seq) {
  // The zero fill matters: both checksum fields must be zero while their sums are taken, and the
  // bytes not set below, such as the ICMP code, stay zero.
  std::string p(36, '\0');
  // Version 4 and a header of 5 words, that is 20 bytes, which is why the ICMP part starts at
  // offset 20.
  p[0] = 0x45;
  p[3] = 36;
  p[8] = 64;
  p[9] = 1;
  ::inet_pton(AF_INET, src.c_str(), p.data() + 12);
  ::inet_pton(AF_INET, dst.c_str(), p.data() + 16);
  // The addresses must be in place before this sum, since it covers the whole IP header.
  uint16_t ck = checksum(p, 0, 20);
  p[10] = static_cast<char>(ck >> 8);
  p[11] = static_cast<char>(ck);
  p[20] = 8;  // echo request
  p[24] = static_cast<char>(id >> 8);
  p[25] = static_cast<char>(id);
  p[26] = static_cast<char>(seq >> 8);
  p[27] = static_cast<char>(seq);
  std::memcpy(p.data() + 28, "velmolab", 8);
  // Covers the 8-byte ICMP header and the 8 payload bytes, so it has to come after the id, the
  // sequence number and the text are written.
  ck = checksum(p, 20, 16);
  p[22] = static_cast<char>(ck >> 8);
  p[23] = static_cast<char>(ck);
  return p;
}

// Expects a whole frame with its header. The size check comes first because the code below reads
// up to byte 27 of the packet. The offsets assume an IP header without options, and only the
// sequence number is matched, not the id or the addresses.
bool isEchoReply(const std::string& f, uint16_t seq) {
  if (f.size() < 8 + 28 || f[6] != 0) return false;
  const std::string ip = f.substr(8);
  return (ip[0] >> 4) == 4 && ip[9] == 1 && ip[20] == 0 &&
         (static_cast<uint8_t>(ip[26]) << 8 | static_cast<uint8_t>(ip[27])) == seq;
}

// The session token of a "complete" answer: its session-token, else its webvpn cookie.
std::string tokenOf(const HttpAnswerText& a) {
  std::smatch m;
  if (std::regex_search(a.body, m, std::regex("<session-token>([^<]*)</session-token>"))) return m[1];
  // The prefix includes the '=', so "webvpncontext=" and "webvpnc=" don't match. For "webvpn=abc;
  // path=/" the semicolon is at 10, and 10 - 7 = 3 characters give "abc"; without a semicolon the
  // count is huge and substr takes the rest. With neither source the result is empty.
  for (const auto& c : a.headers.All("Set-Cookie"))
    if (c.rfind("webvpn=", 0) == 0) return c.substr(7, c.find(';') - 7);
  return {};
}

class GatewayTest : public ::testing::Test {
 protected:
  // GoogleTest's ASSERT macros work only in functions returning void, so this helper and dial()
  // record the failure with EXPECT and return null. Callers must assert on the pointer before
  // using it.
  std::unique_ptr<Gateway> start(const std::string& scenario) {
    auto gw = Gateway::Start(Lab::Current(), scenario);
    EXPECT_TRUE(gw) << (gw ? "" : gw.error().text());
    return gw ? std::move(*gw) : nullptr;
  }
  std::unique_ptr<TlsTestClient> dial(const std::string& p12 = {}) {
    TlsTestClient::Options o{Lab::Current().CaFile(), p12.empty() ? "" : Lab::Current().PkiFile(p12), ""};
    auto c = TlsTestClient::Dial(support::kGatewayAddress, 443, o);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return c ? std::move(*c) : nullptr;
  }
  // init, auth-reply as alice, then the tunnel request: the 200 answer.
  HttpAnswerText openTunnel(TlsTestClient& c) {
    // All three requests go over the one connection passed in, which afterwards carries frames.
    // The scenarios of the callers have no login section, so the gateway's defaults must accept
    // alice with this password.
    EXPECT_TRUE(c.Write(post("/", kInitDoc)));
    EXPECT_EQ(c.ReadAnswer()->status, 200);
    EXPECT_TRUE(c.Write(post("/auth", authReplyDoc("alice", "s3cret"))));
    auto done = c.ReadAnswer();
    EXPECT_TRUE(done && done->status == 200);
    EXPECT_TRUE(c.Write(connectRequest(tokenOf(*done))));
    auto t = c.ReadAnswer();
    EXPECT_TRUE(t);
    EXPECT_EQ(t->statusLine, "HTTP/1.1 200 CONNECTED");
    return *t;
  }
};

TEST_F(GatewayTest, TunnelAnswerCarriesTheConfiguredHeaders) {
  auto gw = start(R"({
    "login": {"users": {"alice": "s3cret"}},
    "tunnel": {"dns": ["198.19.0.53", "198.51.100.53"],
               "split_include": ["198.19.0.0/255.255.255.0", "203.0.113.0/255.255.255.128"],
               "split_exclude": ["198.19.0.98/255.255.255.255", "198.19.0.99/255.255.255.255"],
               "include_domains": "corp.test,intra.test",
               "dtls": {"offer": true}}})");
  ASSERT_TRUE(gw);
  auto c = dial();
  ASSERT_TRUE(c);

  // The requests are kept in variables because the gateway's record is compared with them further
  // down.
  const std::string init = post("/", kInitDoc);
  ASSERT_TRUE(c->Write(init));
  auto first = c->ReadAnswer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->headers.First("Content-Type"), "text/xml");
  EXPECT_NE(first->body.find("type=\"auth-request\""), std::string::npos);
  EXPECT_NE(first->body.find("<form method=\"post\" action=\"/auth\">"), std::string::npos);
  EXPECT_NE(first->body.find("<tunnel-group>corp</tunnel-group>"), std::string::npos);

  const std::string reply = post("/auth", authReplyDoc("alice", "s3cret"));
  ASSERT_TRUE(c->Write(reply));
  auto done = c->ReadAnswer();
  ASSERT_TRUE(done);
  EXPECT_NE(done->body.find("type=\"complete\""), std::string::npos);
  const std::string token = tokenOf(*done);
  // The token must contain the characters that are awkward in a cookie or in XML text handling,
  // '=' above all. The tunnel request below then proves that such a token survives the round trip.
  EXPECT_NE(token.find_first_of("+"), std::string::npos);
  EXPECT_NE(token.find_first_of("/"), std::string::npos);
  EXPECT_NE(token.find_first_of("="), std::string::npos);

  const std::string tunnelRequest = connectRequest(token);
  ASSERT_TRUE(c->Write(tunnelRequest));
  auto t = c->ReadAnswer();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->statusLine, "HTTP/1.1 200 CONNECTED");
  // What follows this header block is tunnel data, not a body. ReadAnswer therefore leaves later
  // bytes in its buffer for the frame readers.
  EXPECT_FALSE(t->headers.Has("Content-Length"));
  const proto::HttpHeaders& h = t->headers;
  EXPECT_EQ(h.First("X-CSTP-Address"), support::kFirstPoolAddress);
  EXPECT_EQ(h.First("X-CSTP-Netmask"), "255.255.255.0");
  // The request asks for 1333, so this shows that the answer carries the gateway's own value and
  // not an echo.
  EXPECT_EQ(h.First("X-CSTP-MTU"), "1300");
  EXPECT_EQ(h.First("X-CSTP-DPD"), "30");
  EXPECT_EQ(h.First("X-CSTP-Keepalive"), "20");
  EXPECT_EQ(h.All("X-CSTP-DNS"), (std::vector<std::string>{"198.19.0.53", "198.51.100.53"}));
  EXPECT_EQ(h.All("X-CSTP-Split-Include"),
            (std::vector<std::string>{"198.19.0.0/255.255.255.0", "203.0.113.0/255.255.255.128"}));
  EXPECT_EQ(h.All("X-CSTP-Split-Exclude"),
            (std::vector<std::string>{"198.19.0.98/255.255.255.255", "198.19.0.99/255.255.255.255"}));
  // 64 upper-case hex digits, that is a 32-byte session id.
  EXPECT_TRUE(std::regex_match(h.First("X-DTLS-Session-ID"), std::regex("[0-9A-F]{64}")));
  EXPECT_EQ(h.First("X-DTLS-Port"), "443");
  // One suite picked from the five offered. It is the second in the client's list, so the gateway
  // doesn't simply take the first.
  EXPECT_EQ(h.First("X-DTLS12-CipherSuite"), "ECDHE-RSA-AES256-GCM-SHA384");
  EXPECT_NE(
      h.First("X-CSTP-Post-Auth-XML")
          .find("<dynamic-split-include-domains><![CDATA[corp.test,intra.test]]></dynamic-split-include-domains>"),
      std::string::npos);

  // The record holds every request byte for byte, with the gateway's reading.
  auto ex = gw->Exchanges();
  // Taken before the further connections below are opened, so the record holds just the init, the
  // auth-reply and the CONNECT of the first one.
  ASSERT_EQ(ex.size(), 3u);
  EXPECT_EQ(ex[0].request, init);
  EXPECT_EQ(ex[1].request, reply);
  EXPECT_EQ(ex[2].request, tunnelRequest);
  EXPECT_EQ(ex[2].method, "CONNECT");
  EXPECT_EQ(ex[1].note.value("username", ""), "alice");
  EXPECT_EQ(ex[2].answer, t->head);

  // The token opens a tunnel on a later connection too (a reconnection);
  // an unknown cookie is refused.
  auto again = dial();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Write(connectRequest(token)));
  auto second = again->ReadAnswer();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  // The first client is still connected and holds the first pool address, so the second tunnel
  // with the same token gets another one.
  EXPECT_EQ(second->headers.First("X-CSTP-Address"), "198.18.100.11");

  auto stranger = dial();
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(stranger->Write(connectRequest("not+a/token=")));
  auto refused = stranger->ReadAnswer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->statusLine, "HTTP/1.1 401 Unauthorized");
  // The refusal must also end the connection, not merely answer 401 and wait for another request.
  EXPECT_TRUE(stranger->ReadsEof());
}

// One login request and what its answer must show.
struct Step {
  bool init;  // the "init" document, else an auth-reply with user/password
  std::string user, password;
  int status;
  // Both lists are searched in the head and body joined together, so an entry may name a header,
  // the status line or a piece of XML.
  std::vector<std::string> shows;
  std::vector<std::string> lacks;
};

// One scenario and the conversation held under it. The steps run in order over a single
// connection, since a login can depend on what was sent before.
struct Dialogue {
  std::string name;
  std::string scenario;
  // A file in the lab's PKI folder with the client certificate; empty means that none is
  // presented.
  std::string p12;
  std::vector<Step> steps;
  bool tunnel;  // the last answer's token opens a tunnel
};

TEST_F(GatewayTest, LoginDialogues) {
  const std::string users = R"("users": {"alice": "s3cret"})";
  const Step init{true, "", "", 200, {"type=\"auth-request\"", "action=\"/auth\""}, {}};
  // Some rows depend on each other's details. In the two-step row the first reply carries a wrong
  // password and the second a wrong name, and both must pass because only one field is read each
  // time. In the cookie row webvpncontext and webvpnc come along with webvpn, so tokenOf has to
  // pick the right one. In the raw row {token} must be replaced with a real token, because the
  // tunnel is opened with it.
  const std::vector<Dialogue> table = {
      {"password",
       "{\"login\": {" + users + "}}",
       "",
       {init, {false, "alice", "s3cret", 200, {"type=\"complete\"", "<session-token>"}, {"Set-Cookie"}}},
       true},
      {"wrong password, then again",
       "{\"login\": {" + users + "}}",
       "",
       {init,
        {false, "alice", "nope", 200, {"type=\"auth-request\"", "<message>Login failed.</message>"}, {"<error"}},
        {false, "alice", "nope", 200, {"<message>Login failed.</message>"}, {"<error"}}},
       false},
      {"error with param1",
       "{\"login\": {" + users + ", \"failure\": \"error\"}}",
       "",
       {init,
        {false,
         "alice",
         "nope",
         200,
         {"<error id=\"98\" param1=\"bad password\" param2=\"\">Login failed: %s</error>"},
         {}}},
       false},
      {"status",
       "{\"login\": {" + users + ", \"failure\": \"status\"}}",
       "",
       {init, {false, "alice", "nope", 401, {"HTTP/1.1 401 Unauthorized", "Connection: close"}, {}}},
       false},
      {"two-step reads the name first, then the password",
       "{\"login\": {" + users + ", \"mode\": \"two-step\"}}",
       "",
       {init,
        {false, "alice", "wrong-but-unread", 200, {"<message>Please enter your password.</message>"}, {"username"}},
        {false, "unread", "s3cret", 200, {"type=\"complete\""}, {}}},
       true},
      {"cookies instead of a token",
       "{\"login\": {" + users + ", \"token_delivery\": \"cookie\"}}",
       "",
       {init,
        {false,
         "alice",
         "s3cret",
         200,
         {"Set-Cookie: webvpncontext=00@corp; path=/; Secure; HttpOnly\r\nSet-Cookie: webvpnc=", "Set-Cookie: webvpn="},
         {"<session-token>"}}},
       true},
      {"certificate only",
       R"({"tls": {"client_cert": "require"}, "login": {"mode": "certificate", "token_delivery": "cookie"}})",
       "client-ecdsa.p12",
       {{true, "", "", 200, {"type=\"complete\"", "Set-Cookie: webvpn="}, {"<form"}}},
       true},
      {"raw answer with a token",
       R"({"login": {"init_answer": {"headers": [["Content-Type", "text/xml"]],
           "body": "<config-auth client=\"vpn\" type=\"complete\"><session-token>{token}</session-token></config-auth>"}}})",
       "",
       {{true, "", "", 200, {"type=\"complete\"", "Content-Length: "}, {"{token}", "Cache-Control"}}},
       true},
      {"groups listed",
       R"({"login": {"groups": ["A", "B"]}})",
       "",
       {{true, "", "", 200, {"<option value=\"A\">A</option>", "<option value=\"B\">B</option>"}, {}}},
       false},
  };
  // Each row gets a fresh gateway, so failed logins of one row can't affect the next. A failed
  // ASSERT leaves the whole test and skips the remaining rows; a failed EXPECT goes on.
  for (const auto& d : table) {
    SCOPED_TRACE(d.name);
    auto gw = start(d.scenario);
    ASSERT_TRUE(gw);
    auto c = dial(d.p12);
    ASSERT_TRUE(c);
    HttpAnswerText last;
    for (const auto& s : d.steps) {
      ASSERT_TRUE(c->Write(s.init ? post("/", kInitDoc) : post("/auth", authReplyDoc(s.user, s.password))));
      auto a = c->ReadAnswer();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, s.status);
      const std::string all = a->head + a->body;
      for (const auto& want : s.shows) EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
      for (const auto& not_ : s.lacks) EXPECT_EQ(all.find(not_), std::string::npos) << not_ << "\n" << all;
      // Kept beyond the loop because the token for the tunnel check comes from the last answer,
      // the only one that is a "complete" document.
      last = *a;
    }
    if (d.tunnel) {
      ASSERT_TRUE(c->Write(connectRequest(tokenOf(last))));
      auto t = c->ReadAnswer();
      ASSERT_TRUE(t);
      EXPECT_EQ(t->status, 200);
    }
  }
}

TEST_F(GatewayTest, ClientCertificateIsCheckedAgainstTheLabCa) {
  auto gw = start(R"({"tls": {"client_cert": "require"}})");
  ASSERT_TRUE(gw);
  // First no certificate at all, then one that the lab CA did not issue.
  for (const std::string p12 : {"", "client-foreign.p12"}) {
    SCOPED_TRACE(p12);
    // Dials directly instead of through dial(), which would record a test failure when the
    // handshake is refused, and a refusal is a valid outcome here.
    TlsTestClient::Options o{Lab::Current().CaFile(), p12.empty() ? "" : Lab::Current().PkiFile(p12), ""};
    auto c = TlsTestClient::Dial(support::kGatewayAddress, 443, o);
    // With TLS 1.3 the refusal may arrive only after the client's handshake.
    if (c) {
      EXPECT_TRUE((*c)->ReadsEof());
    }
  }
  // One failure for each of the two attempts. Waiting is needed because the client may see the
  // refusal before the gateway's counter shows it.
  EXPECT_TRUE(gw->WaitCounters([](const nlohmann::json& j) { return j.value("handshake_failures", 0) == 2; }));
  // A certificate that is accepted shows that the refusals above were due to the certificates and
  // not to a gateway that turns every client away.
  auto good = dial("client-chain.p12");
  ASSERT_TRUE(good);
  ASSERT_TRUE(good->Write(post("/", kInitDoc)));
  EXPECT_EQ(good->ReadAnswer()->status, 200);
}

TEST_F(GatewayTest, TunnelCarriesDpdAndIcmpToThePrivateHost) {
  auto gw = start(R"({"data": {"record_frames": true}})");
  ASSERT_TRUE(gw);
  auto c = dial();
  ASSERT_TRUE(c);
  const std::string address = openTunnel(*c).headers.First("X-CSTP-Address");

  // Collects every byte written after the tunnel opened, to be compared with the gateway's uplink
  // record at the end. Anything sent past this lambda would break that comparison.
  std::string sent;
  auto send = [&](const std::string& bytes) {
    sent += bytes;
    return c->Write(bytes);
  };
  // The request has a payload, yet the expected response is a bare header: the gateway must skip
  // the payload and not send it back.
  ASSERT_TRUE(send(frame(3, "ignored")));
  auto dpd = c->ReadFrame();
  ASSERT_TRUE(dpd);
  EXPECT_EQ(*dpd, kDpdResponse);

  // A DPD request and an echo request in one record; a second echo request
  // cut inside its header and again inside its packet.
  ASSERT_TRUE(send(frame(3) + frame(0, icmpEcho(address, support::kPrivateHost, 0x4242, 1))));
  // The frame has 8 + 36 = 44 bytes and is sent as 5, 20 and 19. The first cut falls between the
  // two length bytes, the second inside the IP packet. Each write makes its own TLS record, so the
  // gateway must put the frame together across three records.
  const std::string second = frame(0, icmpEcho(address, support::kPrivateHost, 0x4242, 2));
  ASSERT_TRUE(send(second.substr(0, 5)));
  ASSERT_TRUE(send(second.substr(5, 20)));
  ASSERT_TRUE(send(second.substr(25)));

  int dpdAnswers = 0;
  bool replies[3] = {};
  // The answers may come in any order and mixed with other frames, so up to ten are read, stopping
  // once all are in. The array is indexed by sequence number, which leaves element 0 unused.
  for (int i = 0; i < 10 && !(dpdAnswers == 1 && replies[1] && replies[2]); ++i) {
    auto f = c->ReadFrame();
    ASSERT_TRUE(f) << f.error().text();
    if (*f == kDpdResponse) ++dpdAnswers;
    for (uint16_t seq : {1, 2}) {
      if (isEchoReply(*f, seq)) replies[seq] = true;
    }
  }
  EXPECT_EQ(dpdAnswers, 1);
  EXPECT_TRUE(replies[1]);
  EXPECT_TRUE(replies[2]);

  // Both DPD requests count, including the one with a payload. The default for bad_headers is 1,
  // so a missing counter fails the check instead of passing as zero. Sent data frames are only
  // bounded from below, as the downlink may carry other packets.
  EXPECT_TRUE(gw->WaitCounters([](const nlohmann::json& j) {
    return j.value("dpd_requests_received", 0) == 2 && j.value("dpd_responses_sent", 0) == 2 &&
           j.value("data_frames_received", 0) == 2 && j.value("data_frames_sent", 0) >= 2 &&
           j.value("bad_headers", 1) == 0;
  })) << gw->Counters().dump();
  // Closing the client ends the tunnel. The record is read only after the tunnel_end event, when
  // no more uplink frames can be added to it.
  c.reset();
  ASSERT_TRUE(gw->WaitEvent("tunnel_end"));
  EXPECT_EQ(gw->Frames(1, "up"), sent);
}

// What the client sees of the downlink under scenario settings.
struct Shape {
  std::string name;
  // The JSON value of the scenario's "data" section; the loop below wraps it into a full scenario.
  std::string data;
  // Runs right after the tunnel answer has been read, so the first bytes it sees are the gateway's
  // first downlink bytes.
  std::function<void(TlsTestClient&)> check;
};

TEST_F(GatewayTest, ScenarioShapesTheDownlink) {
  const std::vector<Shape> table = {
      {"stray IPv6 first, together in one record", R"({"stray_ipv6": 2})",
       [](TlsTestClient& c) {
         auto r = c.ReadRecord();
         ASSERT_TRUE(r);
         // Each frame is an 8-byte header and a 48-byte packet, 56 bytes in all. The packets thus
         // start at 8 and at 56 + 8 = 64, where the upper half of the first byte is the IP
         // version.
         ASSERT_EQ(r->size(), 2u * (8 + 48));
         EXPECT_EQ(static_cast<uint8_t>((*r)[8]) >> 4, 6);
         EXPECT_EQ(static_cast<uint8_t>((*r)[64]) >> 4, 6);
       }},
      {"a frame split across two records", R"({"split_frames": true})",
       [](TlsTestClient& c) {
         ASSERT_TRUE(c.Write(frame(3)));
         // The declarators are evaluated from left to right, so a is the earlier record. The
         // 8-byte response is cut in the middle of its header, 4 bytes in each record.
         auto a = c.ReadRecord(), b = c.ReadRecord();
         ASSERT_TRUE(a && b);
         EXPECT_EQ(*a + *b, kDpdResponse);
         EXPECT_EQ(a->size(), 4u);
       }},
      {"two frames held for one record", R"({"frames_per_record": 2})",
       [](TlsTestClient& c) {
         // Both requests must be written before reading, because the gateway holds the first
         // response until it has a second frame to send with it.
         ASSERT_TRUE(c.Write(frame(3)));
         ASSERT_TRUE(c.Write(frame(3)));
         auto r = c.ReadRecord();
         ASSERT_TRUE(r);
         EXPECT_EQ(*r, kDpdResponse + kDpdResponse);
       }},
      {"the gateway's own DPD requests", R"({"dpd_interval": 1})",
       [](TlsTestClient& c) {
         // Nothing is sent first, so the request must come from the gateway's own timer; one
         // second is well within the client's 10-second read limit.
         auto f = c.ReadFrame();
         ASSERT_TRUE(f);
         EXPECT_EQ(*f, frame(3));
       }},
      {"dropped after a frame", R"({"drop_after_frames": 1})",
       [](TlsTestClient& c) {
         ASSERT_TRUE(c.Write(frame(7)));
         EXPECT_TRUE(c.ReadsEof());
       }},
  };
  for (const auto& s : table) {
    SCOPED_TRACE(s.name);
    auto gw = start(R"({"data": )" + s.data + "}");
    ASSERT_TRUE(gw);
    auto c = dial();
    ASSERT_TRUE(c);
    openTunnel(*c);
    s.check(*c);
  }
}

TEST_F(GatewayTest, ShippedScenariosLoad) {
  // Every entry in the folder is started as a scenario, so a file that is not one makes this test
  // fail.
  for (const auto& f : std::filesystem::directory_iterator(std::string(VELMO_SOURCE_DIR) + "/lab/scenarios")) {
    SCOPED_TRACE(f.path().string());
    std::ifstream in(f.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(start(text));
  }
  // The key is misspelled on purpose. Gateway::Start is called directly because start() would
  // report the expected error as a failure.
  EXPECT_FALSE(Gateway::Start(Lab::Current(), R"({"login": {"mdoe": "two-step"}})")) << "unknown keys are refused";
}

}  // namespace
}  // namespace velmo::labtest

int main(int argc, char** argv) { return velmo::support::LabMain(argc, argv); }
