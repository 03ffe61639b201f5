// The environment's record: what each kind of variable reads as, and the
// table in docs/CONFIGURATION.md naming every variable the record reads.
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/env_settings.h"

namespace velmo::base {
namespace {

using Vars = std::map<std::string, std::string>;
using std::chrono::milliseconds;

TEST(EnvSettings, ValuesByKind) {
  struct Row {
    // Each map stands for the whole environment of its row, so the result doesn't depend on the
    // machine running the test. The checks capture nothing, which lets the lambdas convert to
    // plain function pointers.
    const char* name;
    Vars vars;
    void (*check)(const EnvSettings&);
  };
  const Row rows[] = {
      {"unset: every default",
       {},
       [](const EnvSettings& e) {
         // The log level reads as an empty string whether the variable is unset or empty, unlike
         // the resolver file and certificate folder, where the two cases differ.
         EXPECT_EQ(e.LogLevel, "");
         EXPECT_FALSE(e.InsecureSkipVerify);
         EXPECT_FALSE(e.FilePort);
         EXPECT_FALSE(e.LoginReadTimeout);
         EXPECT_FALSE(e.ResolvConf);
         EXPECT_FALSE(e.CertDir);
         EXPECT_FALSE(e.NoUdpGro);
         EXPECT_TRUE(e.Display.empty());
       }},
      {"empty",
       {{"VELMO_LOG_LEVEL", ""},
        {"VELMO_INSECURE_SKIP_VERIFY", ""},
        {"VELMO_FILE_PORT", ""},
        {"VELMO_LOGIN_READ_TIMEOUT_MS", ""},
        {"VELMO_RESOLV_CONF", ""},
        {"SSL_CERT_DIR", ""},
        {"VELMO_NO_UDP_GRO", ""},
        {"VELMO_NO_TUN_JOIN", ""},
        {"DISPLAY", ""}},
       [](const EnvSettings& e) {
         EXPECT_EQ(e.LogLevel, "");
         EXPECT_FALSE(e.InsecureSkipVerify);
         EXPECT_FALSE(e.FilePort);
         EXPECT_FALSE(e.LoginReadTimeout);
         // Set though empty: the file backend, OpenSSL's empty folder list,
         // the switches that only ask whether they are set.
         EXPECT_EQ(e.ResolvConf, "");
         EXPECT_EQ(e.CertDir, "");
         EXPECT_TRUE(e.NoUdpGro);
         EXPECT_TRUE(e.NoTunJoin);
         // The map holds just the display variables that are set, and an empty value still counts
         // as set.
         EXPECT_EQ(e.Display, (std::map<std::string, std::string>{{"DISPLAY", ""}}));
       }},
      {"bad numbers and words",
       {{"VELMO_FILE_PORT", "80a"},
        {"VELMO_BRIDGE_PORT", "65536"},
        {"VELMO_LOGIN_READ_TIMEOUT_MS", "0"},
        {"VELMO_INSECURE_SKIP_VERIFY", "on"},
        {"VELMO_AES_GCM", "OpenSSL"},
        {"VELMO_WINDOW_GPU", "yes"}},
       [](const EnvSettings& e) {
         // "80a" is refused as a whole, not read as 80, and 65536 is one past the largest port. A
         // refused value leaves the setting as if the variable were unset.
         EXPECT_FALSE(e.FilePort);
         EXPECT_FALSE(e.BridgePort);
         EXPECT_FALSE(e.LoginReadTimeout);
         // Switches take fixed words: "on" and "yes" don't count, while the good row shows "true"
         // and "1" accepted.
         EXPECT_FALSE(e.InsecureSkipVerify);
         // The match is case-sensitive: "OpenSSL" is refused here and "openssl" is taken below.
         EXPECT_FALSE(e.OpenSslAesGcm);
         EXPECT_FALSE(e.WindowGpu);
       }},
      {"too long a read timeout",
       {{"VELMO_LOGIN_READ_TIMEOUT_MS", "600001"}},
       [](const EnvSettings& e) { EXPECT_FALSE(e.LoginReadTimeout); }},
      {"good values",
       {{"VELMO_LOG_LEVEL", "Debug"},
        {"VELMO_INSECURE_SKIP_VERIFY", "true"},
        {"VELMO_NO_DTLS", "1"},
        {"VELMO_FILE_PORT", "0"},
        {"VELMO_BRIDGE_PORT", "65535"},
        {"VELMO_LOGIN_READ_TIMEOUT_MS", "600000"},
        {"VELMO_RESOLV_CONF", "/tmp/r"},
        {"VELMO_AES_GCM", "openssl"},
        {"VELMO_WINDOW_GPU", "1"},
        {"VELMO_WINDOW_AUTOMATION", "1"},
        {"HOME", "/home/u"},
        {"PKEXEC_UID", "1000"},
        {"XAUTHORITY", "/x"},
        {"USER", "not ours"}},
       [](const EnvSettings& e) {
         EXPECT_EQ(e.LogLevel, "Debug");
         EXPECT_TRUE(e.InsecureSkipVerify);
         EXPECT_TRUE(e.NoDTLS);
         // Port 0 is a real value. Comparing with 0 also proves that the setting is present, since
         // an empty optional is not equal to 0.
         EXPECT_EQ(e.FilePort, 0);
         EXPECT_EQ(e.BridgePort, 65535);
         // The longest timeout accepted; the row above shows 600001 refused, and 0 is refused as
         // well.
         EXPECT_EQ(e.LoginReadTimeout, milliseconds(600000));
         EXPECT_EQ(e.ResolvConf, "/tmp/r");
         EXPECT_TRUE(e.OpenSslAesGcm);
         EXPECT_TRUE(e.WindowGpu);
         EXPECT_TRUE(e.WindowAutomation);
         EXPECT_EQ(e.Home, "/home/u");
         EXPECT_EQ(e.PkexecUid, "1000");
         // USER is in the input but must not turn up here: variables the record doesn't know are
         // ignored.
         EXPECT_EQ(e.Display, (std::map<std::string, std::string>{{"XAUTHORITY", "/x"}}));
       }},
      // curl's order: the lower-case name, unless it is empty.
      {"proxies",
       {{"http_proxy", ""},
        {"HTTP_PROXY", "http://upper:3128"},
        {"https_proxy", "http://lower:3128"},
        {"HTTPS_PROXY", "http://upper:3128"},
        {"NO_PROXY", "example.test"}},
       [](const EnvSettings& e) {
         // The lower-case variable is set but empty, so the upper-case one is used; for https both
         // have values and the lower-case one wins.
         EXPECT_EQ(e.HttpProxy, "http://upper:3128");
         EXPECT_EQ(e.HttpsProxy, "http://lower:3128");
         // With no lower-case form set at all, the upper-case name is enough.
         EXPECT_EQ(e.NoProxy, "example.test");
       }},
  };
  for (const auto& row : rows) {
    // The checks run inside lambdas, so without this a failure would not say which row it came
    // from.
    SCOPED_TRACE(row.name);
    row.check(EnvSettingsFrom(row.vars));
  }
}

// The names the record asks for are the ones EnvNames gives, and the
// configuration table names each.
TEST(EnvSettings, EveryNameInTheTable) {
  // The lookup notes each name and answers that it is unset. A variable read only when another one
  // has a value would not be noted, so the reads must not depend on each other for this comparison
  // to hold.
  std::set<std::string> asked;
  (void)EnvSettingsFrom([&asked](const char* name) -> std::optional<std::string> {
    asked.insert(name);
    return std::nullopt;
  });
  // As sets, the two are compared without regard to order or repeats, and a name missing from
  // either side fails.
  const std::set<std::string> listed(EnvNames().begin(), EnvNames().end());
  EXPECT_EQ(asked, listed);

  // The source folder is joined to the path at compile time, so the test doesn't depend on the
  // working directory.
  std::ifstream in(VELMO_SOURCE_DIR "/docs/CONFIGURATION.md");
  ASSERT_TRUE(in) << "docs/CONFIGURATION.md";
  std::stringstream doc;
  doc << in.rdbuf();
  // The backticks on both sides stop a short name such as HOME from being found inside a longer
  // one.
  for (const auto& name : listed) EXPECT_NE(doc.str().find("`" + name + "`"), std::string::npos) << name;
}

}  // namespace
}  // namespace velmo::base
