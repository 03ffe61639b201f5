// The real runner on harmless programs: no shell, one value one argument,
// output and error together, standard input, the error form, the time limit.
#include <gtest/gtest.h>

#include "vpnc/command.h"

namespace velmo::vpnc {
namespace {

// Arguments reach the program as they stand: echo prints $(id) and ; literally. The shell case
// works because the shell is itself the program that is named.
TEST(ExecRunner, RunsWithoutShell) {
  ExecRunner runner;
  std::string out;
  struct Case {
    Command c;
    bool ok;
    std::string wantOutput;
    std::string wantError;
  } cases[] = {
      {{"/bin/echo", {"a b", "$(id)", ";", "-n x"}, ""}, true, "a b $(id) ; -n x\n", ""},
      {{"/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, ""},
       false,
       "out\nerr\n",
       "exit status 3 /bin/sh -c echo out; echo err >&2; exit 3 out\nerr\n"},
      {{"/bin/cat", {}, "line one\nline two"}, true, "line one\nline two", ""},
      {{"/nonexistent/velmo-tool", {"x"}, ""},
       false,
       "",
       "fork/exec /nonexistent/velmo-tool: No such file or directory /nonexistent/velmo-tool x "},
  };
  for (const Case& c : cases) {
    // out is shared by the cases and not reset between them, so the empty output wanted from the
    // failed start, right after cat's two lines, also shows that Run replaces old text.
    auto s = runner.Run(c.c, out);
    EXPECT_EQ(bool(s), c.ok) << c.c.String();
    EXPECT_EQ(out, c.wantOutput) << c.c.String();
    if (!c.ok) {
      EXPECT_EQ(s.error().text(), c.wantError);
    }
  }
}

TEST(ExecRunner, KillsAtTheTimeLimit) {
  // The program would take 30 s against a limit of 50 ms, so a normal exit cannot be mistaken for
  // the kill.
  ExecRunner runner(std::chrono::milliseconds(50));
  std::string out;
  auto s = runner.Run({"/bin/sleep", {"30"}, ""}, out);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("time limit of 50 ms exceeded /bin/sleep 30")) << s.error().text();
}

TEST(ExecRunner, StopsAtFirstFailure) {
  ExecRunner runner;
  // The third command would fail with status 9. Status 1 in the error shows that the list ended at
  // the second.
  auto s = ExecCmd(runner, {{"/bin/true", {}, ""}, {"/bin/false", {}, ""}, {"/bin/sh", {"-c", "exit 9"}, ""}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "exit status 1 /bin/false ");
}

TEST(Templates, OneValueOneArgument) {
  Command c = FromTemplate("route add -net %s %s", {"198.18.0.0/15", "a b"});
  // The blank inside "a b" does not split it, because values are put in after the template is
  // divided into arguments.
  EXPECT_EQ(c.program, "/sbin/route");
  EXPECT_EQ(c.args, (std::vector<std::string>{"add", "-net", "198.18.0.0/15", "a b"}));
  // A placeholder without a value throws, and so does a template whose program is sh.
  EXPECT_THROW(FromTemplate("route add %s", {}), std::logic_error);
  EXPECT_THROW(FromTemplate("sh -c %s", {"x"}), std::logic_error);
  EXPECT_EQ(FillText("a %s b %s", {"1", "2"}), "a 1 b 2");
}

}  // namespace
}  // namespace velmo::vpnc
