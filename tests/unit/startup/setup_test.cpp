// Start-up folders: what checkAndCreateDir finds or does, as it reports it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/setup.h"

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

TEST(SetupTest, MakeOwnerOnlyMendsTheFolderAndLeavesALinkAlone) {
  std::string tmpl = (fs::temp_directory_path() / "velmo-setup-XXXXXX").string();
  fs::path dir = mkdtemp(tmpl.data());
  struct Case {
    fs::path path;
    mode_t before;
    fs::path checked;
    mode_t after;
  } cases[] = {
      {dir / "old", 0755, dir / "old", 0700},
      {dir / "open", 0777, dir / "open", 0700},
      {dir / "fine", 0700, dir / "fine", 0700},
      {dir / "link", 0755, dir / "target", 0755},  // the link's target keeps its mode
  };
  // The target and its link exist before the loop, which creates the other folders itself.
  fs::create_directory(dir / "target");
  fs::create_directory_symlink(dir / "target", dir / "link");
  for (const auto& c : cases) {
    if (!fs::is_symlink(c.path)) fs::create_directory(c.path);
    // Set with chmod because the file-creation mask would cut down a mode given at creation. For
    // the link row this sets the target.
    ASSERT_EQ(::chmod(c.checked.c_str(), c.before), 0);
    MakeOwnerOnly(c.path.string());
    // status follows links, so a change made through the link would show up on the target.
    EXPECT_EQ(static_cast<mode_t>(fs::status(c.checked).permissions()), c.after) << c.path;
  }
  MakeOwnerOnly((dir / "missing").string());  // nothing to mend, nothing made
  EXPECT_FALSE(fs::exists(dir / "missing"));
  fs::remove_all(dir);
}

TEST(SetupTest, CheckAndCreateDirReportsWhatItFoundOrDid) {
  std::string tmpl = (fs::temp_directory_path() / "velmo-setup-XXXXXX").string();
  fs::path dir = mkdtemp(tmpl.data());
  std::ofstream(dir / "file") << "x";
  // None of a, b and log exists yet, so one call has to make all three levels.
  const std::string fresh = (dir / "a/b/log/").string();
  // The rows depend on their order: the second finds the folder that the first one made.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {fresh, "成功创建目录 " + fresh + "\n"},
      {fresh, "目录已存在\n"},
      {(dir / "file").string(), "目录已存在\n"},                                // exists, whatever it is
      {(dir / "file/sub/").string(), "发生了未知错误\n"},                       // not a folder on the way
      {"/proc/velmo-nowhere/log/", "无法创建目录 /proc/velmo-nowhere/log/\n"},  // cannot be made
  };
  for (const auto& c : cases) EXPECT_EQ(stdoutOf([&] { checkAndCreateDir(c.path); }), c.want) << c.path;
  EXPECT_TRUE(fs::is_directory(fresh));
  // 0777 before the file-creation mask.
  mode_t mask = umask(0);
  // The mask can only be read by setting it, so the old value is put back at once.
  umask(mask);
  // With a mask of 022 this expects 0755. It looks at a, so folders made on the way are held to
  // the same mode.
  EXPECT_EQ(static_cast<mode_t>(fs::status(dir / "a").permissions()), 0777 & ~mask);
  fs::remove_all(dir);
}

TEST(SetupTest, GetUserHomeWritesTheHomeOnALine) {
  const char* old = std::getenv("HOME");
  // Copied because setenv may invalidate the text that getenv points to.
  std::string saved = old != nullptr ? old : "";
  setenv("HOME", "/home/velmo-user", 1);
  std::string got;
  // The newline belongs to the printed line only; the returned path comes without it.
  EXPECT_EQ(stdoutOf([&] { got = GetUserHome(); }), "/home/velmo-user\n");
  EXPECT_EQ(got, "/home/velmo-user");
  EXPECT_EQ(UserHome(), "/home/velmo-user");
  if (old != nullptr) setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace velmo::base
