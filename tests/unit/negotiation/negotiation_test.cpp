// The tunnel request: the CONNECT bytes, the ConnSession the answer makes,
// its status form, and that a full Debug-level login logs no secret.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <type_traits>
#include <vector>

#include "auth/login.h"
#include "logger/logger.h"
#include "session/session.h"
#include "unit/auth/login_fixture.h"
#include "vpn/cstp.h"
#include "vpn/tunnel.h"
#include "vpn/tunnel_values.h"

namespace velmo::testing {
namespace {

using nlohmann::json;

// The CONNECT test compares this list byte for byte with the header sent, so the order of the
// suites and the colons between them count.
constexpr const char* kSuites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256";

// Each byte gives two lowercase digits, zero-padded, so 0x05 becomes "05" and the 48 bytes make 96
// characters. Without the padding the text would differ from the master-secret header.
std::string hex(const std::array<uint8_t, 48>& s) {
  std::string out;
  for (uint8_t b : s) out += fmt::format("{:02x}", b);
  return out;
}

// One case: the headers to feed in and the results to expect. A status field missing from want is
// not checked, so a row names just what it is about.
struct HeaderRow {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  json want;  // the status-form fields to compare
  // Compared for every row, so a row that leaves it out still asserts that the DTLS id is empty.
  std::string wantDtlsId = {};
  bool noDtls = false;
};

// Runs without a gateway: the headers are built by hand, passed to NewConnSession, and the record
// is read back through its status form.
TEST(NewConnSession, AnswerHeadersFillTheRecord) {
  // The exclude list stands before the include list here, so the include list cannot win merely by
  // coming first.
  const std::string both =
      R"(<config-auth client="vpn" type="complete"><config client="vpn" type="private"><opaque is-for="vpn-client"><custom-attr>
<dynamic-split-exclude-domains><![CDATA[c.example]]></dynamic-split-exclude-domains>
<dynamic-split-include-domains><![CDATA[a.example,b.example]]></dynamic-split-include-domains>
</custom-attr></opaque></config></config-auth>)";
  // Plain text instead of CDATA, and an include element that is present but empty. It must count
  // as no include list, so that the exclude list is taken.
  const std::string excludeOnly = R"(<config-auth><config><opaque><custom-attr>
<dynamic-split-include-domains></dynamic-split-include-domains>
<dynamic-split-exclude-domains>c.example</dynamic-split-exclude-domains>
</custom-attr></opaque></config></config-auth>)";
  // Some rows pin a choice between values. In the full answer the session id beats the app id,
  // which is used when the session id is empty. Two DNS headers give two entries, while one header
  // with a comma stays one string. Among the numbers, "+1300" gives 1300 and "-5" gives -5, but
  // "20s", "0x10" and 99999999999, which is beyond 32 bits, give 0.
  std::vector<HeaderRow> rows = {
      {"a full answer, names in any case",
       {{"X-CSTP-Address", "198.18.100.7"},
        {"x-cstp-netmask", "255.255.255.0"},
        {"X-CSTP-MTU", "1290"},
        {"X-CSTP-DNS", "198.18.0.53"},
        {"X-CSTP-DNS", "198.18.0.54"},
        {"X-CSTP-Split-Include", "198.18.10.0/255.255.255.0"},
        {"x-cstp-split-include", "198.18.20.0/255.255.254.0"},
        {"X-CSTP-Split-Exclude", "198.18.10.128/255.255.255.128"},
        {"X-CSTP-Split-Exclude", "198.18.30.0/255.255.255.0"},
        {"X-CSTP-DPD", "30"},
        {"X-CSTP-Keepalive", "20"},
        {"X-DTLS-Session-ID", "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9"},
        {"X-DTLS-App-ID", "ignored"},
        {"X-DTLS-Port", "443"},
        {"X-DTLS-DPD", "31"},
        {"X-DTLS-Keepalive", "21"},
        {"X-DTLS12-CipherSuite", "ECDHE-RSA-AES256-GCM-SHA384"}},
       {{"VPNAddress", "198.18.100.7"},
        {"VPNMask", "255.255.255.0"},
        {"MTU", 1290},
        {"DNS", {"198.18.0.53", "198.18.0.54"}},
        {"SplitInclude", {"198.18.10.0/255.255.255.0", "198.18.20.0/255.255.254.0"}},
        {"SplitExclude", {"198.18.10.128/255.255.255.128", "198.18.30.0/255.255.255.0"}},
        {"TLSDpdTime", 30},
        {"TLSKeepaliveTime", 20},
        {"DTLSPort", "443"},
        {"DTLSDpdTime", 31},
        {"DTLSKeepaliveTime", 21},
        {"DTLSCipherSuite", "ECDHE-RSA-AES256-GCM-SHA384"},
        {"LocalAddress", "198.18.0.2"},
        {"DynamicSplitTunneling", false}},
       "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9"},
      {"nothing sent",
       {},
       {{"VPNAddress", ""},
        {"MTU", 0},
        {"DNS", json::array()},
        {"SplitInclude", json::array()},
        {"SplitExclude", json::array()},
        {"TLSDpdTime", 0},
        {"DTLSPort", ""},
        {"DTLSCipherSuite", ""}},
       ""},
      {"signed decimals, anything else 0",
       {{"X-CSTP-MTU", "+1300"},
        {"X-CSTP-DPD", "-5"},
        {"X-CSTP-Keepalive", "20s"},
        {"X-DTLS-DPD", "99999999999"},
        {"X-DTLS-Keepalive", "0x10"}},
       {{"MTU", 1300}, {"TLSDpdTime", -5}, {"TLSKeepaliveTime", 0}, {"DTLSDpdTime", 0}, {"DTLSKeepaliveTime", 0}}},
      {"app id when the session id is empty",
       {{"X-DTLS-Session-ID", ""}, {"X-DTLS-App-ID", "abcd"}},
       json::object(),
       "abcd"},
      {"one DNS line with two addresses",
       {{"X-CSTP-DNS", "198.18.0.53,198.18.0.54"}},
       {{"DNS", {"198.18.0.53,198.18.0.54"}}}},
      {"DTLS switched off",
       {{"X-DTLS12-CipherSuite", "AES128-GCM-SHA256"}, {"X-DTLS-Port", "443"}},
       {{"DTLSCipherSuite", "Unknown"}},
       "",
       true},
      {"include list wins",
       {{"X-CSTP-Post-Auth-XML", both}},
       {{"DynamicSplitTunneling", true},
        {"DynamicSplitIncludeDomains", {"a.example", "b.example"}},
        {"DynamicSplitExcludeDomains", json::array()}}},
      {"exclude list when include is empty",
       {{"X-CSTP-Post-Auth-XML", excludeOnly}},
       {{"DynamicSplitTunneling", true},
        {"DynamicSplitIncludeDomains", json::array()},
        {"DynamicSplitExcludeDomains", {"c.example"}}}},
      {"unparsable post-auth XML is ignored",
       {{"X-CSTP-Post-Auth-XML", "<config-auth><oops"}},
       {{"DynamicSplitTunneling", false}, {"DynamicSplitIncludeDomains", json::array()}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The configuration is global, so it is set for every row, not just for the one that switches
    // DTLS off, and put back after the loop for the tests that follow.
    base::Cfg.NoDTLS = row.noDtls;
    proto::HttpHeaders h;
    // Headers are added one at a time so that repeated names, such as the two DNS lines, stay
    // separate entries in their order.
    for (const auto& [k, v] : row.headers) h.Add(k, v);
    // Set to true first, so that the check below proves that making a new session clears it.
    session::Sess.ActiveClose = true;
    auto cs = session::Sess.NewConnSession(h, "198.18.0.2");
    EXPECT_EQ(session::Sess.CSess(), cs);
    EXPECT_FALSE(session::Sess.ActiveClose);
    EXPECT_EQ(cs->Sess, &session::Sess);
    // Read from the record itself because the status form does not carry the id.
    EXPECT_EQ(cs->Granted.DTLSId, row.wantDtlsId);
    json got = cs->ToJson();
    // On a json object that is not const, the index operator adds null for a missing key, so an
    // absent field shows up as a failed comparison with its name, not as an exception.
    for (const auto& [k, v] : row.want.items()) EXPECT_EQ(got[k], v) << k;
  }
  base::Cfg.NoDTLS = false;
}

// What the gateway granted stays as bring-up made it for the tunnel's life:
// the tasks read it without a lock.
static_assert(std::is_const_v<decltype(session::ConnSession::Granted)>);

// Adding a field to the status form fails this test until the field is listed here, which makes
// exposing a new one a deliberate step.
TEST(ConnSession, StatusFormShowsNoInternals) {
  proto::HttpHeaders h;
  h.Add("X-DTLS-Session-ID", "secret-ish");
  auto cs = session::Sess.NewConnSession(h, "198.18.0.2");
  // Counters and the connected flag change after the session is made, unlike Granted, and ToJson
  // must show their values at the time of the call.
  cs->Stat.BytesSent += 68;
  cs->Stat.BytesReceived += 8;
  cs->DtlsConnected = true;
  json j = cs->ToJson();
  const std::vector<std::string> names = {"ServerAddress",
                                          "LocalAddress",
                                          "Hostname",
                                          "TunName",
                                          "VPNAddress",
                                          "VPNMask",
                                          "DNS",
                                          "MTU",
                                          "SplitInclude",
                                          "SplitExclude",
                                          "DynamicSplitTunneling",
                                          "DynamicSplitIncludeDomains",
                                          "DynamicSplitIncludeResolved",
                                          "DynamicSplitExcludeDomains",
                                          "DynamicSplitExcludeResolved",
                                          "TLSCipherSuite",
                                          "TLSDpdTime",
                                          "TLSKeepaliveTime",
                                          "DTLSPort",
                                          "DTLSDpdTime",
                                          "DTLSKeepaliveTime",
                                          "DTLSCipherSuite",
                                          "Stat",
                                          "connect_time",
                                          "DtlsConnected"};
  // The equal count together with the lookups below makes this an exact match of the key set: an
  // extra field breaks the count, a renamed one breaks its lookup.
  EXPECT_EQ(j.size(), names.size());
  for (const auto& n : names) EXPECT_TRUE(j.contains(n)) << n;
  EXPECT_EQ(j["Stat"], (json{{"bytesSent", 68}, {"bytesReceived", 8}}));
  // With nothing resolved yet these are empty objects, not null, so a reader can iterate them
  // without a special case.
  EXPECT_EQ(j["DynamicSplitIncludeResolved"], json::object());
  EXPECT_EQ(j["DynamicSplitExcludeResolved"], json::object());
  EXPECT_EQ(j["DtlsConnected"], true);
  EXPECT_TRUE(j["connect_time"].is_number_integer());
  // Searches the whole serialized text, so the id is found under whatever key it might appear,
  // nested ones included.
  EXPECT_EQ(j.dump().find("secret-ish"), std::string::npos);
}

// Adds the login step to the fixture. Tests queue the gateway's answers first and then make the
// call that consumes them, in the same order.
class TunnelTest : public LoginTest {
 protected:
  // A certificate-only login leaves the connection ready for the CONNECT.
  void login(std::string_view token) {
    // One queued answer serves both calls below: it already completes the login, so PasswordAuth
    // needs no exchange of its own. The token arrives as the webvpn cookie, which the CONNECT
    // request sends back.
    gw->Answer(XmlAnswer(completeAnswer(""), {fmt::format("Set-Cookie: webvpn={}; path=/; Secure", token)}));
    ASSERT_TRUE(auth::InitAuth());
    ASSERT_TRUE(auth::PasswordAuth());
  }
};

TEST_F(TunnelTest, ConnectBytesAndTheRecord) {
  // The token holds a slash, a plus and equals signs, so the comparison below shows that the
  // cookie goes out unescaped.
  login("Tk/9+z==");
  gw->Answer(
      "HTTP/1.1 200 CONNECTED\r\n"
      "X-CSTP-Version: 1\r\n"
      "X-CSTP-Address: 198.18.100.7\r\n"
      "X-CSTP-Netmask: 255.255.255.0\r\n"
      "X-CSTP-Split-Exclude: 198.18.30.0/255.255.255.0\r\n"
      "X-CSTP-Split-Include: 198.18.10.0/255.255.255.0\r\n"
      "X-CSTP-MTU: 1290\r\n"
      "\r\n");
  auto cs = vpn::negotiateTunnel();
  ASSERT_TRUE(cs) << cs.error().text();
  auto reqs = gw->Requests();
  // The login made one request and the CONNECT is the second, which is why index 1 is examined
  // below.
  ASSERT_EQ(reqs.size(), 2u);
  // The secret can be read only after the call, because negotiateTunnel is what chooses it and
  // leaves it in the session.
  std::string secret = hex(session::Sess.PreMasterSecret);
  EXPECT_TRUE(secret.starts_with("fefd"));
  // Equality over the whole request pins the order of the headers, their spelling and the closing
  // blank line, and rules out any extra header.
  EXPECT_EQ(reqs[1], fmt::format("CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\n"
                                 "Host: {}\r\n"
                                 "User-Agent: vpn-desktop Linux_amd64 1.0.0\r\n"
                                 "Content-Type: application/xml\r\n"
                                 "Cookie: webvpn=Tk/9+z==\r\n"
                                 "X-CSTP-Base-MTU: 1333\r\n"
                                 "X-CSTP-Local-VPNAddress-IP4: 198.18.0.2\r\n"
                                 "X-CSTP-MTU: 1333\r\n"
                                 "X-CSTP-VPNAddress-Type: IPv4\r\n"
                                 "X-DTLS-Master-Secret: {}\r\n"
                                 "X-DTLS12-CipherSuite: {}\r\n"
                                 "\r\n",
                                 gw->hostWithPort(), secret, kSuites));
  auto& c = **cs;
  EXPECT_EQ(session::Sess.CSess(), *cs);
  EXPECT_EQ(c.Granted.ServerAddress, "127.0.0.1");
  EXPECT_EQ(c.Granted.VPNAddress, "198.18.100.7");
  // The answer decides the MTU: 1333 was offered in the request, 1290 was granted, and 1290 is
  // recorded.
  EXPECT_EQ(c.Granted.MTU, 1290);
  EXPECT_EQ(c.Granted.SplitInclude, (std::vector<std::string>{"198.18.10.0/255.255.255.0"}));
  // The gateway's own address is appended as a /32 after the excludes it sent, so that packets to
  // the gateway itself stay out of the tunnel they carry.
  EXPECT_EQ(c.Granted.SplitExclude, (std::vector<std::string>{"198.18.30.0/255.255.255.0", "127.0.0.1/32"}));
  // Only the prefix is checked, since the suite itself depends on what the two TLS sides agree on.
  EXPECT_TRUE(c.Granted.TLSCipherSuite.starts_with("TLS_")) << c.Granted.TLSCipherSuite;
  EXPECT_FALSE(connClosed());

  // Each request chooses a new secret.
  gw->Answer("HTTP/1.1 200 OK\r\nX-CSTP-Address: 198.18.100.8\r\n\r\n");
  // The second request runs on the same connection without a new login, and its answer says OK
  // where the first said CONNECTED, so the reason text does not matter.
  ASSERT_TRUE(vpn::negotiateTunnel());
  EXPECT_NE(hex(session::Sess.PreMasterSecret), secret);
  // The second answer sent no excludes, so the list is just the gateway's address: nothing carries
  // over from the first session.
  EXPECT_EQ((*session::Sess.CSess()).Granted.SplitExclude, (std::vector<std::string>{"127.0.0.1/32"}));
}

// Answer headers are the gateway's bytes: text that is not UTF-8 must not
// throw once the tunnel is current (its record is logged and reported).
TEST_F(TunnelTest, AnswerTextThatIsNotUtf8DoesNotThrow) {
  login("tok");
  // The byte 0xff can never occur in UTF-8, and 0xc3 opens a two-byte sequence that the line end
  // cuts short, so both kinds of bad text are covered.
  gw->Answer(
      "HTTP/1.1 200 CONNECTED\r\n"
      "X-CSTP-Address: 198.18.100.7\r\n"
      "X-CSTP-Netmask: \xff\r\n"
      "X-CSTP-Default-Domain: corp\xc3\r\n"
      "\r\n");
  // Declared outside the macro so that the checks after it can use the result. It starts as a
  // failure, so a call that never assigned it could not pass for a success.
  base::Result<std::shared_ptr<session::ConnSession>> cs = base::Fail("not run");
  ASSERT_NO_THROW(cs = vpn::negotiateTunnel());
  ASSERT_TRUE(cs) << cs.error().text();
  EXPECT_EQ(session::Sess.CSess(), *cs);
  // By default dump throws on bytes that are not UTF-8. The replace handler writes a substitute
  // character instead, so a caller that serializes the record needs this handler.
  EXPECT_NO_THROW((void)(*cs)->ToJson().dump(-1, ' ', false, json::error_handler_t::replace));
}

TEST_F(TunnelTest, RefusalClosesTheConnection) {
  login("tok");
  // The session object is global and may still hold a tunnel from an earlier test. Clearing it
  // makes the last check here mean that the refusal set none.
  session::Sess.SetCSess(nullptr);
  gw->Answer(HttpAnswer("403 Forbidden", ""));
  auto cs = vpn::negotiateTunnel();
  ASSERT_FALSE(cs);
  EXPECT_EQ(cs.error().text(), "403 Forbidden");
  EXPECT_TRUE(connClosed());
  EXPECT_EQ(session::Sess.CSess(), nullptr);
}

// The LAN address here is 198.18.0.2 and the gateway is 203.0.113.10.
TEST(TunnelValues, AddressesTheHostUsesElsewhereAreRefused) {
  struct Row {
    const char* address;
    std::string wantErr;  // empty: accepted
  } rows[] = {
      {"198.18.100.7", ""},
      {"223.255.255.254", ""},
      {"", R"(invalid tunnel address "")"},
      {"198.18.100", R"(invalid tunnel address "198.18.100")"},
      {"198.18.100.7\n", R"(invalid tunnel address "198.18.100.7\n")"},
      {"127.0.0.1", "the gateway's tunnel address 127.0.0.1 is refused: it is a loopback address"},
      {"127.255.0.9", "the gateway's tunnel address 127.255.0.9 is refused: it is a loopback address"},
      {"0.0.0.0", "the gateway's tunnel address 0.0.0.0 is refused: it is not a host address"},
      {"224.0.0.251", "the gateway's tunnel address 224.0.0.251 is refused: it is a multicast address"},
      {"239.255.255.255", "the gateway's tunnel address 239.255.255.255 is refused: it is a multicast address"},
      {"255.255.255.255", "the gateway's tunnel address 255.255.255.255 is refused: it is a reserved address"},
      {"198.18.0.2", "the gateway's tunnel address 198.18.0.2 is refused: it is this computer's own LAN address"},
      {"203.0.113.10", "the gateway's tunnel address 203.0.113.10 is refused: it is the gateway's own address"},
  };
  for (const auto& row : rows) {
    auto st = vpn::CheckTunnelAddress(row.address, "198.18.0.2", "203.0.113.10");
    // The error text is read only when the result is a failure. An address accepted by mistake
    // yields an empty string, which then differs from the expected message.
    if (row.wantErr.empty())
      EXPECT_TRUE(st) << row.address << ": " << st.error().text();
    else
      EXPECT_EQ(st ? "" : st.error().text(), row.wantErr) << row.address;
  }
  // Unknown LAN and gateway addresses refuse nothing more.
  EXPECT_TRUE(vpn::CheckTunnelAddress("198.18.0.2", "", ""));
}

// The largest MTU the tunnel takes is the largest packet that arrives whole:
// a frame one byte longer no longer fits the receive buffer.
TEST(TunnelValues, ClampedMtuFitsTheReceiveBuffer) {
  // Values above the limit come down to it, including the one directly above, so the boundary is
  // exact.
  for (int announced : {9000, 65535, vpn::kMaxTunnelMTU + 1}) EXPECT_EQ(vpn::FitMTU(announced), vpn::kMaxTunnelMTU);
  // Zero and negative values pass through unchanged and are not raised to the minimum. Zero is
  // also what the record holds when the gateway sends no MTU.
  for (int kept : {-1, 0, 1290, 1500, vpn::kMaxTunnelMTU}) EXPECT_EQ(vpn::FitMTU(kept), kept);
  // A positive value that is too small is raised: 100 becomes 576.
  EXPECT_EQ(vpn::FitMTU(100), 576);
  struct Row {
    size_t packet;
    bool fits;
  } rows[] = {{size_t(vpn::kMaxTunnelMTU), true}, {size_t(vpn::kMaxTunnelMTU) + 1, false}};
  for (const auto& row : rows) {
    // The frame has an 8-byte header with the payload length in bytes 4 and 5, high byte first. A
    // packet of 1290 bytes is 0x050a, giving 5 and 10.
    std::vector<uint8_t> wire = {'S', 'T', 'F', 1, uint8_t(row.packet >> 8), uint8_t(row.packet & 0xff), 0, 0};
    wire.resize(wire.size() + row.packet, 0x45);
    vpn::CstpDeframer d;
    size_t at = 0;
    // A success holding null means that no frame is complete yet. Starting in that state lets the
    // loop run, and it ends on a frame, an error or the end of the input.
    base::Result<proto::Payload*> f = nullptr;
    while (at < wire.size() && f && *f == nullptr) {
      // The order is fixed: Space lends the free part of the buffer, Commit says how many bytes
      // were put there, and Next tries to take a frame out of them.
      auto room = d.Space();
      // With no room left, zero bytes would be copied each time round and the loop would never
      // end, so this stops the test instead.
      ASSERT_FALSE(room.empty());
      size_t n = std::min(room.size(), wire.size() - at);
      std::memcpy(room.data(), wire.data() + at, n);
      d.Commit(n);
      at += n;
      f = d.Next();
    }
    // An error and a frame that never completes both count as not fitting, so the test does not
    // depend on how the deframer turns the longer packet away.
    EXPECT_EQ(f.has_value() && *f != nullptr, row.fits) << row.packet;
    if (f && *f) {
      EXPECT_EQ((*f)->len, row.packet);
      // The payload returned by Next belongs to the caller, who gives it back to the pool.
      proto::PoolPut(*f);
    }
  }
}

// A refused answer changes nothing: no current tunnel, the connection closed.
TEST_F(TunnelTest, RefusedTunnelAddressLeavesNoTunnel) {
  // One row fails on the address alone, the other only by comparison with the LAN address, which
  // shows that negotiateTunnel passes the real local address to the check.
  struct Row {
    const char* address;
    std::string wantErr;
  } rows[] = {
      {"127.0.0.5", "the gateway's tunnel address 127.0.0.5 is refused: it is a loopback address"},
      {"198.18.0.2", "the gateway's tunnel address 198.18.0.2 is refused: it is this computer's own LAN address"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    // The refusal in the row before closed the connection, so every row needs a login of its own.
    login("tok");
    session::Sess.SetCSess(nullptr);
    gw->Answer(fmt::format("HTTP/1.1 200 CONNECTED\r\nX-CSTP-Address: {}\r\nX-CSTP-MTU: 1290\r\n\r\n", row.address));
    auto cs = vpn::negotiateTunnel();
    ASSERT_FALSE(cs);
    // The status was 200, so this error comes from the address check and not from the HTTP answer.
    EXPECT_EQ(cs.error().text(), row.wantErr);
    EXPECT_TRUE(connClosed());
    EXPECT_EQ(session::Sess.CSess(), nullptr);
  }
}

TEST_F(TunnelTest, OversizedMtuIsClamped) {
  login("tok");
  gw->Answer("HTTP/1.1 200 CONNECTED\r\nX-CSTP-Address: 198.18.100.7\r\nX-CSTP-MTU: 9000\r\n\r\n");
  auto cs = vpn::negotiateTunnel();
  ASSERT_TRUE(cs) << cs.error().text();
  // The limit must reach the record itself: Granted is const, so nothing could lower the MTU after
  // the session is made.
  EXPECT_EQ((*cs)->Granted.MTU, vpn::kMaxTunnelMTU);
}

TEST_F(TunnelTest, DebugLogHoldsNoSecret) {
  // A writable array, because mkstemp replaces the six X characters with the name it chose.
  char path[] = "/tmp/velmo-login-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The file need only exist with a unique name; the logger gets the path, not this descriptor.
  close(fd);
  logger::Install(std::make_unique<logger::Logger>(path, logger::Level::Debug));
  base::Cfg.LogLevel = "Debug";

  auth::Prof.Username = "user-x7q";
  // The ampersand, the angle bracket and the quote need escaping in XML. The password could thus
  // be logged in a form that a search for the raw text misses, so the escaped beginning is
  // searched for as well.
  auth::Prof.Password = "pw&Zq<9\"";
  const std::string token = "TOKEN-5d1f9a";
  // Different from the token, so that a leak of either one is noticed separately.
  const std::string cookie = "COOKIE+a/b=";
  // This login takes two exchanges, unlike the helper's: the first answer is for InitAuth and the
  // next for PasswordAuth.
  gw->Answer(XmlAnswer(kInitAnswer));
  // A gateway that greets the user by name and sets the cookie beside the token.
  gw->Answer(XmlAnswer(R"(<?xml version="1.0" encoding="UTF-8"?>
<config-auth client="vpn" type="complete"><session-token>)" +
                           token + R"(</session-token>
<auth id="success"><banner>Welcome user-x7q, session )" +
                           token + R"(</banner></auth></config-auth>)",
                       {"Set-Cookie: webvpn=" + cookie + "; path=/"}));
  // The cookie is set again here, since the headers of this answer are logged as well and must not
  // reveal it.
  gw->Answer("HTTP/1.1 200 CONNECTED\r\nX-CSTP-Address: 198.18.100.7\r\nSet-Cookie: webvpn=" + cookie + "\r\n\r\n");
  ASSERT_TRUE(auth::InitAuth());
  ASSERT_TRUE(auth::PasswordAuth());
  // The token from the body is kept as the session token, even though a cookie with another value
  // came beside it.
  ASSERT_EQ(session::Sess.SessionToken, token);
  ASSERT_TRUE(vpn::negotiateTunnel());
  logger::Get().SetLevel(logger::Level::Info);  // the file logger stays installed, quiet

  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string log = ss.str();
  // The text is already in memory, so the file can go before the checks, and a failed one leaves
  // nothing behind.
  unlink(path);
  // The diagnostics are there ...
  EXPECT_NE(log.find("type=\"init\""), std::string::npos);
  // These marks prove that the login, the CONNECT headers and the session record were really
  // logged. Without them an empty log would pass the search for secrets.
  EXPECT_NE(log.find("type=\"auth-reply\""), std::string::npos);
  EXPECT_NE(log.find("请求参数："), std::string::npos);
  EXPECT_NE(log.find("X-CSTP-Address: 198.18.100.7"), std::string::npos);
  EXPECT_NE(log.find("cSess:"), std::string::npos);
  // ... the secrets are not.
  for (const std::string& secret : {auth::Prof.Username, auth::Prof.Password, std::string("pw&amp;Zq"), token, cookie,
                                    hex(session::Sess.PreMasterSecret)})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
}

}  // namespace
}  // namespace velmo::testing
