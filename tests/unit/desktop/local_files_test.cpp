// bridge.json, the single-instance lock and the executable's folder.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/data_folder.h"
#include "bridge/bridge_file.h"
#include "desktop/single_instance.h"
#include "utils/executable_path.h"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture object for each test, so the tests here don't share files.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array, and dir
    // is taken from it after the call.
    char tmpl[] = "/tmp/velmo-home-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

mode_t modeOf(const fs::path& p) {
  // lstat reports on a link itself, not on its target; the S_ISREG check below depends on that.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(TempDir, BridgeFileIsPrivateAndReplacedWhole) {
  const fs::path velmo = dir / ".velmo";
  auto folder = base::DataFolder::Open(dir.string());
  ASSERT_TRUE(folder) << folder.error().text();
  const int fd = (*folder)->fd();
  const fs::path path = bridge::BridgeFilePath(velmo.string());
  const std::string token(64, 'c');
  ASSERT_TRUE(bridge::WriteBridgeFileAt(fd, velmo.string(), 30500, token).has_value());
  EXPECT_EQ(modeOf(path) & 0777, 0600u);
  EXPECT_EQ(nlohmann::json::parse(readAll(path)), (nlohmann::json{{"port", 30500}, {"token", token}}));

  // A link planted at the name is replaced, never written through.
  const fs::path victim = dir / "victim";
  // The temporary stream closes at the end of this statement, so "keep" is on disk before the link
  // is made.
  std::ofstream(victim) << "keep";
  fs::remove(path);
  fs::create_symlink(victim, path);
  ASSERT_TRUE(bridge::WriteBridgeFileAt(fd, velmo.string(), 40000, std::string(64, 'd')).has_value());
  EXPECT_EQ(readAll(victim), "keep");
  EXPECT_TRUE(S_ISREG(modeOf(path)));
  EXPECT_EQ(modeOf(path) & 0777, 0600u);
  EXPECT_EQ(nlohmann::json::parse(readAll(path))["port"], 40000);

  // The victim file lies one level up, in dir, so the bridge file is the one entry expected here.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(velmo)) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file left behind

  bridge::RemoveBridgeFileAt(fd);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(TempDir, SecondInstanceIsRefusedWhileTheFirstHoldsTheLock) {
  const fs::path velmo = dir / ".velmo";
  auto folder = base::DataFolder::Open(dir.string());
  ASSERT_TRUE(folder) << folder.error().text();
  const int fd = (*folder)->fd();
  const std::string path = InstanceLockPath(velmo.string());
  // The result has two layers: the outer one says whether the attempt worked, the inner one
  // whether the lock was won.
  auto first = AcquireSingleInstanceAt(fd, velmo.string());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(modeOf(path) & 0777, 0600u);

  // Being refused is an answer, not an error: outer value present, inner one empty. Both attempts
  // come from one process, so a lock owned per process, like fcntl's, would not refuse here.
  auto second = AcquireSingleInstanceAt(fd, velmo.string());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());

  // Resetting the inner value gives the lock up; the outer result stays.
  first->reset();  // the first instance ends
  auto third = AcquireSingleInstanceAt(fd, velmo.string());
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->has_value());
  third->reset();

  // Neither a folder nor a link in the lock's place is taken for it.
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_FALSE(AcquireSingleInstanceAt(fd, velmo.string()).has_value());
  fs::remove(path);
  // The target exists, so the refusal can't be put down to a dangling link.
  std::ofstream(dir / "elsewhere") << "";
  fs::create_symlink(dir / "elsewhere", path);
  EXPECT_FALSE(AcquireSingleInstanceAt(fd, velmo.string()).has_value());
}

TEST(ExecutablePath, ReportedPathIsMadeAbsolute) {
  // An absolute path ignores start, "./" is folded away, a trailing slash on start isn't doubled,
  // and an empty path stays empty instead of turning into start.
  struct Case {
    std::string reported, start, want;
  } cases[] = {
      {"/opt/velmo/velmo", "/home/u", "/opt/velmo/velmo"},
      {"./velmo", "/home/u", "/home/u/velmo"},
      {"bin/velmo", "/home/u/", "/home/u/bin/velmo"},
      {"", "/home/u", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::AbsoluteExecutablePath(c.reported, c.start), c.want) << c.reported;
  const fs::path exe = utils::ExecutablePath();
  // This is the test binary's own file name, so renaming the binary means changing it here.
  EXPECT_EQ(exe.filename(), "desktop_test");
  EXPECT_EQ(utils::AppFolder(), (exe.parent_path() / "resources" / "app").string());
}

}  // namespace
}  // namespace velmo::desktop
