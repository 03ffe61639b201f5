// The window host's pure pieces: whom the host runs as, what it inherits,
// what crosses the re-launch in the display file, and the menu texts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/elevate.h"
#include "shell/window_host.h"
#include "window/lang_setting.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// The match is on the whole string and is case-sensitive: "zh-cn" and "zh-CN " with its trailing
// space both fall back to English, as does an empty setting.
TEST(LangSetting, OnlyExactlyZhCnGivesChinese) {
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
    auto t = window::LangSettingFor(c.lang);
    EXPECT_EQ(t.Name, c.name) << c.lang;
    EXPECT_EQ(t.Open, c.open) << c.lang;
    EXPECT_EQ(t.Close, c.close) << c.lang;
    EXPECT_EQ(t.SelectAll, c.selectAll) << c.lang;
  }
  auto zh = window::LangSettingFor("zh-CN");
  // Joining the three texts checks them in one comparison, since a wrong or swapped text changes
  // the joined string.
  EXPECT_EQ(zh.Copy + zh.Paste + zh.Cut, "拷贝粘贴剪切");
  auto en = window::LangSettingFor("en-US");
  EXPECT_EQ(en.Copy + en.Paste + en.Cut, "CopyPasteCut");
}

TEST(InvokingUser, OnlyARootCoreOnSomeonesBehalfDrops) {
  // The rows that expect a user need a uid that has an account, so the test uses its own. Run as
  // root, its own uid would be 0, which counts as nobody to drop to, so 65534 stands in and must
  // have an account on that machine.
  const std::string self = std::to_string(::getuid() == 0 ? 65534 : ::getuid());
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
    auto u = shell::InvokingUser(c.euid, c.pkexec, c.sudo);
    const std::string what = std::string(c.pkexec ? c.pkexec : "-") + "/" + (c.sudo ? c.sudo : "-");
    // InvokingUser has three outcomes: a failure, success with no user, and success with a user.
    // The failure is checked first because the inner optional can only be read on success. In the
    // last row root gets a well-formed uid without an account, and that must fail rather than come
    // back as "no user", which would leave the host running as root.
    ASSERT_EQ(!u, c.error) << what;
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
  // The pointers refer into the strings of core, so core must outlive envp and stay unmodified.
  // The closing null marks the end, as in a process's own environment block.
  std::vector<char*> envp;
  for (auto& e : core) envp.push_back(e.data());
  envp.push_back(nullptr);
  shell::HostUser user{1000, 1000, "alice", "/home/alice"};
  auto env = shell::HostEnvironment(envp.data(), user, {{"DISPLAY", ":1"}, {"XAUTHORITY", "/home/alice/.Xauthority"}});
  // The match is exact apart from order, so a leftover or doubled entry fails too. Root's
  // DBUS_SESSION_BUS_ADDRESS must vanish although the passed map has no replacement for it, while
  // XAUTHORITY must appear once, with the user's value.
  EXPECT_THAT(
      env, testing::UnorderedElementsAre("HOME=/home/alice", "USER=alice", "LOGNAME=alice", "PATH=/usr/bin",
                                         "VELMO_CA_FILE=/ca.pem", "DISPLAY=:1", "XAUTHORITY=/home/alice/.Xauthority"));
  // Without a user to drop to, the core's own session stays.
  auto same = shell::HostEnvironment(envp.data(), std::nullopt, {});
  EXPECT_THAT(same, testing::Contains("XAUTHORITY=/root/.Xauthority"));
}

TEST(DisplayEnvironment, OnlyTheFiveNamesWithPlainValues) {
  // DISPLAY2 shows that a name has to match in full, not just by its start. The empty XAUTHORITY
  // at the end must not wipe out the value set by the earlier line.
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
  // LD_PRELOAD is left out for its name, XAUTHORITY for its value: written as it is, "a\nb" would
  // spill a second line "b" into the file.
  EXPECT_EQ(base::FormatDisplayEnvironment({{"DISPLAY", ":0"}, {"LD_PRELOAD", "x"}, {"XAUTHORITY", "a\nb"}}),
            "DISPLAY=:0\n");
}

