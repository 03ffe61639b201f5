// The HTTP/1.1 request writer and the answer reader over a BufReader fed by
// a stream that hands its bytes out in small, uneven pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "proto/http.h"

namespace velmo::proto {
namespace {

using namespace std::string_literals;

// Feeds the reader from a fixed string in uneven pieces, so line ends, chunk sizes and bodies fall
// across read boundaries and a parser that expects a whole line from one read fails here. Writes
// are reported as fully taken and then dropped.
class PieceStream : public Stream {
 public:
  explicit PieceStream(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<uint8_t> p) override {
    // The end of the data is an error carrying kEOF, not a count of zero, so a caller can tell it
    // from a short read.
    if (pos_ == data_.size()) return base::Fail(std::string(kEOF));
    static constexpr size_t kSizes[] = {1, 3, 7, 2, 64, 5};
    // The smallest of the caller's room, the bytes left and the current step wins: on the 64 step
    // with a 16-byte span and 40 bytes left, 16 are copied. The step advances on each such call,
    // whichever limit applied.
    size_t n = std::min({p.size(), data_.size() - pos_, kSizes[reads_++ % 6]});
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  void SetReadDeadline(Clock::time_point) override {}
  void Close() override {}

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

TEST(HttpRequest, TunnelRequestBytes) {
  HttpRequest r;
  r.Method = "CONNECT";
  r.Host = "198.18.0.1:443";
  r.Target = "/CSCOSSLC/tunnel";
  // Given out of order on purpose: the expected bytes have Host first and the rest sorted by name.
  // X-DTLS-Master-Secret precedes X-DTLS12-CipherSuite because '-' sorts before '1'. With no body,
  // no Content-Length is written.
  r.Header = {{"User-Agent", "vpn-desktop Linux_amd64 1.0.0"},
              {"X-DTLS12-CipherSuite", "AES128-GCM-SHA256"},
              {"X-DTLS-Master-Secret", "fefd"},
              {"Cookie", "webvpn=a+b/c="},
              {"Content-Type", "application/xml"},
              {"X-CSTP-MTU", "1333"}};
  auto bytes = WriteRequest(r);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            "CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\n"
            "Host: 198.18.0.1:443\r\n"
            "User-Agent: vpn-desktop Linux_amd64 1.0.0\r\n"
            "Content-Type: application/xml\r\n"
            "Cookie: webvpn=a+b/c=\r\n"
            "X-CSTP-MTU: 1333\r\n"
            "X-DTLS-Master-Secret: fefd\r\n"
            "X-DTLS12-CipherSuite: AES128-GCM-SHA256\r\n"
            "\r\n");
}

TEST(HttpRequest, PostCarriesItsLengthAndEmptyTargetIsRoot) {
  HttpRequest r{"POST", "gw:443", "", {{"X-A", "1"}}, "<x/>"};
  auto bytes = WriteRequest(r);
  ASSERT_TRUE(bytes);
  // The length is counted from the body, four bytes for <x/>, and its line stands between Host and
  // the caller's own headers.
  EXPECT_EQ(*bytes, "POST / HTTP/1.1\r\nHost: gw:443\r\nContent-Length: 4\r\nX-A: 1\r\n\r\n<x/>");
}

TEST(HttpRequest, RefusesWhatCouldSplitTheRequest) {
  // Each row holds a character that would shift a boundary in the written bytes: a line end starts
  // a new header, a blank ends the target early, a colon ends the name early. The writer must
  // refuse the whole request, not escape or drop the character.
  struct Row {
    const char* name;
    HttpRequest r;
  } rows[] = {
      {"line end in the target", {"POST", "gw", "/a\r\nX-Evil: 1", {}, ""}},
      {"blank in the target", {"POST", "gw", "/a b", {}, ""}},
      {"absolute target", {"POST", "gw", "https://elsewhere/", {}, ""}},
      {"line end in a value", {"CONNECT", "gw", "/t", {{"Cookie", "webvpn=x\r\nX-Evil: 1"}}, ""}},
      {"colon in a name", {"CONNECT", "gw", "/t", {{"A:B", "x"}}, ""}},
  };
  for (const auto& row : rows) EXPECT_FALSE(WriteRequest(row.r)) << row.name;
}

TEST(HttpResponse, HeadKeepsWhatFollowsInTheReader) {
  // The s suffix on the joined literal keeps the zero bytes of the trailing frame; as a plain C
  // string the data would stop at the first of them.
  PieceStream s(
      "HTTP/1.1 200 CONNECTED\r\n"
      "X-CSTP-DNS: 198.18.0.53\r\n"
      "x-cstp-dns: 198.18.0.54\r\n"
      "X-CSTP-Banner: first\r\n"
      "  continued\r\n"
      "Set-Cookie:webvpn=v1\r\n"
      "\r\n"
      "STF\x01\x00\x00\x03\x00"s);
  BufReader br(&s);
  auto r = ReadResponseHead(br);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Proto, "HTTP/1.1");
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Status, "200 CONNECTED");
  // Names match without regard to case, and repeated headers keep their order of arrival.
  EXPECT_EQ(r->Header.All("X-CSTP-DNS"), (std::vector<std::string>{"198.18.0.53", "198.18.0.54"}));
  // A line that starts with blanks continues the value before it, joined by a single blank.
  EXPECT_EQ(r->Header.First("X-CSTP-Banner"), "first continued");
  EXPECT_EQ(FindSetCookie(r->Header, "webvpn"), "v1");
  uint8_t frame[8];
  // The head parser may already have pulled these bytes into the reader's buffer, so they must be
  // read through br; reading the stream directly could miss them.
  ASSERT_TRUE(br.ReadFull(frame));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), 8), std::string("STF\x01\x00\x00\x03\x00", 8));
}

