// Test-only: a test's own connection to an SQLite file, for looking behind
// the back of the program that owns it and for setting up failures.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

namespace agent::testutil {

class Db {
 public:
  // Opens the file at `path` with `flags`; error() says why when that fails.
  explicit Db(const std::string& path, int flags = SQLITE_OPEN_READWRITE);
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Empty when the file is open.
  const std::string& error() const { return error_; }
  sqlite3* get() const { return db_; }

  // Empty on success, else SQLite's message.
  std::string Exec(const std::string& sql);
  // Every row of a query, columns as text joined by "|" (NULL as "NULL"); a
  // query that does not compile is a test failure.
  std::vector<std::string> Rows(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

}  // namespace agent::testutil