// Gives each test its own temporary home with an empty .velmo directory, so the real home is never
// touched.
class DisplayFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmo-display-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so it needs a writable buffer, and the path is copied
    // into home_ before tmpl goes away.
    home_ = mkdtemp(tmpl.data());
    fs::create_directories(home_ / ".velmo");
  }
  void TearDown() override { fs::remove_all(home_); }
  void write(const std::string& text, mode_t mode) {
    const auto p = home_ / ".velmo" / "display.env";
    // Removing the old entry first means each call starts with a new file, and a link left there
    // would be unlinked, not written through. The mode is set by chmod afterwards because the
    // umask limits the mode a file is created with.
    fs::remove(p);
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }
  fs::path home_;
};

TEST_F(DisplayFile, ReadOnlyWhenPrivateToTheInvokingUser) {
  const uid_t me = ::getuid();
  // A missing file is a success with an empty map, unlike the refusals below, which return no map
  // at all.
  EXPECT_TRUE(base::LoadDisplayEnvironment(home_.string(), me)->empty()) << "no file: nothing to pass on";

  write("DISPLAY=:3\n", 0600);
  auto ok = base::LoadDisplayEnvironment(home_.string(), me);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("DISPLAY"), ":3");

  // The file still belongs to the test's user, so asking for the next uid produces an owner
  // mismatch without needing root to change the owner.
  EXPECT_FALSE(base::LoadDisplayEnvironment(home_.string(), me + 1)) << "another user's file";
  write("DISPLAY=:3\n", 0620);
  EXPECT_FALSE(base::LoadDisplayEnvironment(home_.string(), me)) << "group-writable";
  write("DISPLAY=:3\n", 0602);
  EXPECT_FALSE(base::LoadDisplayEnvironment(home_.string(), me)) << "writable by others";

  // A planted link is not followed.
  const auto target = home_ / "elsewhere";
  // The target has the right owner and mode 0600, so the link itself is the only reason left to
  // refuse it.
  std::ofstream(target) << "DISPLAY=:4\n";
  ::chmod(target.c_str(), 0600);
  // create_symlink fails if the name already exists, and the 0602 file from the step above is
  // still there.
  fs::remove(home_ / ".velmo" / "display.env");
  fs::create_symlink(target, home_ / ".velmo" / "display.env");
  EXPECT_FALSE(base::LoadDisplayEnvironment(home_.string(), me));
}

// Saving takes its values from the process environment, so the test sets them there first. The
// variables are unset again further down and stay unset for whatever runs later in the same
// process.
TEST_F(DisplayFile, SavedPrivatelyAndRemoved) {
  ::setenv("DISPLAY", ":7", 1);
  ::setenv("XAUTHORITY", "/x/.Xauthority", 1);
  ASSERT_TRUE(base::SaveDisplayEnvironment(home_.string()));
  const auto p = base::DisplayEnvironmentPath(home_.string());
  struct stat st {};
  // lstat looks at the entry itself, so a link would not pass on the strength of its target's
  // mode. The mask then strips the file type bits: 0100600 & 0777 is 0600.
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = base::LoadDisplayEnvironment(home_.string(), ::getuid());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("DISPLAY"), ":7");
  EXPECT_EQ(back->at("XAUTHORITY"), "/x/.Xauthority");
  base::RemoveDisplayEnvironment(home_.string());
  EXPECT_FALSE(fs::exists(p));

  // Nothing set: no file at all.
  for (const char* k : base::kDisplayVariables) ::unsetenv(k);
  // Having nothing to save still counts as success, and it fits the loader, which reads a missing
  // file as an empty map.
  ASSERT_TRUE(base::SaveDisplayEnvironment(home_.string()));
  EXPECT_FALSE(fs::exists(p));
}

TEST(WindowHostConfig, RoundTripsAndRefusesABadPort) {
  shell::WindowHostConfig c;
  c.page = "http://127.0.0.1:30501/#/login";
  c.script = "x";
  c.bridgePort = 30500;
  c.token = "ab";
  c.texts = {{"Open", "打开主程序"}};
  c.automation = true;
  auto back = shell::WindowHostConfigFromJson(shell::ToJson(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->page, c.page);
  EXPECT_EQ(back->texts, c.texts);
  EXPECT_TRUE(back->automation);
  // Starts from JSON that was just accepted and changes only the port, so the refusal can only
  // come from the 0. The empty object then shows that missing fields are refused rather than
  // filled with defaults.
  auto j = shell::ToJson(c);
  j["bridgePort"] = 0;
  EXPECT_FALSE(shell::WindowHostConfigFromJson(j));
  EXPECT_FALSE(shell::WindowHostConfigFromJson(nlohmann::json::object()));
}

}  // namespace
}  // namespace velmo
