// The window host's pure pieces: whom the host runs as, what it inherits,
// what crosses the re-launch in the display file, and the menu texts; and
// the core's side of the host channel against a stand-in host (sh).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/elevate.h"
#include "base/env_settings.h"
#include "desktop/lang_setting.h"
#include "desktop/launcher.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

TEST(LangSetting, OnlyExactlyZhCnGivesChinese) {
  // The near misses matter: "zh-cn" differs in case and "zh-CN " has a trailing space, and both
  // must give the English texts, as the empty setting does.
  struct Case {
    const char* lang;
    const char* name;
    const char* open;
    const char* close;
    const char* selectAll;
  } cases[] = {
      {"zh-CN", "Velmo移动办公", "打开主程序", "退出", "全选"},
      {"zh-cn", "Velmo Mobile Office", "Open", "Exit", "Select All"},
      {"en-US", "Velmo Mobile Office", "Open", "Exit", "Select All"},
      {"", "Velmo Mobile Office", "Open", "Exit", "Select All"},
      {"zh-CN ", "Velmo Mobile Office", "Open", "Exit", "Select All"},
  };
  for (const auto& c : cases) {
    auto t = desktop::LangSettingFor(c.lang);
    EXPECT_EQ(t.Name, c.name) << c.lang;
    EXPECT_EQ(t.Open, c.open) << c.lang;
    EXPECT_EQ(t.Close, c.close) << c.lang;
    EXPECT_EQ(t.SelectAll, c.selectAll) << c.lang;
  }
  auto zh = desktop::LangSettingFor("zh-CN");
  // Joining the three texts lets one comparison cover them; swapping two of them would change the
  // joined string.
  EXPECT_EQ(zh.Copy + zh.Paste + zh.Cut, "拷贝粘贴剪切");
  auto en = desktop::LangSettingFor("en-US");
  EXPECT_EQ(en.Copy + en.Paste + en.Cut, "CopyPasteCut");
}

TEST(InvokingUser, OnlyARootCoreOnSomeonesBehalfDrops) {
  // The drop cases need a uid that has an account and isn't root. The runner's own uid serves,
  // except when the tests run as root, where 65534, usually "nobody" on Linux, takes its place.
  const std::string self = std::to_string(::getuid() == 0 ? 65534 : ::getuid());
  // pkexec and sudo stand for the values of the callers' variables, with nullptr for an unset one.
  // user and error together describe three outcomes: run on as is, drop to a user, or refuse.
  struct Case {
    uid_t euid;
    const char* pkexec;
    const char* sudo;
    bool user;   // a user to drop to
    bool error;  // refused outright
  } cases[] = {
      {1000, "1000", nullptr, false, false},    // not root: runs as it is
      {0, nullptr, nullptr, false, false},      // root by itself
      {0, "0", nullptr, false, false},          // root asked for root
      {0, "12x", nullptr, false, false},        // not a number
      {0, "-5", nullptr, false, false},         // not a uid
      {0, self.c_str(), nullptr, true, false},  // pkexec's caller
      {0, nullptr, self.c_str(), true, false},  // sudo's caller
      {0, "", self.c_str(), true, false},       // empty PKEXEC_UID: sudo's
      {0, "2147480000", nullptr, false, true},  // names no account: never root
  };
  for (const auto& c : cases) {
    auto u = desktop::InvokingUser(c.euid, c.pkexec, c.sudo);
    // Names the case in a failure message; "-" marks an unset variable, so it can be told from an
    // empty one.
    const std::string what = std::string(c.pkexec ? c.pkexec : "-") + "/" + (c.sudo ? c.sudo : "-");
    ASSERT_EQ(!u, c.error) << what;
    // The inner optional may be read just when there was no error; for a refused case the check
    // above is the whole test.
    if (u) {
      EXPECT_EQ(u->has_value(), c.user) << what;
    }
  }
}

