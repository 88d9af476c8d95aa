// The buffer's table, the statements the buffer runs on it, and the flags
// its connection is opened with: one text for the store and for whatever
// measures the store against bare SQLite.
#pragma once

#include <sqlite3.h>

namespace agent::buffer {

inline constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS pending_metrics ( id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "device_ip TEXT NOT NULL, collected_at INTEGER NOT NULL, metric_type INTEGER NOT NULL, "
    "metric_name TEXT NOT NULL, oid TEXT NOT NULL DEFAULT '', value REAL NOT NULL, "
    "unit TEXT NOT NULL DEFAULT '' )";
inline constexpr const char* kInsert =
    "INSERT INTO pending_metrics (device_ip, collected_at, metric_type, metric_name, oid, value, "
    "unit) VALUES (?, ?, ?, ?, ?, ?, ?)";
inline constexpr const char* kSelect =
    "SELECT id, device_ip, collected_at, metric_type, metric_name, oid, value, unit FROM "
    "pending_metrics ORDER BY id ASC LIMIT ?";
inline constexpr const char* kDelete = "DELETE FROM pending_metrics WHERE id = ?";
inline constexpr const char* kCount = "SELECT count(*) FROM pending_metrics";
// The primary key's order: a look-up, no scan.
inline constexpr const char* kOldest =
    "SELECT collected_at FROM pending_metrics ORDER BY id ASC LIMIT 1";

inline constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;

}  // namespace agent::buffer
