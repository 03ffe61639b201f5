// The operations on the table the build made from resources/, checked
// against the files it was made from, and on corrupt copies of its streams.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assets/bindata.h"
#include "support/checks.h"
#include "velmo/embedded_assets.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using assets::Bindata;
using testing::UnorderedElementsAre;
using testing::UnorderedElementsAreArray;

// The committed icons are compared with their files; resources/app is
// rebuilt by the front-end at any time, so its files are checked for
// shape only.
fs::path sourceOf(const std::string& name) { return fs::path(VELMO_SOURCE_DIR) / name; }

std::vector<std::string> entryNames(const assets::BindataTable& t) {
  std::vector<std::string> names;
  for (const auto& e : t.entries) names.emplace_back(e.name);
  return names;
}

// Walks the whole table: each stream must inflate without error to the length its entry states,
// and the logos must also equal their source files.
TEST(BindataTest, EveryEntryInflatesToItsFile) {
  const Bindata assets(cmd::EmbeddedAssets());
  ASSERT_FALSE(assets.table().entries.empty());
  for (const auto& e : assets.table().entries) {
    const std::string name(e.name);
    auto bytes = assets.Asset(name);
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(bytes->size(), e.size) << name;
    if (name.starts_with("resources/logo/")) {
      EXPECT_EQ(*bytes, support::ReadFile(sourceOf(name))) << name;
    }
  }
  const auto page = assets.Asset("resources/app/index.html");
  ASSERT_TRUE(page);
  EXPECT_THAT(*page, testing::StartsWith("<!doctype html>"));
  // The icons the window and tray load by name.
  for (const char* name : {"resources/app/index.html", "resources/logo/icon.ico", "resources/logo/icon.icns",
                           "resources/logo/tray/logo.png", "resources/logo/tray/logo@2x.png",
                           "resources/logo/tray/logo@3x.png", "resources/logo/1024x1024.png"}) {
    EXPECT_TRUE(assets.Asset(name)) << name;
  }
}

TEST(BindataTest, IdenticalContentsAreStoredOnce) {
  const auto& t = cmd::EmbeddedAssets();
  auto find = [&](std::string_view name) {
    return std::find_if(t.entries.begin(), t.entries.end(), [&](const auto& e) { return e.name == name; });
  };
  // The tray images are the 16, 32 and 48 pixel icons.
  for (auto [tray, icon] : {std::pair{"resources/logo/tray/logo.png", "resources/logo/16x16.png"},
                            std::pair{"resources/logo/tray/logo@2x.png", "resources/logo/32x32.png"},
                            std::pair{"resources/logo/tray/logo@3x.png", "resources/logo/48x48.png"}}) {
    // Both lookups are checked before they are dereferenced below, as a missing name gives the end
    // iterator.
    ASSERT_NE(find(tray), t.entries.end()) << tray;
    ASSERT_NE(find(icon), t.entries.end()) << icon;
    // Comparing the data pointers, not the bytes, shows that both entries refer to one stored
    // stream; two equal copies would fail here.
    EXPECT_EQ(find(tray)->gzip.data(), find(icon)->gzip.data()) << tray;
  }
}

TEST(BindataTest, NamesWithBackslashes) {
  const Bindata assets(cmd::EmbeddedAssets());
  auto page = assets.Asset("resources\\app\\index.html");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(*page, *assets.Asset("resources/app/index.html"));
  EXPECT_EQ(*assets.Asset("resources\\logo\\tray\\logo.png"), support::ReadFile(sourceOf("resources/logo/16x16.png")));
  auto info = assets.AssetInfo("resources\\app\\index.html");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name(), "resources/app/index.html");
  auto dir = assets.AssetDir("resources\\logo\\tray");
  ASSERT_TRUE(dir);
  EXPECT_THAT(*dir, UnorderedElementsAre("logo.png", "logo@2x.png", "logo@3x.png", "logo-off.png", "logo-off@2x.png",
                                         "logo-off@3x.png"));
}

TEST(BindataTest, AssetInfoFields) {
  const Bindata assets(cmd::EmbeddedAssets());
  const auto& t = assets.table();
  for (const char* name : {"resources/app/index.html", "resources/logo/tray/logo@2x.png"}) {
    auto info = assets.AssetInfo(name);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->Name(), name);
    EXPECT_EQ(info->Size(), assets.Asset(name)->size()) << name;
    // Only permission bits are expected here, with no file-type bits mixed in.
    EXPECT_EQ(info->Mode(), 0644u) << name;
    EXPECT_FALSE(info->IsDir()) << name;
    EXPECT_EQ(info->Sys(), nullptr) << name;
    EXPECT_EQ(info->ModTime().time_since_epoch().count(), t.modTime) << name;
  }
  // The size is that of the inflated file, not of the gzip stream in the table.
  EXPECT_EQ(assets.AssetInfo("resources/logo/1024x1024.png")->Size(),
            fs::file_size(sourceOf("resources/logo/1024x1024.png")));
}