TEST(HostEnvironment, TheUsersHomeAndNoneOfRootsSession) {
  std::vector<std::string> core = {"HOME=/root",
                                   "USER=root",
                                   "PATH=/usr/bin",
                                   "XAUTHORITY=/root/.Xauthority",
                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus",
                                   "VELMO_CA_FILE=/ca.pem"};
  std::vector<char*> envp;
  // envp borrows pointers into the strings of core, so core must not grow or change from here on.
  for (auto& e : core) envp.push_back(e.data());
  // The array ends in a null pointer, as the system's environ does.
  envp.push_back(nullptr);
  desktop::HostUser user{1000, 1000, "alice", "/home/alice"};
  auto env =
      desktop::HostEnvironment(envp.data(), user, {{"DISPLAY", ":1"}, {"XAUTHORITY", "/home/alice/.Xauthority"}});
  // The match is exact, so it also shows what is gone: root's bus address is dropped because the
  // display map offers no replacement, while XAUTHORITY is replaced from it. LOGNAME appears
  // although the core's environment had none.
  EXPECT_THAT(
      env, testing::UnorderedElementsAre("HOME=/home/alice", "USER=alice", "LOGNAME=alice", "PATH=/usr/bin",
                                         "VELMO_CA_FILE=/ca.pem", "DISPLAY=:1", "XAUTHORITY=/home/alice/.Xauthority"));
  // Without a user to drop to, the core's own session stays.
  auto same = desktop::HostEnvironment(envp.data(), std::nullopt, {});
  // Root's XAUTHORITY, removed in the case above, survives here because std::nullopt means that
  // nobody is dropped to.
  EXPECT_THAT(same, testing::Contains("XAUTHORITY=/root/.Xauthority"));
}

TEST(DisplayEnvironment, OnlyTheFiveNamesWithPlainValues) {
  // The first five lines are to be kept and the rest ignored. DISPLAY2 shows that names are
  // compared whole, not by prefix, and the empty XAUTHORITY at the end must not wipe out the value
  // read earlier.
  const std::string text =
      "DISPLAY=:0\n"
      "WAYLAND_DISPLAY=wayland-0\n"
      "XAUTHORITY=/home/a/.Xauthority\n"
      "XDG_RUNTIME_DIR=/run/user/1000\n"
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus\n"
      "LD_PRELOAD=/tmp/evil.so\n"
      "PATH=/tmp\n"
      "DISPLAY2=:9\n"
      "no equals sign\n"
      "XAUTHORITY=\n";
  auto vars = base::ParseDisplayEnvironment(text);
  EXPECT_EQ(vars, (std::map<std::string, std::string>{{"DISPLAY", ":0"},
                                                      {"WAYLAND_DISPLAY", "wayland-0"},
                                                      {"XAUTHORITY", "/home/a/.Xauthority"},
                                                      {"XDG_RUNTIME_DIR", "/run/user/1000"},
                                                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}}));
  // A control character or an overlong value drops the line; the writer
  // never writes what the reader would drop.
  EXPECT_TRUE(base::ParseDisplayEnvironment("DISPLAY=:0\rX\n").empty());
  EXPECT_TRUE(base::ParseDisplayEnvironment("DISPLAY=" + std::string(2000, 'x') + "\n").empty());
  // LD_PRELOAD falls out by its name, XAUTHORITY by its value: written as it stands, "a\nb" would
  // put "b" on a line of its own, where a reader would take it for a separate entry.
  EXPECT_EQ(base::FormatDisplayEnvironment({{"DISPLAY", ":0"}, {"LD_PRELOAD", "x"}, {"XAUTHORITY", "a\nb"}}),
            "DISPLAY=:0\n");
}

// Gives each test a home folder of its own with an empty .velmo inside, so the real display file
// of whoever runs the tests isn't touched.
class DisplayFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmo-display-XXXXXX").string();
    home_ = mkdtemp(tmpl.data());
    // An ofstream doesn't create missing folders, so .velmo has to be there before write() is
    // used.
    fs::create_directories(home_ / ".velmo");
  }
  void TearDown() override { fs::remove_all(home_); }
  // Puts a display file with the given text and exact mode in place. The mode is set with chmod
  // after the stream has closed, because a file's creation mode is cut down by the umask, which
  // could hide the 0620 and 0602 cases.
  void write(const std::string& text, mode_t mode) {
    const auto p = home_ / ".velmo" / "display.env";
    // Removing the old file first gives each call a new one, with nothing carried over from the
    // case before.
    fs::remove(p);
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }
  fs::path home_;
};

