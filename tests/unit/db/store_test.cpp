// The settings and log store on a real SQLite file under a temporary HOME.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env_settings.h"
#include "db/db.h"
#include "db/model/log.h"
#include "db/model/setting.h"
#include "logger/logger.h"
#include "support/checks.h"

namespace velmo::db {
namespace {

namespace fs = std::filesystem;
using model::Log;
using model::LogModel;
using model::Setting;
using model::SettingModel;
using testing::HasSubstr;

using support::HasShape;
using support::MakeTempDir;
using support::ReadFile;

// The log of this test program; process-wide loggers are never freed, so it
// is installed once.
const fs::path& logFile() {
  static const fs::path path = [] {
    fs::path p = MakeTempDir() / "logger.log";
    logger::Install(std::make_unique<logger::Logger>(p.string(), logger::Level::Info));
    return p;
  }();
  return path;
}

// Log lines written while it lives.
class LogLines {
 public:
  // Remembers the length of the shared log at construction, and text() returns what follows. With
  // 300 bytes already there it skips 300, so lines from earlier tests cannot satisfy a match.
  LogLines() : from_(ReadFile(logFile()).size()) {}
  std::string text() const { return ReadFile(logFile()).substr(from_); }

 private:
  size_t from_;
};

// Standard output written while it lives.
class CaptureStdout {
 public:
  std::string text() {
    redirect_.Restore();
    return ReadFile(path_);
  }

 private:
  // Must stay above redirect_: members are initialised in declaration order and redirect_ is built
  // from this path.
  fs::path path_ = MakeTempDir() / "stdout";
  support::RedirectStdout redirect_{path_};
};

// A fresh HOME with ~/.velmo/ and a store opened the way NewDb opens it.
class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    logFile();
    home_ = MakeTempDir();
    fs::create_directories(home_ / ".velmo");
    setenv("HOME", home_.c_str(), 1);
    // Keep the order setenv, LoadEnv, DbPath: the path follows HOME, and with a step skipped the
    // store of the previous test could be opened.
    base::LoadEnv();
    auto opened = Database::Open(DbPath());
    // A fatal failure in SetUp makes googletest skip the test body, so the bodies use db_ without
    // checking it for null.
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = std::move(*opened);
    ASSERT_TRUE(AutoMigrate(*db_, model::LogTable()));
    ASSERT_TRUE(AutoMigrate(*db_, model::SettingTable()));
  }

  // Joins the first column of every row, each followed by a newline. Other columns are ignored,
  // hence the || in the callers' SQL. A count of zero gives "0\n".
  std::string query(const std::string& sql) {
    std::string out;
    auto st = db_->Exec(sql, {}, [&](const Row& r) {
      out += r.Text(0);
      out += '\n';
    });
    EXPECT_TRUE(st) << sql << ": " << st.error().text();
    return out;
  }

  // The text comes first and the name second, the reverse of the Log fields. Create fills in the
  // object it is given, so the returned copy has the id, the times and the text as cut for
  // storage.
  Log add(const std::string& desc, const std::string& name = "event") {
    Log l{.Name = name, .Desc = desc};
    EXPECT_TRUE(LogModel.Create(*db_, l));
    return l;
  }

  std::vector<uint64_t> ids(const model::LogPage& p) {
    std::vector<uint64_t> out;
    for (const auto& l : p.list) out.push_back(l.ID);
    return out;
  }

  fs::path home_;
  std::unique_ptr<Database> db_;
};

