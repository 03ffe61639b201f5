// The command line: every outcome of the parser, as a table.
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/config.h"
#include "control/cmdargs.h"

namespace velmo::control {
namespace {

using Outcome = BootArgs::Outcome;
using testing::HasSubstr;

// The version line of this build ("+dirty" when built from a changed tree).
const std::string kVersionLine = "版本号: V" + std::string(base::BuildVersion()) + "\n";

TEST(CmdArgsTest, ParseOutcomes) {
  struct Case {
    std::vector<std::string> words;  // after the program path
    Outcome outcome;
    CmdArgs args;
    std::string out;  // substring of standard output ("" : must be empty)
    std::string err;  // substring of standard error ("" : must be empty)
  } cases[] = {
      {{}, Outcome::Run, {}, "", ""},
      {{"--de"}, Outcome::Run, {.DontEscalate = true}, "", ""},
      {{"--escalate"}, Outcome::Run, {.Escalate = true}, "", ""},
      {{"--escalate", "--de"}, Outcome::Run, {.Escalate = true, .DontEscalate = true}, "", ""},
      {{"--de", "--de"}, Outcome::Run, {.DontEscalate = true}, "", ""},
      {{"stray", "--de"}, Outcome::Run, {.DontEscalate = true}, "", ""},
      {{"-v"}, Outcome::Version, {.Version = true}, kVersionLine, ""},
      {{"--version"}, Outcome::Version, {.Version = true}, kVersionLine, ""},
      {{"-h"}, Outcome::Help, {}, "--escalate", ""},
      {{"--de", "--help"}, Outcome::Help, {}, "查看当前版本", ""},
      // Unknown options: an error line, and the options before them stay.
      {{"--de", "-psn_0_12345"}, Outcome::Run, {.DontEscalate = true}, "", "-psn_0_12345"},
      {{"-psn_0_12345", "--de"}, Outcome::Run, {}, "", "-psn_0_12345"},
      {{"--bogus", "-h"}, Outcome::Run, {}, "", "--bogus"},
      {{"-v", "--bogus"}, Outcome::Version, {.Version = true}, kVersionLine, "--bogus"},
      // A value given to a flag.
      {{"--de=1"}, Outcome::Failed, {}, "", "解析参数错误: "},
      {{"--escalate=no", "--de"}, Outcome::Failed, {}, "", "解析参数错误: "},
      {{"-v=1"}, Outcome::Failed, {}, "", "解析参数错误: "},
      // Options end at a bare "--".
      {{"--", "--de"}, Outcome::Run, {}, "", ""},
      {{"--escalate", "--", "--bogus", "-h"}, Outcome::Run, {.Escalate = true}, "", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"/opt/velmo/velmo"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    std::ostringstream out, err;
    BootArgs got = parseBootArgs(argv, out, err);
    const std::string name = testing::PrintToString(c.words);
    EXPECT_EQ(got.outcome, c.outcome) << name;
    if (c.outcome != Outcome::Help && c.outcome != Outcome::Failed) {
      EXPECT_EQ(FormatCmdArgs(got.args), FormatCmdArgs(c.args)) << name;
    }
    if (c.out.empty()) {
      EXPECT_EQ(out.str(), "") << name;
    } else {
      EXPECT_THAT(out.str(), HasSubstr(c.out)) << name;
    }
    if (c.err.empty()) {
      EXPECT_EQ(err.str(), "") << name;
    } else {
      EXPECT_THAT(err.str(), HasSubstr(c.err)) << name;
    }
    if (c.outcome == Outcome::Failed) {
      // The parser's own line comes first, then the start-up's message with it.
      std::string e = err.str();
      auto cut = e.find('\n');
      ASSERT_NE(cut, std::string::npos) << name;
      EXPECT_EQ(e.substr(cut + 1), "解析参数错误: " + e.substr(0, cut) + "\n") << name;
    }
  }
}

TEST(CmdArgsTest, UsageListsEveryOptionWithItsDescription) {
  std::ostringstream out, err;
  ASSERT_EQ(parseBootArgs({"velmo", "-h"}, out, err).outcome, Outcome::Help);
  for (const char* s :
       {"--escalate", "提权执行", "--de", "禁止提权执行", "-v", "--version", "查看当前版本", "-h", "--help"}) {
    EXPECT_THAT(out.str(), HasSubstr(s));
  }
  // The whole of standard output is the usage text, built from argv[0] as it was given.
  EXPECT_EQ(out.str(), Usage("velmo"));
}

TEST(CmdArgsTest, RecordAndVersionTexts) {
  EXPECT_EQ(FormatCmdArgs({}), "{Escalate:false DontEscalate:false Version:false}");
  EXPECT_EQ(FormatCmdArgs({.Escalate = true, .Version = true}), "{Escalate:true DontEscalate:false Version:true}");
  EXPECT_EQ(VersionLine("1.0.0"), "版本号: V1.0.0\n");
  EXPECT_EQ(VersionLine("2.5.1+dirty"), "版本号: V2.5.1+dirty\n");
  // The build's version is the project version, marked when not committed.
  const std::string v(base::BuildVersion());
  EXPECT_TRUE(v == base::kAgentVersion || v == std::string(base::kAgentVersion) + "+dirty") << v;
}

}  // namespace
}  // namespace velmo::control
