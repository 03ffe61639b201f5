#include "db/db.h"

#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/core.h>

#include "base/data_folder.h"
#include "base/setup.h"
#include "db/model/log.h"
#include "db/model/setting.h"
#include "logger/logger.h"

namespace velmo::db {

Database* DB = nullptr;

namespace {

// Another process (a second client, an inspecting tool) may hold the file
// for a moment; wait instead of failing at once.
constexpr int kBusyTimeoutMs = 5000;

// Identifiers cannot be bound to a "?", so they are quoted into the text. A backquote inside is
// not escaped; the names come from a TableSpec and must not contain one.
std::string backquoted(std::string_view identifier) { return "`" + std::string(identifier) + "`"; }

bool onlySpace(const char* s) {
  for (; s != nullptr && *s != '\0'; ++s) {
    if (*s != ' ' && *s != '\n' && *s != '\t' && *s != '\r') return false;
  }
  return true;
}

// Parameter indexes start at 1. The variant's current alternative picks the overload; a Time is
// formatted first and then bound as text.
int bind(sqlite3_stmt* stmt, int index, const Value& v) {
  struct Binder {
    sqlite3_stmt* stmt;
    int index;
    int operator()(std::nullptr_t) const { return sqlite3_bind_null(stmt, index); }
    int operator()(int64_t i) const { return sqlite3_bind_int64(stmt, index, i); }
    int operator()(double d) const { return sqlite3_bind_double(stmt, index, d); }
    int operator()(const std::string& s) const {
      // SQLITE_TRANSIENT makes SQLite copy the text. A formatted Time is a temporary that is gone
      // before the statement is stepped.
      return sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    int operator()(const Time& t) const { return (*this)(FormatStored(t)); }
  };
  return std::visit(Binder{stmt, index}, v);
}

}  // namespace

bool Row::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// SQLite reads a NULL here as 0; IsNull tells the two apart.
int64_t Row::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Row::Text(int col) const {
  // The text is fetched before its length because the fetch may convert the column, and the byte
  // count must be that of the converted text.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<Time> Row::NullableTime(int col) const {
  if (IsNull(col)) return std::nullopt;
  // Unreadable text gives the zero time, not an empty optional, so a row with a damaged deleted_at
  // still counts as deleted, as it does for IS NULL in SQL.
  return ParseTime(Text(col)).value_or(Time{});
}

Time Row::TimeAt(int col) const { return NullableTime(col).value_or(Time{}); }

namespace {

// The store holds the settings (a token among them): owner only, also for a
// file an older installation made 0644. SQLite gives its journals the same
// mode. A link, or a file someone else owns, is never used.
base::Status ownerOnlyFile(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return {};
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return base::Fail(path + " is a link; not used");
    return {};  // SQLite's own open reports what is wrong
  }
  struct stat st {};
  base::Status out;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    out = base::Fail(path + " is not a regular file; not used");
  else if (st.st_uid != ::geteuid())
    out = base::Fail(fmt::format("{} is owned by uid {}, not by this user; not used", path, st.st_uid));
  else if ((st.st_mode & 07777) != 0600)
    (void)::fchmod(fd, 0600);
  ::close(fd);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  if (auto st = ownerOnlyFile(path); !st) return base::Fail(st.error());
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string text = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    return base::Fail(text);
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return std::unique_ptr<Database>(new Database(raw));
}

Database::~Database() { sqlite3_close(db_); }

base::Status Database::Exec(std::string_view sql, const std::vector<Value>& args,
                            const std::function<void(const Row&)>& onRow) {
  // The mutex is not recursive, which is why onRow must not call Exec.
  std::lock_guard lock(mu_);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK) {
    return base::Fail(sqlite3_errmsg(db_));
  }
  // Declared after the lock, so on every return the statement is finalized before the mutex is
  // released.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
  // One statement per call: a condition can never smuggle in a second one.
  if (stmt == nullptr || (tail != nullptr && tail < sql.data() + sql.size() &&
                          !onlySpace(std::string(tail, sql.data() + sql.size()).c_str()))) {
    // An empty text prepares to a null statement and ends here too. "SELECT 1;" passes, while
    // "SELECT 1; SELECT 2" leaves a tail and is refused before anything runs.
    return base::Fail("exactly one statement expected");
  }
  for (size_t i = 0; i < args.size(); ++i) {
    // More args than "?" marks fail here with a range error; with fewer, the unbound marks count
    // as NULL.
    if (bind(stmt, static_cast<int>(i + 1), args[i]) != SQLITE_OK) return base::Fail(sqlite3_errmsg(db_));
  }
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return base::Fail(sqlite3_errmsg(db_));
    // Rows are delivered as they are read, so onRow may already have seen some when a later step
    // fails.
    if (onRow) onRow(Row(stmt));
  }
}

// Each statement commits by itself. After a failure the earlier steps stay, and the next run adds
// only what is still missing.
base::Status AutoMigrate(Database& db, const TableSpec& table) {
  int64_t tables = 0;
  auto st = db.Exec("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?", {table.name},
                    [&](const Row& r) { tables = r.Int(0); });
  if (!st) return st;

  if (tables == 0) {
    std::string create = "CREATE TABLE " + backquoted(table.name) + " (";
    for (size_t i = 0; i < table.columns.size(); ++i) {
      if (i != 0) create += ',';
      create += backquoted(table.columns[i].name) + " " + table.columns[i].type;
    }
    create += ")";
    if (st = db.Exec(create); !st) return st;
  } else {
    std::vector<std::string> have;
    st = db.Exec("SELECT name FROM pragma_table_info(?)", {table.name},
                 [&](const Row& r) { have.push_back(r.Text(0)); });
    if (!st) return st;
    for (const auto& c : table.columns) {
      if (std::find(have.begin(), have.end(), c.name) != have.end()) continue;
      // Only names are compared; a column whose declared type differs is left as it is.
      if (st = db.Exec("ALTER TABLE " + backquoted(table.name) + " ADD " + backquoted(c.name) + " " + c.type); !st)
        return st;
    }
  }
  for (const auto& idx : table.indexes) {
    int64_t found = 0;
    st = db.Exec("SELECT count(*) FROM sqlite_master WHERE type='index' AND tbl_name=? AND name=?",
                 {table.name, idx.name}, [&](const Row& r) { found = r.Int(0); });
    if (!st) return st;
    if (found != 0) continue;
    st = db.Exec("CREATE INDEX " + backquoted(idx.name) + " ON " + backquoted(table.name) + "(" +
                 backquoted(idx.column) + ")");
    if (!st) return st;
  }
  return {};
}

std::string DbPath() {
  if (auto folder = base::CurrentDataFolder()) {
    // SQLITE_OPEN_NOFOLLOW refuses a path with any link in it: a user's
    // HOME may pass one (/home -> /usr/home); the folder's real path has none.
    char real[PATH_MAX];
    if (::realpath(folder->path().c_str(), real) != nullptr) return std::string(real) + "/data.db";
    return folder->path() + "/data.db";
  }
  return base::UserHome() + "/.velmo/data.db";
}

void NewDb() {
  auto opened = Database::Open(DbPath());
  if (!opened) logger::Fatal("failed to connect database", {{"err", opened.error().text()}});
  DB = opened->release();  // lives until the process ends
  for (const TableSpec* t : {&model::LogTable(), &model::SettingTable()}) {
    if (auto st = AutoMigrate(*DB, *t); !st) {
      logger::Error("migrate table error", {{"table", t->name}, {"err", st.error().text()}});
    }
  }
}

}  // namespace velmo::db
