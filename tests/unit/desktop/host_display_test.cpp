// Which display and session variables reach the user's window host: the
// user's own display.env, else only what of the core's belongs to the user.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "desktop/launcher.h"
#include "support/checks.h"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string>;

// The number needs no account behind it: chown accepts a uid that no user has.
constexpr uid_t kUser = 4242;

// Leaves a socket file without a listener: bind creates the file and closing the descriptor does
// not remove it. That is enough to test ownership, but nothing can connect to it. A failed ASSERT
// returns from this helper alone, not from the test.
void socketAt(const fs::path& p, uid_t owner) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << p;
  ::close(fd);
  ASSERT_EQ(::lchown(p.c_str(), owner, owner), 0);
}

TEST(HostDisplay, OnlyTheUsersOwnSessionReachesTheHost) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (files of another owner)";
  const fs::path d = support::MakeTempDir();
  ::chmod(d.c_str(), 0755);
  fs::create_directories(d / "user-run");
  fs::create_directories(d / "root-run");
  ASSERT_EQ(::chown((d / "user-run").c_str(), kUser, kUser), 0);
  socketAt(d / "user-run/bus", kUser);
  socketAt(d / "user-run/wayland-0", kUser);
  socketAt(d / "root-run/bus", 0);
  std::ofstream(d / "user.xauth").close();
  ASSERT_EQ(::chown((d / "user.xauth").c_str(), kUser, kUser), 0);
  // Left as created, so it belongs to root, under whom the test runs; the same goes for the
  // root-run folder.
  std::ofstream(d / "root.xauth").close();
  // The target belongs to the user, but the case that names link-run expects it to be refused all
  // the same.
  fs::create_symlink(d / "user-run", d / "link-run");
  const std::string userRun = (d / "user-run").string(), rootRun = (d / "root-run").string();
  const HostUser user{kUser, kUser, "velmo-test", "/home/velmo-test"};

  struct Case {
    const char* name;
    // core holds the core's own variables, saved those of display.env. A saved value passes as it
    // is, even a bus path that does not exist, while a path from core has to belong to the user. A
    // bus list goes as a whole when one part is root's, and wayland-0 goes with a refused runtime
    // folder, in which its name is looked up.
    Vars core, saved, want;
  } cases[] = {
      {"root's own session stays with root",
       {{"DISPLAY", ":0"},
        {"XDG_RUNTIME_DIR", rootRun},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + rootRun + "/bus"},
        {"XAUTHORITY", (d / "root.xauth").string()}},
       {},
       {{"DISPLAY", ":0"}}},
      {"display.env wins over the core's",
       {{"DISPLAY", ":0"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + rootRun + "/bus"}},
       {{"DISPLAY", ":5"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
       {{"DISPLAY", ":5"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}}},
      {"sudo --preserve-env: the user's own values pass",
       {{"DISPLAY", ":1"},
        {"XDG_RUNTIME_DIR", userRun},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + userRun + "/bus,guid=0123"},
        {"XAUTHORITY", (d / "user.xauth").string()},
        {"WAYLAND_DISPLAY", "wayland-0"}},
       {},
       {{"DISPLAY", ":1"},
        {"XDG_RUNTIME_DIR", userRun},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + userRun + "/bus,guid=0123"},
        {"XAUTHORITY", (d / "user.xauth").string()},
        {"WAYLAND_DISPLAY", "wayland-0"}}},
      {"an abstract bus cannot be told apart: the runtime folder's own bus",
       {{"XDG_RUNTIME_DIR", userRun}, {"DBUS_SESSION_BUS_ADDRESS", "unix:abstract=/tmp/dbus-x"}},
       {},
       {{"XDG_RUNTIME_DIR", userRun}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + userRun + "/bus"}}},
      {"a runtime folder through a link, a relative one, a foreign wayland socket",
       {{"XDG_RUNTIME_DIR", (d / "link-run").string()}, {"WAYLAND_DISPLAY", "wayland-0"}},
       {},
       {}},
      {"a bus with one part of root's",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + userRun + "/bus;unix:path=" + rootRun + "/bus"}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostDisplay(user, c.core, c.saved), c.want) << c.name;
  }
  // And the environment built from it keeps none of the core's own.
  char root[] = "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus";
  char xauth[] = "XAUTHORITY=/root/.Xauthority";
  char* environ[] = {root, xauth, nullptr};
  // The display variables come in as the third argument; the bus and Xauthority entries of environ
  // have to be missing from the result.
  auto env = HostEnvironment(environ, user, {{"DISPLAY", ":1"}});
  // Compared as a vector, so the order by name is fixed too. HOME, LOGNAME and USER come from
  // user, as environ has none of them.
  EXPECT_EQ(env,
            (std::vector<std::string>{"DISPLAY=:1", "HOME=/home/velmo-test", "LOGNAME=velmo-test", "USER=velmo-test"}));
  fs::remove_all(d);
}

}  // namespace
}  // namespace velmo::desktop