// The store holds the settings, a token among them: owner only, also for a
// file an older installation left readable by everyone.
TEST_F(StoreTest, StoreFileIsOwnerOnly) {
  struct Case {
    std::string name;
    std::optional<mode_t> before;  // none: the file does not exist yet
  } cases[] = {{"fresh.db", std::nullopt}, {"old.db", 0644}, {"open.db", 0666}, {"fine.db", 0600}};
  for (const auto& c : cases) {
    const fs::path path = home_ / ".velmo" / c.name;
    if (c.before) {
      std::ofstream(path).close();
      ASSERT_EQ(::chmod(path.c_str(), *c.before), 0);
    }
    auto opened = Database::Open(path.string());
    ASSERT_TRUE(opened) << opened.error().text();
    // Writes the schema, so the mode below is that of a file SQLite has written to, not of one
    // merely opened. SQLite takes the empty files made above for new databases.
    ASSERT_TRUE(AutoMigrate(**opened, model::SettingTable()));
    EXPECT_EQ(static_cast<mode_t>(fs::status(path).permissions()), 0600) << c.name;
  }
  EXPECT_EQ(static_cast<mode_t>(fs::status(DbPath()).permissions()), 0600);
}

TEST_F(StoreTest, SchemaAndDefaultsOnFirstAndSecondStart) {
  // AUTOINCREMENT makes SQLite add its own sqlite_sequence table, which the LIKE filter leaves
  // out. sqlite_master keeps the text of the CREATE statements, so a change in their spelling or
  // in SetUp's migration order breaks the match.
  EXPECT_EQ(query("SELECT sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid"),
            "CREATE TABLE `logs` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,`updated_at` "
            "datetime,`deleted_at` datetime,`name` text,`desc` text)\n"
            "CREATE INDEX `idx_logs_deleted_at` ON `logs`(`deleted_at`)\n"
            "CREATE TABLE `settings` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,`updated_at` "
            "datetime,`deleted_at` datetime,`key` text,`value` text)\n"
            "CREATE INDEX `idx_settings_deleted_at` ON `settings`(`deleted_at`)\n");

  model::CreateDefaultSettings(*db_);
  const std::string want = "1|lang|zh-CN\n2|state|0\n3|closeType|close\n4|encryption|1\n5|token|\n";
  EXPECT_EQ(query("SELECT id||'|'||key||'|'||value FROM settings ORDER BY id"), want);
  // Stored times: local time text with the zone offset, deleted_at NULL.
  Setting lang;
  ASSERT_TRUE(SettingModel.Info(*db_, "lang", lang));
  EXPECT_FALSE(lang.CreatedAt.IsZero());
  EXPECT_EQ(lang.CreatedAt, lang.UpdatedAt);
  EXPECT_FALSE(lang.DeletedAt);
  // "2023-04-05 06:07:08.25+02:00": no fraction digits, or one to nine without a trailing zero.
  std::string stamp = query("SELECT created_at FROM settings WHERE id=1");
  // Date and time take 19 characters, the zone offset 6 and the newline from query() 1, so 26 is
  // the length without a fraction. The check also keeps the substr calls and the subtraction below
  // in range.
  ASSERT_GE(stamp.size(), 26u);
  EXPECT_TRUE(HasShape(stamp.substr(0, 19), "9999-99-99 99:99:99")) << stamp;
  EXPECT_TRUE(HasShape(stamp.substr(stamp.size() - 7), "+99:99\n") ||
              HasShape(stamp.substr(stamp.size() - 7), "-99:99\n"))
      << stamp;
  // The example above has 28 characters, 29 with the newline: 29 - 26 = 3 gives ".25".
  std::string frac = stamp.substr(19, stamp.size() - 26);
  if (!frac.empty()) {
    EXPECT_TRUE(frac.size() >= 2 && frac.size() <= 10 && frac[0] == '.' && frac.back() != '0') << stamp;
    EXPECT_TRUE(HasShape(frac, "." + std::string(frac.size() - 1, '9'))) << stamp;
  }
  EXPECT_EQ(query("SELECT count(*) FROM settings WHERE deleted_at IS NOT NULL"), "0\n");

  // A later start: nothing new, and the user's choice stays.
  ASSERT_TRUE(SettingModel.Update(*db_, "lang", "en-US"));
  ASSERT_TRUE(AutoMigrate(*db_, model::LogTable()));
  ASSERT_TRUE(AutoMigrate(*db_, model::SettingTable()));
  // lang differs from its default by now, so a default written over an existing row would bring
  // zh-CN back, and a repeated insert would show as a sixth row.
  model::CreateDefaultSettings(*db_);
  EXPECT_EQ(query("SELECT id||'|'||key||'|'||value FROM settings ORDER BY id"),
            "1|lang|en-US\n2|state|0\n3|closeType|close\n4|encryption|1\n5|token|\n");
}