TEST_F(DisplayFile, ReadOnlyWhenPrivateToTheInvokingUser) {
  const uid_t me = ::getuid();
  // A missing file is a success with an empty map, not an error; the direct use of -> relies on
  // that.
  EXPECT_TRUE(base::LoadDisplayEnvironment(home_.string(), me)->empty()) << "no file: nothing to pass on";

  write("DISPLAY=:3\n", 0600);
  auto ok = base::LoadDisplayEnvironment(home_.string(), me);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("DISPLAY"), ":3");

  // The file still belongs to the runner; asking for me + 1 as the owner creates the mismatch
  // without needing a second account.
  EXPECT_FALSE(base::LoadDisplayEnvironment(home_.string(), me + 1)) << "another user's file";
  write("DISPLAY=:3\n", 0620);
  EXPECT_FALSE(base::LoadDisplayEnvironment(home_.string(), me)) << "group-writable";
  write("DISPLAY=:3\n", 0602);
  EXPECT_FALSE(base::LoadDisplayEnvironment(home_.string(), me)) << "writable by others";

  // A planted link is not followed.
  const auto target = home_ / "elsewhere";
  // The target has a good line, the right owner and mode 0600, so the link itself is the one thing
  // left to refuse.
  std::ofstream(target) << "DISPLAY=:4\n";
  ::chmod(target.c_str(), 0600);
  fs::remove(home_ / ".velmo" / "display.env");
  fs::create_symlink(target, home_ / ".velmo" / "display.env");
  EXPECT_FALSE(base::LoadDisplayEnvironment(home_.string(), me));
}

TEST_F(DisplayFile, SavedPrivatelyAndRemoved) {
  ::setenv("DISPLAY", ":7", 1);
  ::setenv("XAUTHORITY", "/x/.Xauthority", 1);
  // LoadEnv runs after the variables are changed and before the save, here and again below once
  // they are unset. Keep that order when adding a case.
  base::LoadEnv();
  ASSERT_TRUE(base::SaveDisplayEnvironment(home_.string()));
  const auto p = base::DisplayEnvironmentPath(home_.string());
  struct stat st {};
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reading back with the runner's uid also shows that the saved file passes the reader's own
  // checks on owner and mode.
  auto back = base::LoadDisplayEnvironment(home_.string(), ::getuid());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("DISPLAY"), ":7");
  EXPECT_EQ(back->at("XAUTHORITY"), "/x/.Xauthority");
  // The removal also prepares the next part: with the old file gone, a file found after the second
  // save could come just from that save.
  base::RemoveDisplayEnvironment(home_.string());
  EXPECT_FALSE(fs::exists(p));

  // Nothing set: no file at all.
  for (const char* k : base::kDisplayVariables) ::unsetenv(k);
  base::LoadEnv();
  // Having nothing to save still counts as success, so a caller can't tell from the result whether
  // a file was written.
  ASSERT_TRUE(base::SaveDisplayEnvironment(home_.string()));
  EXPECT_FALSE(fs::exists(p));
}

TEST(WindowHostConfig, RoundTripsAndRefusesOneWithoutItsPage) {
  desktop::WindowHostConfig c;
  c.page = "http://127.0.0.1:30501/#/login";
  c.script = "x";
  c.texts = {{"Open", "打开主程序"}};
  c.automation = true;
  c.gpu = true;
  c.display = ":7";
  auto back = desktop::WindowHostConfigFromJson(desktop::ToJson(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->page, c.page);
  EXPECT_EQ(back->texts, c.texts);
  EXPECT_TRUE(back->automation);
  EXPECT_TRUE(back->gpu);
  EXPECT_EQ(back->display, ":7");
  auto j = desktop::ToJson(c);
  EXPECT_FALSE(j.contains("token"));  // the bridge is the page's business, not the host's
  // The other fields are still good, so the wrong type of page is by itself enough to refuse. The
  // empty object below covers a page that is absent.
  j["page"] = 5;
  EXPECT_FALSE(desktop::WindowHostConfigFromJson(j));
  EXPECT_FALSE(desktop::WindowHostConfigFromJson(nlohmann::json::object()));
}

TEST(HostProtocol, OneFramePerLineAndTheHostsNamesKnown) {
  const std::string line = desktop::HostLine("window.texts", {{"texts", {{"Name", "a\nb\u2028"}}}});
  // find gives the first newline, so equality with the last index proves there is exactly one, at
  // the end. The newline inside "a\nb" must therefore travel escaped, or the reader would split
  // the frame in two.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // The parser is given the line without its terminating newline.
  auto back = desktop::ParseHostLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, "window.texts");
  EXPECT_EQ(back->second["texts"]["Name"], "a\nb\u2028");
  // In turn: nothing, broken JSON, JSON that isn't an object, a name that isn't a string, and no
  // name.
  for (const char* bad : {"", "{", "[]", "{\"name\":1}", "{\"payload\":{}}"})
    EXPECT_FALSE(desktop::ParseHostLine(bad)) << bad;
  for (const char* n :
       {"window.host.ready", "window.host.failed", "window.op", "window.op.done", "window.texts", "tunnel.state",
        "window.menu.close", "app.cmd.quit", "window.event.closed", "app.close", "app.crash"})
    EXPECT_TRUE(desktop::IsHostOnlyFrame(n)) << n;
  // "window.host" is the beginning of two host names but not one itself, so a prefix match would
  // fail here.
  for (const char* n : {"window.show", "hide", "mini", "close", "connect", "setting.update", "window.host"})
    EXPECT_FALSE(desktop::IsHostOnlyFrame(n)) << n;
}