TEST(BindataTest, LookupFailures) {
  const Bindata assets(cmd::EmbeddedAssets());
  // The field what picks the method to call. A folder is no asset and a file is no folder, so both
  // fail like unknown names. Messages show the name with forward slashes, and AssetDir's failures
  // begin with Asset, not AssetDir.
  struct Case {
    std::string what, name, error;
  } cases[] = {
      {"Asset", "resources/app/missing.html", "Asset resources/app/missing.html not found"},
      {"Asset", "resources/app", "Asset resources/app not found"},
      {"AssetInfo", "resources\\nothing", "AssetInfo resources/nothing not found"},
      {"AssetDir", "resources/app/index.html", "Asset resources/app/index.html not found"},
      {"AssetDir", "resources/nothing", "Asset resources/nothing not found"},
      {"AssetDir", "resources/app/index.html/deeper", "Asset resources/app/index.html/deeper not found"},
  };
  for (const auto& c : cases) {
    std::string got;
    if (c.what == "Asset") got = assets.Asset(c.name).error().text();
    if (c.what == "AssetInfo") got = assets.AssetInfo(c.name).error().text();
    if (c.what == "AssetDir") got = assets.AssetDir(c.name).error().text();
    EXPECT_EQ(got, c.error) << c.what << " " << c.name;
  }
}

TEST(BindataTest, AssetDirOfTheTree) {
  const Bindata assets(cmd::EmbeddedAssets());
  // The empty name stands for the root of the tree, whose one child is resources.
  auto root = assets.AssetDir("");
  ASSERT_TRUE(root);
  EXPECT_THAT(*root, UnorderedElementsAre("resources"));
  auto resources = assets.AssetDir("resources");
  ASSERT_TRUE(resources);
  EXPECT_THAT(*resources, UnorderedElementsAre("app", "logo"));
  // Every file of resources/logo on disk but dot-files, nothing else.
  std::vector<std::string> onDisk;
  // The iterator does not descend, so the tray folder counts as one name here, just as AssetDir
  // lists direct children only.
  for (const auto& e : fs::directory_iterator(fs::path(VELMO_SOURCE_DIR) / "resources/logo")) {
    if (!e.path().filename().string().starts_with(".")) onDisk.push_back(e.path().filename().string());
  }
  auto logo = assets.AssetDir("resources/logo");
  ASSERT_TRUE(logo);
  EXPECT_THAT(*logo, UnorderedElementsAreArray(onDisk));
}

// A copy of one real entry whose stream is damaged in a chosen way.
TEST(BindataTest, CorruptStreams) {
  const auto& real = cmd::EmbeddedAssets();
  auto page = std::find_if(real.entries.begin(), real.entries.end(),
                           [](const auto& e) { return e.name == "resources/app/index.html"; });
  ASSERT_NE(page, real.entries.end());
  const std::vector<unsigned char> good(page->gzip.begin(), page->gzip.end());
  struct Case {
    std::string damage, why;
    std::function<void(std::vector<unsigned char>&)> apply;
  } cases[] = {
      {"truncated", "unexpected EOF", [](auto& s) { s.resize(s.size() / 2); }},
      {"empty", "unexpected EOF", [](auto& s) { s.clear(); }},
      {"not gzip", "incorrect header check", [](auto& s) { s[0] ^= 0xff; }},
      {"bad checksum", "incorrect data check", [](auto& s) { s[s.size() - 8] ^= 0x01; }},
  };
  const std::string q = "\"resources/app/index.html\"";
  for (const auto& c : cases) {
    std::vector<unsigned char> stream = good;
    c.apply(stream);
    const assets::BindataEntry entry{page->name, stream, page->size};
    const Bindata broken(assets::BindataTable{std::span(&entry, 1), real.modTime, real.digest});
    const std::string read = "Read " + q + ": " + c.why;
    EXPECT_EQ(assets::bindataRead(stream, page->name).error().text(), read) << c.damage;
    EXPECT_EQ(broken.Asset(std::string(page->name)).error().text(),
              "Asset resources/app/index.html can't read by error: " + read)
        << c.damage;
    EXPECT_EQ(broken.AssetInfo(std::string(page->name)).error().text(),
              "AssetInfo resources/app/index.html can't read by error: " + read)
        << c.damage;
    const fs::path dir = support::MakeTempDir();
    EXPECT_EQ(broken.RestoreAssets(dir, "resources").error().text(),
              "Asset resources/app/index.html can't read by error: " + read)
        << c.damage;
    EXPECT_FALSE(fs::exists(dir / "resources/app/index.html")) << c.damage;
  }
  // Go's %q escapes what a name may hold.
  EXPECT_EQ(assets::bindataRead({}, "a\"b\\c\n").error().text(), "Read \"a\\\"b\\\\c\\n\": unexpected EOF");
}

