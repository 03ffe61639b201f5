// The SQLite store: the process-wide handle DB, opened once by NewDb, and
// the small statement runner the model operations use.
//
// Every value reaches SQLite as a bound parameter of a "?"; statement texts
// are fixed fragments of our own code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "db/time.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmo::db {

// A value bound to one "?" of a statement. A Time is bound as its stored text.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string, Time>;

// One result row while a statement runs; columns by position.
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : stmt_(s) {}
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  std::string Text(int col) const;  // NULL reads as ""
  Time TimeAt(int col) const;       // NULL or unreadable text reads as the zero time
  std::optional<Time> NullableTime(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  // Opens (and creates when missing) the database file.
  static base::Result<std::unique_ptr<Database>> Open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one statement with args bound in order; onRow sees each result row.
  // Safe from any thread: statements of different callers do not interleave,
  // so an error text belongs to its own statement. onRow must not call Exec.
  base::Status Exec(std::string_view sql, const std::vector<Value>& args = {},
                    const std::function<void(const Row&)>& onRow = {});

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  std::mutex mu_;
  sqlite3* db_;  // guarded by mu_
};

// A table as a record maps it: columns in order with their types, and the
// indexes by name and column.
struct TableSpec {
  struct Column {
    std::string name;
    std::string type;
  };
  struct Index {
    std::string name;
    std::string column;
  };
  std::string name;
  std::vector<Column> columns;
  std::vector<Index> indexes;
};

// Brings one table up to date: creates it with its indexes when missing,
// otherwise adds missing columns and indexes. Existing rows are kept.
base::Status AutoMigrate(Database& db, const TableSpec& table);

// The path of the database file: home folder + "/.velmo/data.db".
std::string DbPath();

// The process-wide handle, set by NewDb and never closed.
extern Database* DB;

// Opens DbPath() into DB and brings the logs and settings tables up to date.
// A database that cannot be opened ends the process ("failed to connect
// database"); a failed table change is logged and start-up goes on.
void NewDb();

}  // namespace velmo::db