// A stand-in host: reads its configuration line, says ready, answers each
// window operation, writes every frame it got to a file and ends on "quit".
class StandInHost : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests apart when they run in parallel; clearing the folder
    // first deals with leftovers from an earlier process that had the same id.
    dir_ = fs::temp_directory_path() / ("velmo-host-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    exe_ = (dir_ / "host").string();
    // Descriptor 3 carries both directions. Configurations and frames are appended, so the line
    // count of "configs" is the number of hosts started, and "frames" runs on across a restart.
    // The shell takes the first matching pattern, so "quit" and "close" must stand before the
    // general window.op branch. An operation with id 7 is answered by a window.op.done with id 7
    // and a null error; "close" gets that answer before the script exits, "quit" gets none.
    std::ofstream(exe_)
        << "#!/bin/sh\n"
           "[ \"$1\" = --window-host ] || exit 3\n"
           "IFS= read -r cfg <&3\n"
           "printf '%s\\n' \"$cfg\" >> \"$VELMO_TEST_DIR/configs\"\n"
           "printf '%s\\n' '{\"name\":\"window.host.ready\"}' >&3\n"
           "while IFS= read -r line <&3; do\n"
           "  printf '%s\\n' \"$line\" >> \"$VELMO_TEST_DIR/frames\"\n"
           "  case \"$line\" in\n"
           "    *'\"op\":\"quit\"'*) exit 0;;\n"
           "    *'\"op\":\"close\"'*) id=$(printf '%s' \"$line\" | sed -n 's/.*\"id\":\\([0-9]*\\).*/\\1/p')\n"
           "      printf '{\"name\":\"window.op.done\",\"payload\":{\"id\":%s,\"error\":null}}\\n' \"$id\" >&3; exit "
           "0;;\n"
           "    *'\"window.op\"'*) id=$(printf '%s' \"$line\" | sed -n 's/.*\"id\":\\([0-9]*\\).*/\\1/p')\n"
           "      printf '{\"name\":\"window.op.done\",\"payload\":{\"id\":%s,\"error\":null}}\\n' \"$id\" >&3;;\n"
           "  esac\n"
           "done\n";
    // A newly written file has no execute permission, and the host is started by running it.
    fs::permissions(exe_, fs::perms::owner_all);
    ::setenv("VELMO_TEST_DIR", dir_.c_str(), 1);
    config_.page = "http://127.0.0.1:1/#/login";
    config_.script = "x";
  }
  void TearDown() override {
    ::unsetenv("VELMO_TEST_DIR");
    fs::remove_all(dir_);
  }
  // A file that isn't there yet reads as no lines, so a test can begin polling before the host has
  // written anything.
  std::vector<std::string> lines(const char* file) const {
    std::ifstream in(dir_ / file);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Polls up to 100 times with 50 ms between tries, about five seconds plus the time f takes, and
  // returns at the first success. Use it for what the host process does in its own time.
  template <class F>
  bool eventually(F f) {
    for (int i = 0; i < 100; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Returns a copy made under the lock, so a test can compare it while the recorder may still be
  // adding names.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The handler keeps a pointer to the fixture, so the host must be gone before the fixture is.
  // The tests ensure this by holding the host as a local variable.
  desktop::WindowHost::EventHandler recorder() {
    return [this](const std::string& name) {
      std::lock_guard lock(mu_);
      events_.push_back(name);
    };
  }

  fs::path dir_;
  std::string exe_;
  desktop::WindowHostConfig config_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(StandInHost, OperationsAndStateTravelOnTheDescriptorAndAStartedAfreshHostLearnsTheState) {
  desktop::WindowHost host(recorder());
  // Kept before the host is ready, sent once it is.
  host.SendState(desktop::kWindowTexts, {{"texts", {{"Name", "n"}}}});
  ASSERT_TRUE(host.Start(exe_, config_, std::nullopt, {}));
  ASSERT_TRUE(host.WaitReady(std::chrono::seconds(5)));
  ASSERT_TRUE(host.Op("hide"));
  ASSERT_TRUE(host.Op("mini"));
  // Two forms of one state: ended is for the host now running, kept is what a later host is to be
  // told. That way a one-time notice isn't shown again after a restart.
  const nlohmann::json ended{{"connected", false}, {"ended", true}};
  const nlohmann::json kept{{"connected", false}};
  host.SendState(desktop::kTunnelState, ended, &kept);
  // Four frames: the early texts, hide, mini and the tunnel state.
  ASSERT_TRUE(eventually([&] { return lines("frames").size() == 4; }));
  auto f = lines("frames");
  EXPECT_EQ(desktop::ParseHostLine(f[0])->first, "window.texts");
  EXPECT_EQ(desktop::ParseHostLine(f[1])->second["op"], "hide");
  EXPECT_EQ(desktop::ParseHostLine(f[3])->second, ended);
  // The configuration was the first line; the host is no bridge page.
  auto cfg = desktop::WindowHostConfigFromJson(nlohmann::json::parse(lines("configs").at(0)));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->page, config_.page);

  // Killed unasked: started once more, told the state it had (the notice not again).
  const pid_t first = host.pid();
  // SIGKILL can't be caught, so the host goes without a word or an answer.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // A second configuration shows the restart, and six frames are the four from before plus two
  // repeated states. The operations hide and mini are not repeated.
  ASSERT_TRUE(eventually([&] { return lines("configs").size() == 2 && lines("frames").size() == 6; }));
  EXPECT_NE(host.pid(), first);
  f = lines("frames");
  // The states don't come back in the order they were sent: the texts went first at the start, but
  // follow tunnel.state here.
  EXPECT_EQ(desktop::ParseHostLine(f[4])->first, "tunnel.state");
  EXPECT_EQ(desktop::ParseHostLine(f[4])->second, kept);
  EXPECT_EQ(desktop::ParseHostLine(f[5])->first, "window.texts");
  ASSERT_TRUE(host.Op("show"));
  EXPECT_TRUE(events().empty());

  // The second unasked end is the application closing.
  ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
  // Waiting for exactly this list also shows that the first, repaired death left no event behind.
  ASSERT_TRUE(eventually([&] { return events() == std::vector<std::string>{"app.close"}; }));
  EXPECT_FALSE(host.running());
  EXPECT_FALSE(host.Op("hide"));
  EXPECT_TRUE(host.Op("close"));  // a gone window is closed
  host.Stop();
  // Still two configurations, so the second death started no third host.
  EXPECT_EQ(lines("configs").size(), 2u);
}

TEST_F(StandInHost, AnAskedEndIsNotRestartedAndPagesCannotSpeakForTheHost) {
  desktop::WindowHost host(recorder());
  ASSERT_TRUE(host.Start(exe_, config_, std::nullopt, {}));
  ASSERT_TRUE(host.WaitReady(std::chrono::seconds(5)));
  for (const char* n : {"window.host.ready", "app.crash", "window.op.done", "window.menu.close"}) {
    // The result has two levels: no value means the frame isn't the window host's to handle, as
    // for "connect" below, while a value with an error means it is, and was refused.
    auto r = host.HandleFrame(n, nlohmann::json{{"id", 1}});
    ASSERT_TRUE(r) << n;
    EXPECT_TRUE(r->error) << n;
  }
  EXPECT_FALSE(host.HandleFrame("connect", nullptr));
  EXPECT_TRUE(events().empty());
  auto shown = host.HandleFrame("window.show", nullptr);
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->error);
  // "close": the host answers and goes; that end was asked, so no second
  // host and no event.
  ASSERT_TRUE(host.Op("close"));
  ASSERT_TRUE(eventually([&] { return !host.running(); }));
  // Something that must not happen can't be polled for, so the test allows time for a wrong
  // restart or event to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(events().empty());
  host.Stop();
  EXPECT_EQ(lines("configs").size(), 1u);
}

TEST_F(StandInHost, AHostThatCannotStartSaysWhy) {
  // Rewriting the file keeps its mode, so the new script can still be run.
  std::ofstream(exe_) << "#!/bin/sh\nIFS= read -r cfg <&3\n"
                         "printf '%s\\n' '{\"name\":\"window.host.failed\",\"payload\":{\"error\":\"cannot open "
                         "display \\\":9\\\"\"}}' >&3\n"
                         "exit 1\n";
  desktop::WindowHost host(recorder());
  // Start succeeds because the process does launch; the failure it reports comes out of WaitReady.
  ASSERT_TRUE(host.Start(exe_, config_, std::nullopt, {}));
  auto st = host.WaitReady(std::chrono::seconds(5));
  ASSERT_FALSE(st);
  // The quotes were escaped in the JSON frame, so this also checks that the text arrives decoded.
  EXPECT_EQ(st.error().text(), "cannot open display \":9\"");
  host.Stop();
  // A failed start is told through WaitReady alone, without an app.close event.
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace velmo
