/*
 * Runs ParseDTD on raw XML and checks what lands in the DTD it fills. One test parses a full
 * answer document and compares fields at several depths, from root attributes down to nested text.
 * The other passes documents that have to be refused and compares the start of the error text.
 * Each document gets a fresh DTD, so nothing carries over between parses.
 */
#include <gtest/gtest.h>

#include "proto/dtd.h"

namespace velmo::proto {
namespace {

TEST(DTD, ReadsTheFieldsTheLoginUses) {
  const char* doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<config-auth client="vpn" type="auth-request" aggregate-auth-version="2">
<version who="sg">9.12(4)</version>
<session-token><![CDATA[tok&1]]></session-token>
<opaque is-for="sg"><tunnel-group>TG</tunnel-group><group-alias>alias</group-alias><config-hash>42</config-hash></opaque>
<auth id="main">
<title>Login</title>
<message>Enter &quot;it&quot;</message>
<banner>Authorised use only</banner>
<error id="88" param1="bad password" param2="">Login failed: %s</error>
<form method="post" action="/+webvpn+/index.html">
<input type="text" name="username"></input>
<select name="group_list"><option value="a">Alpha</option><option>Beta<b>x</b></option></select>
</form>
</auth>
<device-id computer-name="pc" unique-id-global="G"></device-id>
<config client="vpn" type="private"><opaque is-for="vpn-client"><custom-attr>
<dynamic-split-include-domains><![CDATA[a.example,b.example]]></dynamic-split-include-domains>
</custom-attr></opaque></config>
</config-auth>)";
  DTD d;
  ASSERT_TRUE(ParseDTD(doc, d));
  EXPECT_EQ(d.XMLName, "config-auth");
  EXPECT_EQ(d.Type, "auth-request");
  EXPECT_EQ(d.AggregateAuthVersion, "2");
  EXPECT_EQ(d.Version, "9.12(4)");
  // CDATA text is taken as it stands, so the bare & survives, while &quot; in the message further
  // down is decoded to a quote.
  EXPECT_EQ(d.SessionToken, "tok&1");
  EXPECT_EQ(d.Opaque.TunnelGroup, "TG");
  EXPECT_EQ(d.Opaque.GroupAlias, "alias");
  EXPECT_EQ(d.Opaque.ConfigHash, "42");
  EXPECT_EQ(d.Auth.Message, "Enter \"it\"");
  EXPECT_EQ(d.Auth.Banner, "Authorised use only");
  EXPECT_EQ(d.Auth.Error.Param1, "bad password");
  EXPECT_EQ(d.Auth.Error.Value, "Login failed: %s");
  EXPECT_EQ(d.Auth.Form.Action, "/+webvpn+/index.html");
  // A group is the option's own text: Alpha wins over value="a", and the x in the nested b element
  // is not joined to Beta.
  EXPECT_EQ(d.Auth.Form.Groups, (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(d.DeviceId.ComputerName, "pc");
  EXPECT_EQ(d.DeviceId.UniqueIdGlobal, "G");
  EXPECT_EQ(d.Config.Opaque.CustomAttr.DynamicSplitIncludeDomains, "a.example,b.example");
  // The document has no such element; parsing still succeeds and the field stays empty.
  EXPECT_EQ(d.Config.Opaque.CustomAttr.DynamicSplitExcludeDomains, "");
}

TEST(DTD, RefusesWhatIsNotConfigAuth) {
  // The second document also has an html root, but it is not well-formed XML, and that is the
  // error expected for it.
  struct Row {
    const char* doc;
    const char* wantPrefix;
  } rows[] = {
      {"<html><body>404</body></html>", "expected element type <config-auth> but have <html>"},
      {"<!DOCTYPE html><html><head><meta charset=utf-8></head></html>", "XML syntax error"},
      {"<config-auth><unclosed></config-auth>", "XML syntax error"},
      {"", "EOF"},
  };
  for (const auto& r : rows) {
    DTD d;
    auto st = ParseDTD(r.doc, d);
    ASSERT_FALSE(st) << r.doc;
    EXPECT_TRUE(st.error().text().starts_with(r.wantPrefix)) << st.error().text();
  }
}

}  // namespace
}  // namespace velmo::proto