TEST(BindataTest, FilePath) {
  struct Case {
    std::string folder, name, path;
  } cases[] = {
      {"/tmp/x", "resources/app/index.html", "/tmp/x/resources/app/index.html"},
      {"/tmp/x/", "resources", "/tmp/x/resources"},
      {"rel/./y", "a/../b", "rel/y/b"},
      {"/tmp/x", "", "/tmp/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(assets::_filePath(c.folder, c.name), c.path) << c.folder << " " << c.name;
}

TEST(BindataTest, RestoreAssetsIntoAnEmptyFolder) {
  const Bindata assets(cmd::EmbeddedAssets());
  const fs::path dir = support::MakeTempDir();
  const mode_t oldMask = ::umask(077);  // the modes are the table's, whatever the umask
  auto st = assets.RestoreAssets(dir, "resources");
  ::umask(oldMask);
  ASSERT_TRUE(st) << st.error().text();

  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat sb {};
    ASSERT_EQ(::lstat(e.path().c_str(), &sb), 0);
    const std::string rel = fs::relative(e.path(), dir).string();
    if (S_ISDIR(sb.st_mode)) {
      EXPECT_EQ(sb.st_mode & 07777, 0755u) << rel;
      continue;
    }
    ASSERT_TRUE(S_ISREG(sb.st_mode)) << rel;
    files.insert(rel);
    EXPECT_EQ(sb.st_mode & 07777, 0644u) << rel;
    EXPECT_EQ(sb.st_mtime, assets.table().modTime) << rel;
    EXPECT_EQ(sb.st_atime, assets.table().modTime) << rel;
    EXPECT_EQ(support::ReadFile(e.path()), *assets.Asset(rel)) << rel;
  }
  const auto names = entryNames(assets.table());
  EXPECT_EQ(files, std::set<std::string>(names.begin(), names.end()));

  // One file, or one folder of the tree, alone.
  const fs::path one = support::MakeTempDir();
  ASSERT_TRUE(assets.RestoreAssets(one, "resources/logo/tray"));
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(one), {}), 9);  // three folders, six images
  ASSERT_TRUE(assets.RestoreAsset(one, "resources\\app\\index.html"));
  EXPECT_TRUE(fs::is_regular_file(one / "resources/app/index.html"));
}

// Every restore walks folders below its target without following a link,
// and a name that would climb out of the tree is refused, not written.
TEST(BindataTest, RestoreStaysInsideItsFolder) {
  const auto& real = cmd::EmbeddedAssets();
  auto page = std::find_if(real.entries.begin(), real.entries.end(),
                           [](const auto& e) { return e.name == "resources/app/index.html"; });
  ASSERT_NE(page, real.entries.end());
  for (std::string_view name : {"resources/../escape.html", "resources/./app.html", "resources//app.html"}) {
    const assets::BindataEntry entry{name, page->gzip, page->size};
    const Bindata odd(assets::BindataTable{std::span(&entry, 1), real.modTime, real.digest});
    const fs::path dir = support::MakeTempDir();
    const auto st = odd.RestoreAssets(dir / "in", "resources");
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().text(), fmt::format("restore {}: not a name inside the tree", name));
    EXPECT_FALSE(fs::exists(dir / "escape.html")) << name;
    EXPECT_FALSE(fs::exists(dir / "in/escape.html")) << name;
  }

  const Bindata assets(real);
  const fs::path dir = support::MakeTempDir();
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "in/resources");
  fs::create_directory_symlink(dir / "elsewhere", dir / "in/resources/app");
  const auto st = assets.RestoreAsset(dir / "in", "resources/app/index.html");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), testing::StartsWith("mkdir " + (dir / "in/resources/app").string() + ": "));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST(BindataTest, RestoreReplacesALinkInsteadOfFollowingIt) {
  const Bindata assets(cmd::EmbeddedAssets());
  const fs::path dir = support::MakeTempDir();
  const fs::path outside = dir / "outside.txt";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // restore.
  std::ofstream(outside) << "keep";
  fs::create_directories(dir / "resources/app");
  fs::create_symlink(outside, dir / "resources/app/index.html");
  ASSERT_TRUE(assets.RestoreAsset(dir, "resources/app/index.html"));
  // Writing through the link would have replaced this text with the page.
  EXPECT_EQ(support::ReadFile(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "resources/app/index.html"));
  EXPECT_EQ(support::ReadFile(dir / "resources/app/index.html"), *assets.Asset("resources/app/index.html"));
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "resources/app"), {}), 1);
}

}  // namespace
}  // namespace velmo
