// The one handle shared by the window's message tasks: concurrent writes all
// land, each with its own id.
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "db/model/log.h"
#include "db/model/setting.h"
#include "support/checks.h"

namespace velmo::db {
namespace {

TEST(DbThreadsTest, ConcurrentWritesShareOneHandle) {
  std::filesystem::path dir = support::MakeTempDir();
  auto opened = Database::Open((dir / "data.db").string());
  ASSERT_TRUE(opened);
  Database& db = **opened;
  ASSERT_TRUE(AutoMigrate(db, model::LogTable()));
  ASSERT_TRUE(AutoMigrate(db, model::SettingTable()));
  model::CreateDefaultSettings(db);

  constexpr int kThreads = 6, kEach = 40;
  std::vector<std::vector<uint64_t>> ids(kThreads);
  {
    // The jthread destructors join at the end of this block, so ids is read below after the
    // workers are done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          model::Log l{.Name = "n", .Desc = "event " + std::to_string(i)};
          // No lock is needed: ids has its full size before the threads start, and each thread
          // appends to its own ids[t]. A failed Create adds no id and shows up as a shortfall
          // below.
          if (model::LogModel.Create(db, l)) ids[t].push_back(l.ID);
          model::Setting s;
          (void)model::SettingModel.Info(db, "lang", s);
          (void)model::LogModel.ListPage(db, 1, 10, "1=?", {int64_t{1}});
        }
      });
    }
  }
  // The set drops duplicates, so its size reaches 6 * 40 = 240 when each write succeeded with an
  // id of its own.
  std::set<uint64_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(model::LogModel.ListPage(db, 1, 10, "1=?", {int64_t{1}}).total, kThreads * kEach);
  // Closes the database before its folder is removed.
  opened->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmo::db
