// The client binary end to end: command-line outcomes, the re-launch through
// a stand-in elevation program, and first and second start on a fresh HOME.
//
// Every run sets VELMO_ELEVATE_CMD to a stand-in that records its arguments,
// so no run can reach the real authentication prompt.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/config.h"
#include "process.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::Process;

// The executable's version line: this build's version ("+dirty" from a changed tree).
const std::string kVersionLine = "版本号: V" + std::string(base::BuildVersion()) + "\n";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class StartupTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmo-startup-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    home_ = dir_ / "home";
    fs::create_directories(home_);
    standIn_ = dir_ / "elevate";
    // Records its arguments, takes a moment, marks its end, fails: the first
    // process must wait for it and still exit 0.
    std::ofstream(standIn_) << "#!/bin/sh\n"
                               "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                               "sleep 0.3\n"
                               ": > \"$0.done\"\n"
                               "exit 3\n";
    fs::permissions(standIn_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::map<std::string, std::string> env() const {
    // Ports 0: the client's local servers take free ports, so other tests
    // running at the same time do not collide with this one.
    return {{"HOME", home_.string()},
            {"VELMO_ELEVATE_CMD", standIn_.string()},
            {"VELMO_FILE_PORT", "0"},
            {"VELMO_BRIDGE_PORT", "0"},
            {"TZ", "UTC"}};
  }
  std::vector<std::string> argv(std::vector<std::string> words) const {
    words.insert(words.begin(), VELMO_EXE);
    return words;
  }
  bool relaunched() const { return fs::exists(standIn_.string() + ".args"); }
  std::string sqlite(const std::string& sql) {
    std::string out, err;
    EXPECT_EQ(testing_support::Run({"/usr/bin/sqlite3", (home_ / ".velmo/data.db").string(), sql}, {}, &out, &err), 0)
        << err;
    return out;
  }

  // Starts the client, waits until start-up has printed its reports, stops
  // it with SIGTERM; returns standard output.
  std::string startAndStop(const std::vector<std::string>& words, std::string* err = nullptr) {
    Process p(argv(words), env());
    // The second home line comes after the client has taken over SIGINT and
    // SIGTERM, so from here on SIGTERM ends it the orderly way.
    const std::string home = home_.string() + "\n";
    EXPECT_TRUE(p.WaitForOutput("\n" + home)) << p.out() << p.err();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.err();
    if (err != nullptr) *err = p.err();
    return p.out();
  }

  fs::path dir_, home_, standIn_;
};

TEST_F(StartupTest, OutcomesThatEndTheFirstProcess) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out;  // exact standard output, or a part of it when partOut
    bool partOut;
    std::string err;  // part of standard error ("" : empty)
  } cases[] = {
      {{"-h"}, 0, "--escalate", true, ""},          {{"--help"}, 0, "禁止提权执行", true, ""},
      {{"-v"}, 0, kVersionLine, false, ""},         {{"--version"}, 0, kVersionLine, false, ""},
      {{"--de=1"}, 1, "", false, "解析参数错误: "},
  };
  for (const auto& c : cases) {
    const std::string name = testing::PrintToString(c.words);
    std::string out, err;
    EXPECT_EQ(testing_support::Run(argv(c.words), env(), &out, &err), c.status) << name;
    if (c.partOut) {
      EXPECT_THAT(out, HasSubstr(c.out)) << name;
    } else {
      EXPECT_EQ(out, c.out) << name;
    }
    if (c.err.empty()) {
      EXPECT_EQ(err, "") << name;
    } else {
      EXPECT_THAT(err, HasSubstr(c.err)) << name;
    }
    // Nothing of start-up ran: no folder, no log line, no re-launch.
    EXPECT_TRUE(fs::is_empty(home_)) << name;
    EXPECT_FALSE(relaunched()) << name;
  }
}

