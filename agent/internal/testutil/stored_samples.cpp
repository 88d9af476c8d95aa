/*
 * Reads and fills the sample databases directly through SQLite, beside the code that normally owns
 * them. Both readers share one row loop, which depends on their queries selecting eight columns in
 * the same order. The writer first has the buffer code open the file, then inserts through its own
 * connection with the buffer's insert statement, in a single transaction. Failures come back as
 * text, or as false from the short form of the writer.
 */
#include "agent/internal/testutil/stored_samples.h"

#include <sqlite3.h>

#include <chrono>

#include "agent/internal/buffer/schema.h"
#include "agent/internal/buffer/sqlite.h"
#include "agent/internal/testutil/sqlite_db.h"

namespace agent::testutil {

namespace {

// Lets the queries of `db` wait up to 5 s for a lock another connection holds.
void waitForLocks(Db& db) {
  if (db.error().empty()) sqlite3_busy_timeout(db.get(), 5000);
}

// Appends to `rows` and returns an empty string on success. Rows read before an error stay in
// `rows`. The first column goes to `id` whatever the query selects there.
std::string readRows(sqlite3* db, const char* sql, std::vector<StoredSample>& rows) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
  int rc;
  const auto text = [&](int col) {
    const unsigned char* t = sqlite3_column_text(stmt, col);
    return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
  };
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    StoredSample s;
    s.id = sqlite3_column_int64(stmt, 0);
    s.device_ip = text(1);
    s.collected_at = sqlite3_column_int64(stmt, 2);
    s.type = sqlite3_column_int64(stmt, 3);
    s.metric_name = text(4);
    s.oid = text(5);
    s.value = sqlite3_column_double(stmt, 6);
    s.unit = text(7);
    rows.push_back(std::move(s));
  }
  // Fetched before the finalize, since a later call on the connection may replace the message.
  std::string err = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  return err;
}

// SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so `text` must stay alive and
// unchanged until the statement has been stepped.
int bindText(sqlite3_stmt* stmt, int col, const std::string& text) {
  return sqlite3_bind_text64(stmt, col, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

}  // namespace

BufferContents ReadBuffer(const std::string& path) {
  BufferContents out;
  Db db(path);
  out.error = db.error();
  if (!out.error.empty()) return out;
  waitForLocks(db);
  out.error = readRows(db.get(),
                       "SELECT id, device_ip, collected_at, metric_type, metric_name, oid, value,"
                       " unit FROM pending_metrics ORDER BY id",
                       out.rows);
  if (!out.error.empty()) return out;
  sqlite3_stmt* stmt = nullptr;
  // No sequence row (or table) yet when nothing was ever inserted.
  if (sqlite3_prepare_v2(db.get(), "SELECT seq FROM sqlite_sequence WHERE name = 'pending_metrics'",
                         -1, &stmt, nullptr) == SQLITE_OK) {
    // SQLite keeps the highest id it ever gave out here, even after rows are deleted: insert five,
    // delete all, and this is still 5 while `rows` is empty.
    if (sqlite3_step(stmt) == SQLITE_ROW) out.highest_id = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  out.ok = true;
  return out;
}

std::string WriteBacklog(const std::string& path, std::int64_t rows,
                         const std::function<buffer::Sample(std::int64_t)>& sample_at) {
  {
    // The inner scope closes the buffer before the second connection opens, so the two never
    // compete for a lock.
    auto buf = buffer::Buffer::Open(path);
    if (!buf.ok()) return buf.error().Message();
  }
  Db db(path);
  if (!db.error().empty()) return db.error();
  waitForLocks(db);
  // One transaction spares a sync to disk per row and makes the backlog all or nothing: any return
  // before COMMIT closes the connection, which rolls it back.
  if (std::string err = db.Exec("BEGIN"); !err.empty()) return err;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), buffer::kInsert, -1, &stmt, nullptr) != SQLITE_OK) {
    return sqlite3_errmsg(db.get());
  }
  // SQLITE_DONE means the previous insert went through, and the loop runs only while it holds.
  // With zero rows the loop is skipped and an empty transaction is committed.
  int rc = SQLITE_DONE;
  for (std::int64_t i = 0; i < rows && rc == SQLITE_DONE; ++i) {
    const buffer::Sample s = sample_at(i);
    // Rounds down, also before 1970: -0.5 s becomes -1, where a duration_cast would give 0.
    const std::int64_t seconds =
        std::chrono::floor<std::chrono::seconds>(s.CollectedAt.time_since_epoch()).count();
    // A statement that has been stepped refuses new bindings until it is reset. On the first pass
    // this does nothing.
    sqlite3_reset(stmt);
    // Each bind runs only if the one before succeeded, so `rc` keeps the first failure and ends
    // the loop. `s` outlives the step, as bindText needs.
    rc = bindText(stmt, 1, s.DeviceIP);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 2, seconds);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 3, s.Type);
    if (rc == SQLITE_OK) rc = bindText(stmt, 4, s.MetricName);
    if (rc == SQLITE_OK) rc = bindText(stmt, 5, s.OID);
    if (rc == SQLITE_OK) rc = sqlite3_bind_double(stmt, 6, s.Value);
    if (rc == SQLITE_OK) rc = bindText(stmt, 7, s.Unit);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return sqlite3_errmsg(db.get());
  return db.Exec("COMMIT");
}

bool WriteBacklog(const std::string& path, int rows) {
  return WriteBacklog(path, rows,
                      [](std::int64_t i) {
                        // The samples differ only in their value, which is the row's index from 0,
                        // so a test can tell order and gaps from it.
                        return buffer::Sample{
                            .DeviceIP = "10.0.0.1",
                            .CollectedAt = buffer::Instant(std::chrono::seconds(1'700'000'000)),
                            .Type = buffer::kMetricTypeSNMP,
                            .MetricName = "ifInOctets.1",
                            .OID = "1.3.6.1.2.1.2.2.1.10.1",
                            .Value = static_cast<double>(i),
                            .Unit = "bytes",
                        };
                      })
      .empty();
}

Received ReadReceived(const std::string& path) {
  Received out;
  Db db(path, SQLITE_OPEN_READONLY);
  out.error = db.error();
  if (!out.error.empty()) return out;
  waitForLocks(db);
  // The batch id takes the place of the row id here, so several rows may share one `id`; rowid
  // gives the order.
  out.error = readRows(db.get(),
                       "SELECT batch_id, device_ip, collected_at, type, metric_name, oid, value,"
                       " unit FROM received_samples ORDER BY rowid",
                       out.rows);
  out.ok = out.error.empty();
  return out;
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace agent::testutil
