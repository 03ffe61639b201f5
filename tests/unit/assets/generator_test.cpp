// scripts/gen-bindata on a small tree of its own: the table it writes, the
// same bytes on every run, and no rewrite while nothing changed.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process.h"
#include "support/checks.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

struct Generated {
  std::string table, blob;
  ino_t tableInode = 0, blobInode = 0;
};

Generated generate(const fs::path& base, const fs::path& out) {
  std::string err;
  // A source root outside any repository: the time comes from SOURCE_DATE_EPOCH.
  EXPECT_EQ(testing_support::Run({VELMO_PYTHON3, std::string(VELMO_SOURCE_DIR) + "/scripts/gen-bindata", "--resources",
                                  (base / "resources").string(), "--fallback-app", (base / "fixture").string(),
                                  "--source-root", base.string(), "--out", out.string()},
                                 {{"SOURCE_DATE_EPOCH", "1717124486"}}, nullptr, &err),
            0)
      << err;
  Generated g{support::ReadFile(out / "bindata_table.cpp"), support::ReadFile(out / "bindata_blob.bin")};
  struct stat st {};
  if (::stat((out / "bindata_table.cpp").c_str(), &st) == 0) g.tableInode = st.st_ino;
  if (::stat((out / "bindata_blob.bin").c_str(), &st) == 0) g.blobInode = st.st_ino;
  return g;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The table rows: name → "offset, length" in the blob.
std::map<std::string, std::string> rows(const std::string& table) {
  std::map<std::string, std::string> r;
  static const std::regex row(R"re(\{"([^"]+)", \{velmo_bindata_blob \+ ([0-9]+), ([0-9]+)\}, ([0-9]+)\})re");
  for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it)
    r[(*it)[1]] = (*it)[2].str() + "," + (*it)[3].str();
  return r;
}

TEST(GeneratorTest, TableOfATree) {
  const fs::path base = support::MakeTempDir();
  write(base / "resources/app/index.html", "<p>page</p>");
  write(base / "resources/app/static/js/app.js", "same");
  write(base / "resources/logo/16x16.png", "icon");
  write(base / "resources/logo/tray/logo.png", "icon");
  write(base / "resources/logo/.hidden", "left out");
  write(base / "fixture/index.html", "fixture page");

  const Generated first = generate(base, base / "out");
  // The tree's files, sorted; the fixture only stands in for a missing app.
  EXPECT_THAT(
      rows(first.table),
      testing::ElementsAre(testing::Key("resources/app/index.html"), testing::Key("resources/app/static/js/app.js"),
                           testing::Key("resources/logo/16x16.png"), testing::Key("resources/logo/tray/logo.png")));
  EXPECT_EQ(rows(first.table)["resources/logo/16x16.png"], rows(first.table)["resources/logo/tray/logo.png"]);
  EXPECT_THAT(first.table, HasSubstr(", 1717124486, \""));
  EXPECT_THAT(first.table, testing::Not(HasSubstr("fixture")));

  // Nothing changed: both files keep their inode, so nothing recompiles.
  const Generated again = generate(base, base / "out");
  EXPECT_EQ(again.tableInode, first.tableInode);
  EXPECT_EQ(again.blobInode, first.blobInode);

  // Another output folder: the same bytes but for the blob's own path.
  const Generated elsewhere = generate(base, base / "out2");
  EXPECT_EQ(elsewhere.blob, first.blob);
  EXPECT_EQ(std::regex_replace(elsewhere.table, std::regex("out2/"), "out/"), first.table);

  // One file changed: a new table.
  write(base / "resources/app/index.html", "<p>page 2</p>");
  const Generated changed = generate(base, base / "out");
  EXPECT_NE(changed.table, first.table);
  EXPECT_NE(changed.tableInode, first.tableInode);

  // No front-end build: the fixture page is the app.
  fs::remove_all(base / "resources/app");
  const Generated fixture = generate(base, base / "out");
  EXPECT_THAT(rows(fixture.table), testing::Contains(testing::Key("resources/app/index.html")));
  EXPECT_EQ(rows(fixture.table).size(), 3u);
}

}  // namespace
}  // namespace velmo