TEST_F(StartupTest, RelaunchesOnceWithEscalateAndWaitsForIt) {
  struct Case {
    std::vector<std::string> words;
    std::string err;  // part of standard error ("" : empty)
  } cases[] = {
      {{}, ""},
      {{"stray", "words"}, ""},                    // not passed on
      {{"-psn_0_12345", "--de"}, "-psn_0_12345"},  // parsing stopped at the unknown option
  };
  for (const auto& c : cases) {
    const std::string name = testing::PrintToString(c.words);
    fs::remove(standIn_.string() + ".args");
    fs::remove(standIn_.string() + ".done");
    std::string out, err;
    EXPECT_EQ(testing_support::Run(argv(c.words), env(), &out, &err), 0) << name;
    EXPECT_EQ(out, "参数：{Escalate:false DontEscalate:false Version:false}") << name;
    if (c.err.empty()) {
      EXPECT_EQ(err, "") << name;
    } else {
      EXPECT_THAT(err, HasSubstr(c.err)) << name;
    }
    EXPECT_EQ(readFile(standIn_.string() + ".args"), std::string(VELMO_EXE) + "\n--escalate\n") << name;
    EXPECT_TRUE(fs::exists(standIn_.string() + ".done")) << name << ": exited before the elevated command ended";
    EXPECT_TRUE(fs::is_empty(home_)) << name << ": the first process must not run Setup";
  }

  // An elevation program that cannot start changes nothing either.
  auto e = env();
  e["VELMO_ELEVATE_CMD"] = (dir_ / "missing").string();
  std::string err;
  EXPECT_EQ(testing_support::Run(argv({}), e, nullptr, &err), 0);
  EXPECT_THAT(err, HasSubstr("missing"));
}

TEST_F(StartupTest, FirstAndSecondStartOnAFreshHome) {
  const std::string h = home_.string();
  // Start-up's own reports open standard output; the shell's lines follow.
  // Headless: no display here, and a window host that cannot start ends the run.
  EXPECT_THAT(startAndStop({"--headless", "--de"}),
              testing::StartsWith("参数：{Escalate:false DontEscalate:true Version:false}" + h + "\n成功创建目录 " + h +
                                  "/.velmo/log/\n" + h + "\n"));
  EXPECT_FALSE(relaunched());
  EXPECT_TRUE(fs::is_directory(home_ / ".velmo/log"));
  EXPECT_EQ(sqlite(".schema"),
            "CREATE TABLE `logs` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,`updated_at` "
            "datetime,`deleted_at` datetime,`name` text,`desc` text);\n"
            "CREATE TABLE sqlite_sequence(name,seq);\n"
            "CREATE INDEX `idx_logs_deleted_at` ON `logs`(`deleted_at`);\n"
            "CREATE TABLE `settings` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,`updated_at` "
            "datetime,`deleted_at` datetime,`key` text,`value` text);\n"
            "CREATE INDEX `idx_settings_deleted_at` ON `settings`(`deleted_at`);\n");
  const std::string rows = "SELECT id, key, value, deleted_at IS NULL FROM settings ORDER BY id";
  EXPECT_EQ(sqlite(rows), "1|lang|zh-CN|1\n2|state|0|1\n3|closeType|close|1\n4|encryption|1|1\n5|token||1\n");

  // The user's choice survives the next start; an unknown launch argument
  // gets its error line and start-up goes on.
  sqlite("UPDATE settings SET value='en-US' WHERE key='lang'");
  std::string err;
  EXPECT_THAT(
      startAndStop({"--headless", "--escalate", "-psn_0_12345"}, &err),
      testing::StartsWith("参数：{Escalate:true DontEscalate:false Version:false}" + h + "\n目录已存在\n" + h + "\n"));
  EXPECT_THAT(err, HasSubstr("-psn_0_12345"));
  EXPECT_FALSE(relaunched());
  EXPECT_EQ(sqlite(rows), "1|lang|en-US|1\n2|state|0|1\n3|closeType|close|1\n4|encryption|1|1\n5|token||1\n");
}

// Only loopback here: the test's own network namespace (as CTest runs unit
// cases as root), so holding 30500 and 30501 touches nobody else.
bool ownLoopbackOnly() {
  if (::geteuid() != 0) return false;
  std::vector<std::string> links;
  struct if_nameindex* names = ::if_nameindex();
  for (auto* n = names; n != nullptr && n->if_index != 0; ++n) links.emplace_back(n->if_name);
  if (names != nullptr) ::if_freenameindex(names);
  return links == std::vector<std::string>{"lo"};
}

int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) return -1;
  return fd;
}