TEST_F(StoreTest, UpdateWritesOnlyNonEmptyTexts) {
  model::CreateDefaultSettings(*db_);
  Setting before;
  ASSERT_TRUE(SettingModel.Info(*db_, "lang", before));
  ASSERT_TRUE(SettingModel.Update(*db_, "lang", "en-US"));
  ASSERT_TRUE(SettingModel.Update(*db_, "token", "secret-value"));
  Setting after;
  ASSERT_TRUE(SettingModel.Info(*db_, "lang", after));
  EXPECT_EQ(after.Value, "en-US");
  // The same id and creation time show that the row was changed in place, not deleted and inserted
  // again.
  EXPECT_EQ(after.ID, before.ID);
  EXPECT_EQ(after.CreatedAt, before.CreatedAt);
  EXPECT_NE(after.UpdatedAt, before.UpdatedAt);

  // An empty value leaves the value and moves only updated_at.
  Setting token;
  // Read after the update above, so the value compared later is a real text and a wipe would show.
  ASSERT_TRUE(SettingModel.Info(*db_, "token", token));
  ASSERT_TRUE(SettingModel.Update(*db_, "token", ""));
  Setting tokenAfter;
  ASSERT_TRUE(SettingModel.Info(*db_, "token", tokenAfter));
  EXPECT_EQ(tokenAfter.Value, token.Value);
  EXPECT_NE(tokenAfter.UpdatedAt, token.UpdatedAt);

  // A missing key: no error, no row.
  ASSERT_TRUE(SettingModel.Update(*db_, "missing", "x"));
  EXPECT_EQ(query("SELECT count(*) FROM settings"), "5\n");
}

TEST_F(StoreTest, FailuresAreLoggedWithTheirErrorAndLeaveTheOutputEmpty) {
  model::CreateDefaultSettings(*db_);
  LogLines lines;
  // Starts with stale values so that the checks below prove that a failed Info resets the object
  // rather than leaving it alone.
  Setting out{.ID = 9, .Key = "stale"};
  auto st = SettingModel.Info(*db_, "nope", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "record not found");
  EXPECT_EQ(out.ID, 0u);
  EXPECT_EQ(out.Key, "");
  EXPECT_TRUE(out.CreatedAt.IsZero());
  EXPECT_THAT(lines.text(), HasSubstr("\tERROR\tmodel/setting:"));
  EXPECT_THAT(lines.text(), HasSubstr("\tsetting info error\t{\"err\":\"record not found\"}\n"));

  ASSERT_TRUE(db_->Exec("DROP TABLE settings"));
  ASSERT_TRUE(db_->Exec("DROP TABLE logs"));
  struct Case {
    const char* name;
    std::function<base::Status()> op;
    const char* line;
  } cases[] = {
      {"Update", [&] { return SettingModel.Update(*db_, "lang", "x"); },
       "\taddress update error\t{\"err\":\"no such table: settings\"}\n"},
      {"Create",
       [&] {
         // Desc must hold text: with an empty one Create succeeds without touching the table, and
         // no error would be logged.
         Log l{.Desc = "d"};
         return LogModel.Create(*db_, l);
       },
       "\tcreate log error\t{\"err\":\"no such table: logs\"}\n"},
      {"DeleteAll", [&] { return LogModel.DeleteAll(*db_); },
       "\tdelete log error\t{\"err\":\"no such table: logs\"}\n"},
      {"FirstOrCreate", [&] { return SettingModel.FirstOrCreate(*db_, "lang", "zh-CN", out); },
       "\tsetting find error\t{\"err\":\"no such table: settings\"}\n"},
  };
  for (const auto& c : cases) {
    LogLines during;
    // Refilled for each case, because the check after the loop needs a nonzero id before the last
    // operation runs.
    out = Setting{.ID = 9};
    CaptureStdout quiet;
    EXPECT_FALSE(c.op()) << c.name;
    EXPECT_THAT(during.text(), HasSubstr(c.line)) << c.name;
  }
  EXPECT_EQ(out.ID, 0u);  // FirstOrCreate, the last case, empties its output
  auto page = LogModel.ListPage(*db_, 1, 10, "1=?", {int64_t{1}});
  EXPECT_EQ(page.total, 0);
  EXPECT_TRUE(page.list.empty());
}