TEST(HttpResponse, Bodies) {
  // Chunk sizes are hexadecimal: in the chunked row 4 covers "<con" and b covers the 11 bytes of
  // "fig-auth/>" with its line end. In the wrapping rows 64 means 100 bytes, and 5 +
  // 0xfffffffffffffffb is 2^64, which is 0 in 64 bits, so a limit check on the plain sum would
  // pass.
  struct Row {
    const char* name;
    std::string wire;
    std::string wantBody;
    std::string wantErr;  // empty: success
    std::string after;    // bytes left for the next reader
  } rows[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloNEXT", "hello", "", "NEXT"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\n<con\r\nb\r\nfig-auth/>\n\r\n0\r\nT: "
       "1\r\n\r\nNEXT",
       "<config-auth/>\n", "", "NEXT"},
      {"no length: to the end", "HTTP/1.1 200 OK\r\n\r\nall of it", "all of it", "", ""},
      {"no body on 204", "HTTP/1.1 204 No Content\r\n\r\nNEXT", "", "", "NEXT"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "", "unexpected EOF", ""},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "", "bad Content-Length", ""},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "", "http: malformed chunk", ""},
      // 100 + 0xffffffffffffff9c wraps to 0: the body must not shrink under the read.
      {"chunk length wrapping the total (heap)",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n"s + std::string(100, 'a') +
           "\r\nffffffffffffff9c\r\n" + std::string(300, 'b'),
       "", "http: response body too large", ""},
      // The same with a body still inside the string object itself.
      {"chunk length wrapping the total (in place)",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nfffffffffffffffb\r\n"s +
           std::string(300, 'b'),
       "", "http: response body too large", ""},
      {"chunk length beyond 64 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", "",
       "http: malformed chunk length", ""},
      {"content length beyond the limit", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nabc", "",
       "http: response body too large", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PieceStream s(row.wire);
    BufReader br(&s);
    auto r = ReadResponseHead(br);
    // The head must parse in every row, even with a bad Content-Length; the length is judged only
    // when the body is read.
    ASSERT_TRUE(r) << r.error().text();
    auto st = ReadResponseBody(br, *r, "POST");
    if (row.wantErr.empty()) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(r->Body, row.wantBody);
      std::string got;
      uint8_t b[16];
      // One read may give fewer bytes than asked for, so the loop gathers until the expected count
      // is there. An error ends it, and missing bytes then show up as a mismatch below.
      while (got.size() < row.after.size()) {
        auto n = br.Read(b);
        if (!n) break;
        got.append(reinterpret_cast<char*>(b), *n);
      }
      EXPECT_EQ(got, row.after);
    } else {
      ASSERT_FALSE(st);
      // Only the start of the text is compared, which leaves room for detail after the fixed
      // words.
      EXPECT_TRUE(st.error().text().starts_with(row.wantErr)) << st.error().text();
    }
  }
}

TEST(HttpResponse, MalformedHeads) {
  // In order: another protocol, a two-digit status, a signed status, a header without a colon, and
  // a head that ends before its blank line. "-04" has the right width, so a length check alone
  // would let it through.
  for (const char* wire : {"SSH-2.0-OpenSSH\r\n\r\n", "HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 -04 OK\r\n\r\n",
                           "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "HTTP/1.1 200 OK\r\nX: 1\r\n"}) {
    PieceStream s(wire);
    BufReader br(&s);
    EXPECT_FALSE(ReadResponseHead(br)) << wire;
  }
}

TEST(SetCookie, ExactNameVerbatimValue) {
  HttpHeaders h;
  // This name and webvpnc both begin with or extend "webvpn", so a prefix match would return the
  // wrong cookie.
  h.Add("Set-Cookie", "webvpncontext=ctx; path=/");
  h.Add("set-cookie", "webvpnc=; path=/");
  h.Add("Set-Cookie", "webvpn=Ab+/cd==@1@2; path=/; Secure");
  h.Add("Set-Cookie", "webvpn=later");
  // The value runs from the first '=' to the ';', so its own '=' and '@' characters survive, and
  // the first of two cookies with the same name wins.
  EXPECT_EQ(FindSetCookie(h, "webvpn"), "Ab+/cd==@1@2");
  // An empty cookie and an absent one both read as an empty string; callers can't tell them apart
  // by this result.
  EXPECT_EQ(FindSetCookie(h, "webvpnc"), "");
  EXPECT_EQ(FindSetCookie(h, "absent"), "");
}

}  // namespace
}  // namespace velmo::proto