// Another program on 30500 and 30501: the core says so and takes the ports
// the system gives it; the page address carries them, never port 0.
TEST_F(StartupTest, PortsHeldByAnotherProgramAreReplacedNotSquatted) {
  if (!ownLoopbackOnly()) GTEST_SKIP() << "needs root in a network namespace of its own";
  const int bridgeHold = listenOn(30500), fileHold = listenOn(30501);
  ASSERT_GE(bridgeHold, 0);
  ASSERT_GE(fileHold, 0);
  auto e = env();
  e["VELMO_FILE_PORT"] = "";
  e["VELMO_BRIDGE_PORT"] = "";
  Process p(argv({"--headless", "--de"}), e);
  ASSERT_TRUE(p.WaitForOutput("#/login?bridge=")) << p.out() << p.err();
  ASSERT_TRUE(p.WaitForOutput("\n", 5));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.err();
  std::smatch m;
  const std::string out = p.out();
  ASSERT_TRUE(std::regex_search(out, m,
                                std::regex("port 30501 is held by another program; the file server uses port "
                                           "([0-9]+)")))
      << out;
  const std::string filePort = m[1];
  ASSERT_TRUE(std::regex_search(out, m,
                                std::regex("port 30500 is held by another program; the bridge uses port "
                                           "([0-9]+)")))
      << out;
  const std::string bridgePort = m[1];
  EXPECT_NE(filePort, "0");
  EXPECT_NE(bridgePort, "0");
  EXPECT_THAT(out, HasSubstr("http://127.0.0.1:" + filePort + "/#/login?bridge="));
  EXPECT_THAT(out, HasSubstr("&bridgePort=" + bridgePort));
  EXPECT_THAT(readFile(home_ / ".velmo/log/logger.log"), HasSubstr("\tWARN\tvelmo/main:"));
  ::close(bridgeHold);
  ::close(fileHold);
}

// root with nobody to run the window for opens no web engine: it says why
// and ends (status 1); --headless is the way to run so.
TEST_F(StartupTest, RootWithoutAnInvokingUserOpensNoWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto e = env();
  e["DISPLAY"] = ":97";
  e["SUDO_UID"] = "";
  e["PKEXEC_UID"] = "";
  std::string out, err;
  EXPECT_EQ(testing_support::Run(argv({"--de"}), e, &out, &err), 1) << out << err;
  EXPECT_THAT(out, HasSubstr("\tFATAL\tdesktop/run:"));
  EXPECT_THAT(out, HasSubstr("running bootstrap failed: the window does not open as root: start Velmo as your own "
                             "user, or with --headless"));
  EXPECT_THAT(out, testing::Not(HasSubstr("window host started")));
  EXPECT_FALSE(fs::exists(home_ / ".velmo/bridge.json"));
}

// root keeping a user's HOME (sudo -E and the like): the user's planted
// links steer nothing. The core takes root's own home (a tmpfs over it in a
// mount namespace of the run's own), and the user's folder and the targets
// of its links stay as they were.
TEST_F(StartupTest, RootWithAUsersHomeUsesItsOwnDataFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a second user, a mount namespace)";
  const std::string name = "velmo-st" + std::to_string(::getpid());
  const fs::path userHome = dir_ / "user";
  ASSERT_EQ(testing_support::Run({"/usr/sbin/useradd", "--system", "--no-create-home", "--home-dir", userHome.string(),
                                  "--shell", "/usr/sbin/nologin", name},
                                 {}),
            0);
  struct Cleanup {
    std::string name;
    ~Cleanup() { testing_support::Run({"/usr/sbin/userdel", name}, {}); }
  } cleanup{name};
  const passwd* pw = ::getpwnam(name.c_str());
  ASSERT_NE(pw, nullptr);
  const fs::path victim = dir_ / "victim";
  fs::create_directories(victim);
  ::chmod(victim.c_str(), 0755);
  std::ofstream(victim / "file") << "keep";
  fs::create_directories(userHome);
  fs::create_directory_symlink(victim, userHome / ".velmo");
  for (const auto& p : {userHome, userHome / ".velmo"}) ASSERT_EQ(::lchown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
  const std::string rootHome = ::getpwuid(0)->pw_dir;

  auto e = env();
  e["HOME"] = userHome.string();
  Process p({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
             "mount -t tmpfs velmo-root \"$0\" && exec \"$@\"", rootHome, VELMO_EXE, "--headless", "--de"},
            e);
  ASSERT_TRUE(p.WaitForOutput("#/login?bridge=")) << p.out() << p.err();
  ASSERT_TRUE(p.WaitForOutput("\n", 5));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.err();
  EXPECT_THAT(p.out(), HasSubstr("成功创建目录 " + rootHome + "/.velmo/log/"));
  EXPECT_THAT(p.out(), HasSubstr("\"home\":\"" + rootHome + "\""));
  EXPECT_THAT(p.out(), HasSubstr("is not safe for root (" + userHome.string() + " is owned by uid " +
                                 std::to_string(pw->pw_uid) + ", not by root)"));
  std::vector<std::string> inVictim;
  for (const auto& f : fs::directory_iterator(victim)) inVictim.push_back(f.path().filename().string());
  EXPECT_EQ(inVictim, std::vector<std::string>{"file"});
  EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_TRUE(fs::is_symlink(userHome / ".velmo"));
}

}  // namespace
}  // namespace velmo