TEST_F(StoreTest, CreateListAndDeleteEvents) {
  // The text decides, not the name: an event without text is accepted, but no row is written and
  // the id stays 0. The next event gets id 1, so none was used up.
  Log skipped{.Name = "named", .Desc = ""};
  ASSERT_TRUE(LogModel.Create(*db_, skipped));
  EXPECT_EQ(skipped.ID, 0u);
  EXPECT_EQ(query("SELECT count(*) FROM logs"), "0\n");

  Log first = add("first");
  EXPECT_EQ(first.ID, 1u);
  EXPECT_FALSE(first.CreatedAt.IsZero());
  add("second");
  add("third");
  // Paging is accepted and not applied.
  for (auto [page, size] : {std::pair{1, 10}, {2, 1}, {0, 0}}) {
    auto p = LogModel.ListPage(*db_, page, size, "1=?", {int64_t{1}});
    // Were paging applied, page 2 of size 1 would hold id 2 alone, as the list runs from the
    // newest id down.
    EXPECT_EQ(p.total, 3);
    EXPECT_EQ(ids(p), (std::vector<uint64_t>{3, 2, 1}));
  }
  auto p = LogModel.ListPage(*db_, 1, 10, "1=?", {int64_t{1}});
  ASSERT_EQ(p.list.size(), 3u);
  EXPECT_EQ(p.list[2].Desc, "first");
  EXPECT_EQ(p.list[2].CreatedAt, first.CreatedAt);
  EXPECT_FALSE(p.list[2].DeletedAt);

  ASSERT_TRUE(LogModel.DeleteAll(*db_));
  EXPECT_EQ(LogModel.ListPage(*db_, 1, 10, "1=?", {int64_t{1}}).total, 0);
  ASSERT_TRUE(LogModel.DeleteAll(*db_));  // on an empty table too
  // Ids 1 to 3 are gone, yet the next is 4: AUTOINCREMENT remembers the highest id. Without it an
  // empty table would start at 1 again.
  EXPECT_EQ(add("after").ID, 4u);         // ids continue after the highest ever used
}

