// The elevation layer: the command each platform runs and the quoting that
// keeps a program path from changing the macOS script.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/elevate.h"
#include "base/env_settings.h"
#include "process.h"

namespace velmo::base {
namespace {

namespace fs = std::filesystem;

// Each entry strains a different quoting rule: an apostrophe ends a single-quoted shell word, a
// double quote or backslash matters inside an AppleScript literal, and $( ) or backticks would run
// a command.
const char* kAwkwardPaths[] = {
    "/Applications/Velmo.app/Contents/MacOS/velmo",
    "/Users/o'neil/My Apps/velmo",
    "/tmp/a\"b\\c/velmo",
    "/tmp/$(touch pwned)/`id`;velmo",
    "/tmp/new\nline/velmo",
    "",
};

TEST(ElevateTest, ShellQuotingGivesBackEveryWordUnchanged) {
  for (const char* path : kAwkwardPaths) {
    std::string out;
    // A real shell parses the quoted word, and printf '%s' prints it with no line end added, so
    // the output can be compared byte for byte.
    int rc = testing_support::Run({"/bin/sh", "-c", "printf '%s' " + shellQuote(path)}, {}, &out);
    EXPECT_EQ(rc, 0) << path;
    EXPECT_EQ(out, path);
  }
}

TEST(ElevateTest, AppleScriptOnlyQuotesTheCommand) {
  EXPECT_EQ(
      appleScriptElevation("/Applications/Velmo.app/Contents/MacOS/velmo", {"--escalate"}),
      R"(do shell script "'/Applications/Velmo.app/Contents/MacOS/velmo' '--escalate'" with administrator privileges)");
  // Two layers apply in turn: the shell form of it's is 'it'\''s', and the AppleScript literal
  // then doubles that backslash.
  EXPECT_EQ(appleScriptElevation(R"(/tmp/a"b\c/it's)", {"--escalate"}),
            R"(do shell script "'/tmp/a\"b\\c/it'\\''s' '--escalate'" with administrator privileges)");
  // Reading the literal back as AppleScript would gives the quoted shell command.
  for (const char* path : kAwkwardPaths) {
    std::string lit = appleScriptString(path);
    ASSERT_GE(lit.size(), 2u);
    std::string back;
    // Skips the enclosing quotes and takes whatever follows a backslash as it stands. A line end
    // therefore has to appear raw in the literal; written as \n it would read back as the letter
    // n.
    for (size_t i = 1; i + 1 < lit.size(); ++i) {
      if (lit[i] == '\\') {
        ++i;
      } else {
        EXPECT_NE(lit[i], '"') << "unescaped quote in " << lit;
      }
      back += lit[i];
    }
    EXPECT_EQ(back, path);
  }
}

TEST(ElevateTest, LinuxAsksPkexec) {
  EXPECT_EQ(elevationCommand("build/velmo", {"--escalate"}),
            (std::vector<std::string>{"/usr/bin/pkexec", "build/velmo", "--escalate"}));
}

TEST(ElevateTest, RunElevatedWaitsAndReportsTheStatus) {
  std::string tmpl = (fs::temp_directory_path() / "velmo-elevate-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so the template must be a writable string.
  fs::path dir = mkdtemp(tmpl.data());
  fs::path standIn = dir / "stand-in";
  // The script records its arguments one per line in a file beside itself, then exits with 7.
  std::ofstream(standIn) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexit 7\n";
  fs::permissions(standIn, fs::perms::owner_all);

  setenv(kElevateCommandEnv, standIn.c_str(), 1);
  base::LoadEnv();
  auto r = RunElevated("/opt/velmo", {"--escalate"});
  ASSERT_TRUE(r) << r.error().text();
  // A non-zero exit is still a successful result carrying the status; the missing program below is
  // what gives an error.
  EXPECT_EQ(*r, 7);
  std::ifstream args(standIn.string() + ".args");
  std::string all((std::istreambuf_iterator<char>(args)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "/opt/velmo\n--escalate\n");

  setenv(kElevateCommandEnv, (dir / "missing").c_str(), 1);
  base::LoadEnv();
  EXPECT_FALSE(RunElevated("/opt/velmo", {"--escalate"}));
  // Cleared and reloaded so that later tests in this process don't point at the folder removed
  // below.
  unsetenv(kElevateCommandEnv);
  base::LoadEnv();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmo::base
