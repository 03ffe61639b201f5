// Small pieces of the login: text helpers, the XML escaping of the
// templates, the host facts, the common headers.
#include <gtest/gtest.h>

#include "auth/host_facts.h"
#include "auth/templates.h"
#include "base/config.h"
#include "utils/common_header.h"
#include "utils/text.h"

namespace velmo {
namespace {

// Pins down the exact output of small string and header helpers that the login builds on, mostly
// as input and expected text. The tests are independent, except that the header test writes to the
// global base::Cfg and leaves its values there. The host facts test reads the real machine at its
// end and so expects to run on Linux.
TEST(RemoveBetween, Cases) {
  struct Row {
    std::string in, start, end, want;
  } rows[] = {
      {"a<auth>\n  <u>x</u>\n</auth>b", "<auth>", "</auth>", "ab"},
      {"1<t>a</t>2<t>b</t>3", "<t>", "</t>", "123"},
      {"x<t>never closed", "<t>", "</t>", "x<t>never closed"},
      {"a.*b[c]d", ".*", "[c]", "ad"},  // literal, not a pattern
      {"s<t>1<t>2</t>e", "<t>", "</t>", "se"},
      {"", "<t>", "</t>", ""},
  };
  // The cut runs from the first start mark to the first end mark after it, so "s<t>1<t>2</t>e"
  // loses the inner <t> too and gives "se".
  for (const auto& r : rows) EXPECT_EQ(utils::RemoveBetween(r.in, r.start, r.end), r.want) << r.in;
}

TEST(TextHelpers, FirstUpperAndInArray) {
  EXPECT_EQ(utils::FirstUpper("darwin_amd64"), "Darwin_amd64");
  EXPECT_EQ(utils::FirstUpper(""), "");
  EXPECT_EQ(utils::FirstUpper("Linux"), "Linux");
  EXPECT_TRUE(utils::InArray("B", {"A", "B"}));
  EXPECT_FALSE(utils::InArray("b", {"A", "B"}));
  EXPECT_FALSE(utils::InArray("", {}));
}

TEST(CommonHeader, UserAgentAndContentType) {
  base::Cfg.CompatMode = true;
  base::Cfg.AgentName = "other";
  base::Cfg.AgentVersion = "1.0.0";
  std::map<std::string, std::string> h = {{"User-Agent", "old"}};
  utils::SetCommonHeader(h);
  // The old User-Agent is replaced, and in CompatMode the configured name "other" gives way to
  // "vpn-desktop", in Cfg as well.
  EXPECT_EQ(h["User-Agent"], "vpn-desktop Linux_amd64 1.0.0");
  EXPECT_EQ(h["Content-Type"], "application/xml");
  EXPECT_EQ(base::Cfg.AgentName, "vpn-desktop");
}

TEST(XmlEscape, EveryInsertedValue) {
  EXPECT_EQ(auth::XmlEscape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_EQ(auth::XmlEscape("t\tn\nr\r"), "t&#x9;n&#xA;r&#xD;");
  // The control byte 0x01 and the stray byte 0xFF each become U+FFFD (EF BF BD in UTF-8), while
  // valid multi-byte characters pass unchanged.
  EXPECT_EQ(auth::XmlEscape(std::string("\x01", 1) + "\xff" + "密码"), "\xEF\xBF\xBD\xEF\xBF\xBD密码");
}

TEST(HostFacts, OsReleaseAndVersion) {
  EXPECT_EQ(auth::OsReleaseVersion("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n"), "12");
  EXPECT_EQ(auth::OsReleaseVersion("VERSION_ID=22.04\n"), "22.04");
  EXPECT_EQ(auth::OsReleaseVersion("ID=arch\n"), "");
  EXPECT_EQ(auth::FirstPiece("13.6.1 (22G313)"), "13.6.1");
  auto f = auth::ReadHostFacts();
  EXPECT_EQ(f.OSName, "linux");
}

}  // namespace
}  // namespace velmo