// The page decides what it logs: one long text is cut at 4 KiB (never
// inside a character), the table keeps the newest 10,000 events and a list
// answer stays bounded.
TEST_F(StoreTest, EventsAreBoundedInSizeAndNumber) {
  // One text is exactly at the limit, one far over it, and in one the limit falls inside a
  // character: 4095 bytes plus a 3-byte UTF-8 character make 4098. One byte of that character
  // would still fit, so the whole character is dropped and 4095 bytes remain.
  struct Case {
    std::string desc;
    size_t kept;
  } cases[] = {{std::string(model::kMaxLogText, 'a'), model::kMaxLogText},
               {std::string(1 << 20, 'b'), model::kMaxLogText},
               {std::string(model::kMaxLogText - 1, 'c') + "中", model::kMaxLogText - 1}};
  for (const auto& c : cases) {
    Log l = add(c.desc, std::string(9000, 'n'));
    EXPECT_EQ(l.Desc.size(), c.kept);
    // The cast makes length() count bytes; on text SQLite counts characters. The name of 9000
    // bytes must be cut to the same limit.
    EXPECT_EQ(
        query("SELECT length(CAST(`desc` AS BLOB))||' '||length(name) FROM logs WHERE id=" + std::to_string(l.ID)),
        std::to_string(c.kept) + " " + std::to_string(model::kMaxLogText) + "\n");
  }
  ASSERT_TRUE(db_->Exec("BEGIN"));
  for (size_t i = 0; i < model::kMaxLogRows + 50; ++i) add("row " + std::to_string(i));
  ASSERT_TRUE(db_->Exec("COMMIT"));
  EXPECT_EQ(query("SELECT count(*) FROM logs"), std::to_string(model::kMaxLogRows) + "\n");
  // Rows 0 to 10,049 follow the three events above, 10,053 in all. The oldest 53 go, which are
  // those three and rows 0 to 49, so row 50 is the oldest left.
  EXPECT_EQ(query("SELECT min(`desc`) FROM logs WHERE id=(SELECT min(id) FROM logs)"), "row 50\n");
  auto p = LogModel.ListPage(*db_, 1, 10, "1=?", {int64_t{1}});
  EXPECT_EQ(p.total, static_cast<int64_t>(model::kMaxLogRows));
  EXPECT_EQ(p.list.size(), model::kMaxLogRows);
  EXPECT_EQ(p.list.front().Desc, "row " + std::to_string(model::kMaxLogRows + 49));

  // Large rows: the answer stops at its text budget, newest first.
  ASSERT_TRUE(db_->Exec("BEGIN"));
  for (size_t i = 0; i < 1200; ++i) add(std::string(model::kMaxLogText, 'x'), std::string(model::kMaxLogText, 'y'));
  ASSERT_TRUE(db_->Exec("COMMIT"));
  p = LogModel.ListPage(*db_, 1, 10, "1=?", {int64_t{1}});
  size_t text = 0;
  for (const auto& l : p.list) text += l.Name.size() + l.Desc.size();
  // The slack of one full row allows for the row that crosses the budget; the check after it fails
  // if the list stops before the budget is used up.
  EXPECT_LE(text, model::kMaxListText + 2 * model::kMaxLogText);
  EXPECT_GE(text, model::kMaxListText);
}

TEST_F(StoreTest, ListPageBindsEveryValue) {
  add("vpn connected", "connect");
  add("x", "short");  // desc shorter than two characters
  add("gateway down", "disconnect");
  // The parentheses keep the length filter in force for both sides of the or, since and binds more
  // tightly.
  const std::string keyword = " and (`desc` like ? or `name` like ? ) and length(`desc`) > 1";
  struct Case {
    const char* name;
    std::string query;
    // Bound to the question marks from left to right. The quote in the third case is therefore
    // plain text to search for and finds nothing; pasted into the SQL it would end the literal.
    std::vector<Value> args;
    // Ids, newest first. Id 2 has a text of one character, so it is missing wherever the condition
    // asks for a length above 1.
    std::vector<uint64_t> want;
  } cases[] = {
      {"all", "1=? and length(`desc`) > 1 ", {int64_t{1}}, {3, 1}},
      {"keyword", "1=?" + keyword, {int64_t{1}, std::string("%connect%"), std::string("%connect%")}, {3, 1}},
      {"quote in keyword",
       "1=?" + keyword,
       {int64_t{1}, std::string("%' or '1'='1%"), std::string("%' or '1'='1%")},
       {}},
      {"time range",
       "1=? and created_at > ? and created_at < ? and length(`desc`) > 1",
       {int64_t{1}, std::string("2000-01-01 00:00:00"), std::string("9999-12-31 23:59:59")},
       {3, 1}},
      {"time value", "1=? and created_at > ?", {int64_t{1}, Time{}}, {3, 2, 1}},
      {"empty condition", "", {}, {3, 2, 1}},
  };
  for (const auto& c : cases) {
    auto p = LogModel.ListPage(*db_, 1, 10, c.query, c.args);
    EXPECT_EQ(ids(p), c.want) << c.name;
    EXPECT_EQ(p.total, static_cast<int64_t>(c.want.size())) << c.name;
  }
  // A condition is one statement: a second one is refused, not run.
  auto p = LogModel.ListPage(*db_, 1, 10, "1=1); DROP TABLE `logs`; --", {});
  EXPECT_EQ(p.total, 0);
  EXPECT_EQ(query("SELECT count(*) FROM logs"), "3\n");
}

