// Start-up folders: the home chosen, the data folder, and what
// checkAndCreateDir finds or does, as it reports it.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/data_folder.h"
#include "base/env_settings.h"
#include "base/setup.h"
#include "support/checks.h"

namespace velmo::base {
namespace {

namespace fs = std::filesystem;

// Runs f with standard output going to a file; returns what it wrote.
template <class F>
std::string stdoutOf(F f) {
  std::string tmpl = (fs::temp_directory_path() / "velmo-setup-out-XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  // Text already buffered must go out before descriptor 1 changes, or it would land in the file
  // and be taken for output of f.
  std::fflush(stdout);
  int saved = dup(1);
  dup2(fd, 1);
  // Descriptor 1 now refers to the file, so the first descriptor is no longer needed.
  close(fd);
  f();
  // Pushes the buffered output of f into the file while descriptor 1 still points there.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  // mkstemp put the real name into tmpl, so the file can be opened by it.
  std::ifstream in(tmpl);
  std::stringstream ss;
  ss << in.rdbuf();
  fs::remove(tmpl);
  return ss.str();
}

TEST(SetupTest, CheckAndCreateDirReportsWhatItFoundOrDid) {
  const fs::path home = fs::canonical(support::MakeTempDir());
  auto folder = DataFolder::Open(home.string());
  ASSERT_TRUE(folder) << folder.error().text();
  const std::string velmo = (home / ".velmo").string();
  std::ofstream(home / ".velmo/file") << "x";
  fs::create_directory(home / "elsewhere");
  ::chmod((home / "elsewhere").c_str(), 0755);
  fs::create_directory_symlink(home / "elsewhere", home / ".velmo/linked");
  struct Case {
    std::string name;
    std::string want;
    bool opened;
  } cases[] = {
      {"log", "成功创建目录 " + velmo + "/log/\n", true},
      {"log", "目录已存在\n", true},
      {"file", "无法创建目录 " + velmo + "/file/\n", false},      // a file in its place
      {"linked", "无法创建目录 " + velmo + "/linked/\n", false},  // a link is not followed
  };
  for (const auto& c : cases) {
    Result<int> fd = Fail("not run");
    EXPECT_EQ(stdoutOf([&] { fd = checkAndCreateDir(**folder, c.name); }), c.want) << c.name;
    EXPECT_EQ(fd.has_value(), c.opened) << c.name;
    if (fd) ::close(*fd);
  }
  EXPECT_EQ(fs::status(home / ".velmo/log").permissions(), fs::perms::owner_all);
  // An older installation's 0755 folder is made the owner's alone.
  ::chmod((home / ".velmo/log").c_str(), 0755);
  EXPECT_EQ(stdoutOf([&] { ::close(*checkAndCreateDir(**folder, "log")); }), "目录已存在\n");
  EXPECT_EQ(fs::status(home / ".velmo/log").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(home / "elsewhere").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  fs::remove_all(home);
}

TEST(SetupTest, GetUserHomeWritesTheHomeOnALine) {
  const char* old = std::getenv("HOME");
  std::string saved = old != nullptr ? old : "";
  const fs::path home = fs::canonical(support::MakeTempDir());
  setenv("HOME", home.c_str(), 1);
  base::LoadEnv();
  std::string got;
  EXPECT_EQ(stdoutOf([&] { got = GetUserHome(); }), home.string() + "\n");
  EXPECT_EQ(got, home.string());
  EXPECT_EQ(UserHome(), home.string());
  if (old != nullptr) setenv("HOME", saved.c_str(), 1);
  base::LoadEnv();
}

// With administrator rights $HOME is taken only where no one else could
// change it; otherwise root's own home from the user database.
TEST(SetupTest, RootTakesHomeOnlyWhereNoOneElseCanChangeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const fs::path base = fs::canonical(support::MakeTempDir());  // root's, 0700, in sticky /tmp
  auto dirAt = [&](const std::string& rel, mode_t mode, uid_t owner = 0) {
    fs::create_directories(base / rel);
    EXPECT_EQ(::chmod((base / rel).c_str(), mode), 0);
    EXPECT_EQ(::chown((base / rel).c_str(), owner, 0), 0);
    return (base / rel).string();
  };
  const std::string rootHome = ::getpwuid(0)->pw_dir;
  struct Case {
    std::string home;
    bool taken;
    std::string why;
  } cases[] = {
      {dirAt("safe", 0700), true, ""},
      {dirAt("readable", 0755), true, ""},
      {dirAt("sticky-above", 01777) + "/../sticky-above", false, "writable by others"},
      {dirAt("open/home", 0700), true, ""},
      {dirAt("users-parent", 0755, 4242) + "/../users-parent", false, "owned by uid 4242"},
      {dirAt("users", 0700, 4242), false, "owned by uid 4242, not by root"},
      {dirAt("group", 0770), false, "writable by others (mode 0770)"},
      {dirAt("wide", 0777), false, "writable by others (mode 0777)"},
      {dirAt("wide2/home", 0700), false, ""},
      {dirAt("sticky/home", 0700), true, ""},
      {"relative/home", false, "is not an absolute path"},
      {(base / "missing").string(), false, "No such file or directory"},
  };
  // A folder above that others may write (not sticky), and a sticky one.
  ASSERT_EQ(::chmod((base / "wide2").c_str(), 0777), 0);
  cases[8].why = base.string() + "/wide2 is writable by others";
  ASSERT_EQ(::chmod((base / "sticky").c_str(), 01777), 0);
  // A link to a safe folder, placed in a folder a user owns: the real path is taken.
  dirAt("userdir", 0755, 4242);
  fs::create_directory_symlink(base / "safe", base / "userdir/link");
  const std::string viaLink = (base / "userdir/link").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    auto choice = ChooseHome(c.home.c_str(), 0);
    if (c.taken) {
      EXPECT_EQ(choice.home, fs::canonical(c.home).string());
      EXPECT_THAT(choice.why, testing::HasSubstr("from HOME"));
    } else {
      EXPECT_EQ(choice.home, rootHome);
      EXPECT_THAT(choice.why, testing::HasSubstr("is not safe for root"));
      EXPECT_THAT(choice.why, testing::HasSubstr(c.why));
    }
  }
  EXPECT_EQ(ChooseHome(viaLink.c_str(), 0).home, base.string() + "/safe");
  EXPECT_EQ(ChooseHome(nullptr, 0).home, rootHome);
  // Another user keeps the HOME it was given.
  EXPECT_EQ(ChooseHome("/home/velmo-user", 4242).home, "/home/velmo-user");
  fs::remove_all(base);
}

// The data folder is opened without following links and must be this
// user's; a fresh or open one is made 0700.
TEST(SetupTest, DataFolderIsOpenedWithoutLinksAndMustBeOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const fs::path base = fs::canonical(support::MakeTempDir());
  auto home = [&](const std::string& name) {
    fs::create_directories(base / name);
    return (base / name).string();
  };
  const std::string fresh = home("fresh"), open = home("open"), linked = home("linked"), foreign = home("foreign");
  fs::create_directories(base / "open/.velmo");
  ::chmod((base / "open/.velmo").c_str(), 0777);
  fs::create_directories(base / "elsewhere");
  ::chmod((base / "elsewhere").c_str(), 0755);
  fs::create_directory_symlink(base / "elsewhere", base / "linked/.velmo");
  fs::create_directories(base / "foreign/.velmo");
  ::chown((base / "foreign/.velmo").c_str(), 4242, 4242);

  auto f = DataFolder::Open(fresh);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_TRUE((*f)->created());
  EXPECT_EQ(fs::status(base / "fresh/.velmo").permissions(), fs::perms::owner_all);
  auto o = DataFolder::Open(open);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_FALSE((*o)->created());
  EXPECT_EQ(fs::status(base / "open/.velmo").permissions(), fs::perms::owner_all);
  auto l = DataFolder::Open(linked);
  ASSERT_FALSE(l);
  EXPECT_THAT(l.error().text(), testing::HasSubstr("is not a folder (a link or a file)"));
  EXPECT_EQ(fs::status(base / "elsewhere").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  auto x = DataFolder::Open(foreign);
  ASSERT_FALSE(x);
  EXPECT_THAT(x.error().text(), testing::HasSubstr("owned by uid 4242, not by this user"));

  // Files inside: a planted link, or a file another user made, is refused.
  ::symlinkat("/etc/shadow", (*f)->fd(), "velmo.lock");
  auto lock = OpenOwnFileAt((*f)->fd(), "velmo.lock", O_RDWR | O_CREAT, 0600, "velmo.lock");
  ASSERT_FALSE(lock);
  EXPECT_THAT(lock.error().text(), testing::HasSubstr("is a link"));
  int planted = ::openat((*f)->fd(), "data.db", O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(planted, 0);
  ::fchown(planted, 4242, 4242);
  ::close(planted);
  auto db = OpenOwnFileAt((*f)->fd(), "data.db", O_RDWR | O_CREAT, 0600, "data.db");
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().text(), testing::HasSubstr("owned by uid 4242"));
  fs::remove_all(base);
}

}  // namespace
}  // namespace velmo::base
