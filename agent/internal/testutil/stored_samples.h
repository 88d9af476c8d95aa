// Test-only: the samples in the two SQLite files of an end-to-end run, the
// agent's buffer and the control plane's store, read and (for the buffer)
// written from outside either program.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "agent/internal/buffer/sample.h"

namespace agent::testutil {

// A sample as both databases hold it; the key that tells samples apart.
struct StoredSample {
  std::int64_t id = 0;  // the row id in the buffer; the batch id at the control plane
  std::string device_ip;
  std::int64_t collected_at = 0;
  std::int64_t type = 0;
  std::string metric_name;
  std::string oid;
  double value = 0;
  std::string unit;

  auto Key() const { return std::tie(device_ip, metric_name, oid, collected_at, value); }
  bool operator<(const StoredSample& o) const { return Key() < o.Key(); }
};

struct BufferContents {
  bool ok = false;
  std::string error;
  std::int64_t highest_id = 0;  // sqlite_sequence: ids ever given out
  std::vector<StoredSample> rows;
};
// Reads the agent's buffer file; only while no agent runs on it.
BufferContents ReadBuffer(const std::string& path);

// Creates the agent's buffer file at `path` (the buffer makes its own
// table) holding sample_at(0) to sample_at(rows - 1), inserted with the
// buffer's own statement in one transaction rather than one per sample.
// Empty on success, else why it failed.
std::string WriteBacklog(const std::string& path, std::int64_t rows,
                         const std::function<buffer::Sample(std::int64_t)>& sample_at);
// The same with `rows` samples of one device: 10.0.0.1's ifInOctets.1 at
// 1700000000, the value counting up from 0; false when that fails.
bool WriteBacklog(const std::string& path, int rows);

struct Received {
  bool ok = false;
  std::string error;
  std::vector<StoredSample> rows;
  std::set<StoredSample> Distinct() const { return {rows.begin(), rows.end()}; }
};
// Reads the control plane's received_samples.
Received ReadReceived(const std::string& path);

// Unix seconds now.
std::int64_t UnixNow();

}  // namespace agent::testutil