TEST_F(StoreTest, SoftDeletedRowsAreInvisible) {
  model::CreateDefaultSettings(*db_);
  add("one");
  add("two");
  ASSERT_TRUE(db_->Exec("UPDATE logs SET deleted_at=? WHERE id=1", {Time::Now()}));
  ASSERT_TRUE(db_->Exec("UPDATE settings SET deleted_at=? WHERE key='lang'", {Time::Now()}));

  auto p = LogModel.ListPage(*db_, 1, 10, "1=?", {int64_t{1}});
  EXPECT_EQ(p.total, 1);
  EXPECT_EQ(ids(p), (std::vector<uint64_t>{2}));

  Setting s;
  EXPECT_FALSE(SettingModel.Info(*db_, "lang", s));
  {
    CaptureStdout quiet;
    // Succeeds with no row changed, as for a missing key. The old value is then read with plain
    // SQL because Info no longer finds the row.
    ASSERT_TRUE(SettingModel.Update(*db_, "lang", "en-US"));
  }
  EXPECT_EQ(query("SELECT value FROM settings WHERE id=1"), "zh-CN\n");
  // The defaults took ids 1 to 5, so 6 is a new row. Two rows now share the key lang, which works
  // because the table has no unique index on it.
  ASSERT_TRUE(SettingModel.FirstOrCreate(*db_, "lang", "zh-CN", s));
  EXPECT_EQ(s.ID, 6u);  // the deleted row does not count
  // DeleteAll removes deleted rows too: it is not a soft deletion.
  ASSERT_TRUE(LogModel.DeleteAll(*db_));
  EXPECT_EQ(query("SELECT count(*) FROM logs"), "0\n");
}

TEST_F(StoreTest, MigrationAddsWhatIsMissingAndKeepsRows) {
  ASSERT_TRUE(db_->Exec("DROP TABLE logs"));
  ASSERT_TRUE(
      db_->Exec("CREATE TABLE `logs` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,"
                "`updated_at` datetime,`deleted_at` datetime,`name` text)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO logs (name) VALUES ('kept')"));
  ASSERT_TRUE(AutoMigrate(*db_, model::LogTable()));
  ASSERT_TRUE(AutoMigrate(*db_, model::LogTable()));  // a second run changes nothing
  EXPECT_EQ(query("SELECT name FROM pragma_table_info('logs')"),
            "id\ncreated_at\nupdated_at\ndeleted_at\nname\ndesc\n");
  EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='logs'"), "idx_logs_deleted_at\n");
  // ifnull is needed because || with a NULL operand gives NULL for the whole line; the old row has
  // NULL in the added column.
  EXPECT_EQ(query("SELECT name||'|'||ifnull(`desc`,'NULL') FROM logs"), "kept|NULL\n");
}

using StoreDeathTest = StoreTest;

TEST_F(StoreDeathTest, NewDbOpensTheFileInHomeOrEndsTheProcess) {
  db_.reset();
  fs::remove(home_ / ".velmo" / "data.db");
  NewDb();  // once per process: DB is never closed
  ASSERT_NE(DB, nullptr);
  EXPECT_TRUE(fs::exists(home_ / ".velmo" / "data.db"));
  model::CreateDefaultSettings(*DB);
  Setting s;
  ASSERT_TRUE(SettingModel.Info(*DB, "closeType", s));
  EXPECT_EQ(s.Value, "close");

  // No ~/.velmo folder: the file cannot be opened.
  setenv("HOME", (home_ / "missing").c_str(), 1);
  base::LoadEnv();
  // The child process of EXPECT_EXIT shares no memory with this one but writes to the same log
  // file, so the line logged before its exit can be read here.
  LogLines lines;
  EXPECT_EXIT(
      {
        CaptureStdout quiet;
        NewDb();
      },
      testing::ExitedWithCode(1), "");
  EXPECT_THAT(lines.text(), HasSubstr("\tFATAL\tdb/db:"));
  EXPECT_THAT(lines.text(), HasSubstr("\tfailed to connect database\t{\"err\":"));
}

}  // namespace
}  // namespace velmo::db
