// Enqueue: samples per second through Buffer::Enqueue against a bare loop of
// the same INSERT through the SQLite C API: same open flags, extended result
// codes, no pragma, autocommit, and a fresh prepare, bind, step and finalize
// per insert, as the store does.
#include <sqlite3.h>

#include <iostream>
#include <string>

#include "agent/internal/base/context.h"
#include "agent/internal/buffer/schema.h"
#include "agent/internal/buffer/sqlite.h"
#include "bench/bench.h"
#include "bench/common.h"

namespace vbench {

namespace {

agent::buffer::Sample benchSample(int i) {
  agent::buffer::Sample s;
  s.DeviceIP = "10.0.0." + std::to_string(1 + i % 100);
  s.CollectedAt =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  s.Type = agent::buffer::kMetricTypeSNMP;
  s.MetricName = "ifInOctets.1";
  s.OID = "1.3.6.1.2.1.2.2.1.10.1";
  s.Value = 123456789.0 + i;
  s.Unit = "bytes";
  return s;
}

}  // namespace

BareStore::BareStore(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, agent::buffer::kOpenFlags, nullptr);
  // Ownership passes to conn_ before rc is checked, because SQLite usually hands back a handle
  // even when the open fails, and that handle still has to be closed.
  conn_.reset(db);
  if (rc != SQLITE_OK) Fail("cannot open " + path);
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_exec(db, agent::buffer::kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Fail(std::string("create table: ") + sqlite3_errmsg(db));
  }
}

void BareStore::Insert(const agent::buffer::Sample& s) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db(), agent::buffer::kInsert, -1, &stmt, nullptr);
  // floor rounds towards minus infinity, so 1.9 s becomes 1 and -0.5 s becomes -1, where a plain
  // duration_cast would give 0.
  const std::int64_t seconds =
      std::chrono::floor<std::chrono::seconds>(s.CollectedAt.time_since_epoch()).count();
  if (rc == SQLITE_OK) {
    // The null destructor is SQLITE_STATIC: SQLite keeps the pointer instead of copying the text.
    // The strings in s must therefore stay unchanged until the statement is finalized, which
    // happens before this method returns.
    sqlite3_bind_text64(stmt, 1, s.DeviceIP.data(), s.DeviceIP.size(), nullptr, SQLITE_UTF8);
    sqlite3_bind_int64(stmt, 2, seconds);
    sqlite3_bind_int64(stmt, 3, s.Type);
    sqlite3_bind_text64(stmt, 4, s.MetricName.data(), s.MetricName.size(), nullptr, SQLITE_UTF8);
    sqlite3_bind_text64(stmt, 5, s.OID.data(), s.OID.size(), nullptr, SQLITE_UTF8);
    sqlite3_bind_double(stmt, 6, s.Value);
    sqlite3_bind_text64(stmt, 7, s.Unit.data(), s.Unit.size(), nullptr, SQLITE_UTF8);
    rc = sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  // One check covers both stages: a failed prepare leaves its error in rc, and a completed insert
  // leaves SQLITE_DONE.
  if (rc != SQLITE_DONE) Fail(std::string("bare insert: ") + sqlite3_errmsg(db()));
}

// Replaces the contents of rows; no matching row leaves it empty and is not an error.
void BareStore::Select(std::int64_t limit, std::vector<agent::buffer::QueuedSample>* rows) {
  rows->clear();
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db(), agent::buffer::kSelect, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 1, limit);
  if (rc == SQLITE_OK) {
    const auto text = [stmt](int col) {
      // Copies the text at once, since SQLite's pointer is good only until the next step or
      // finalize.
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
    };
    // The loop also ends on an error, so rc is tested for SQLITE_DONE afterwards to tell a
    // complete result from one cut short.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      agent::buffer::QueuedSample row;
      row.ID = sqlite3_column_int64(stmt, 0);
      row.DeviceIP = text(1);
      row.CollectedAt = agent::buffer::Instant(std::chrono::seconds(sqlite3_column_int64(stmt, 2)));
      row.Type = sqlite3_column_int64(stmt, 3);
      row.MetricName = text(4);
      row.OID = text(5);
      row.Value = sqlite3_column_double(stmt, 6);
      row.Unit = text(7);
      rows->push_back(std::move(row));
    }
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) Fail(std::string("bare select: ") + sqlite3_errmsg(db()));
}

// Runs one prepared statement for each id inside a single transaction, so the whole list costs one
// commit.
void BareStore::Delete(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return;
  if (sqlite3_exec(db(), "begin", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Fail(std::string("bare begin: ") + sqlite3_errmsg(db()));
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db(), agent::buffer::kDelete, -1, &stmt, nullptr);
  for (std::size_t i = 0; rc == SQLITE_OK && i < ids.size(); ++i) {
    // A statement that has been stepped must be reset before it can be bound again; on the first
    // pass this has no effect.
    sqlite3_reset(stmt);
    rc = sqlite3_bind_int64(stmt, 1, ids[i]);
    // Success is mapped from SQLITE_DONE back to SQLITE_OK, which the loop condition needs to go
    // on to the next id.
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
  }
  sqlite3_reset(stmt);
  sqlite3_finalize(stmt);
  // The commit is attempted only if every delete succeeded, and after the statement is finalized.
  if (rc != SQLITE_OK || sqlite3_exec(db(), "commit", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Fail(std::string("bare delete: ") + sqlite3_errmsg(db()));
  }
}

// Kept out of line so that callgrind can count exactly these loops.
__attribute__((noinline)) void RunAgentInserts(agent::buffer::Buffer& buf, int n) {
  const agent::base::Context ctx = agent::base::Context::Background();
  for (int i = 0; i < n; ++i) {
    if (agent::base::Error err = buf.Enqueue(ctx, benchSample(i)); !err.ok()) Fail(err.Message());
  }
}

// Insert reports its own failures, so there is no result to check here.
__attribute__((noinline)) void RunBareInserts(BareStore& store, int n) {
  for (int i = 0; i < n; ++i) store.Insert(benchSample(i));
}

// enqueue-loop agent|bare N DB: N inserts, for callgrind.
int EnqueueLoop(const std::vector<std::string>& args) {
  if (args.size() != 3) Fail("usage: enqueue-loop agent|bare N DB");
  const int n = std::stoi(args[1]);
  if (args[0] == "agent") {
    auto buf = agent::buffer::Buffer::Open(args[2]);
    if (!buf.ok()) Fail(buf.error().Message());
    RunAgentInserts(**buf, n);
  } else {
    BareStore store(args[2]);
    RunBareInserts(store, n);
  }
  return 0;
}

// enqueue [ROUNDS] [N]: ROUNDS rounds of N inserts each way, alternating
// which side goes first.
int Enqueue(const std::vector<std::string>& args) {
  const int rounds = args.size() > 0 ? std::stoi(args[0]) : 9;
  const int n = args.size() > 1 ? std::stoi(args[1]) : 300;
  TempDir dir;
  auto opened = agent::buffer::Buffer::Open(dir.File("agent.db"));
  if (!opened.ok()) Fail(opened.error().Message());
  agent::buffer::Buffer& buf = **opened;
  // Each side writes to its own file, so neither waits on the other's locks and both tables grow
  // by the same number of rows.
  BareStore bare(dir.File("bare.db"));
  RunAgentInserts(buf, 20);  // warm up both files
  RunBareInserts(bare, 20);

  std::vector<double> agent_rate, bare_rate, ratio;
  for (int r = 0; r < rounds; ++r) {
    double t_agent = 0, t_bare = 0;
    for (int side = 0; side < 2; ++side) {
      // In even rounds side 0 is the agent, in odd rounds the bare store. Both sides run once in
      // each round, so both times are set before the divisions below.
      const bool agent_side = (side == 0) == (r % 2 == 0);
      const auto start = Clock::now();
      if (agent_side) {
        RunAgentInserts(buf, n);
        t_agent = Seconds(Clock::now() - start);
      } else {
        RunBareInserts(bare, n);
        t_bare = Seconds(Clock::now() - start);
      }
    }
    agent_rate.push_back(n / t_agent);
    bare_rate.push_back(n / t_bare);
    // A ratio of times, so above 1 means the agent is slower: with n = 300, 0.6 s against 0.5 s
    // gives 500 and 600 samples/s and a ratio of 1.2.
    ratio.push_back(t_agent / t_bare);
  }
  // Taking the ratio within each round before the median lets a slowdown that hits both sides of a
  // round largely cancel out. It can therefore differ from the quotient of the two median rates
  // reported beside it.
  const double m = Median(ratio);
  Report("Enqueue (time per sample)", Fixed(Median(agent_rate), 0) + " samples/s",
         Fixed(Median(bare_rate), 0) + " samples/s (bare INSERT)", Fixed(m, 3), "<= 1.10",
         m <= 1.10);
  Note("Enqueue: " + std::to_string(rounds) + " rounds of " + std::to_string(n) +
       " autocommit inserts each way; ratio = median over rounds of agent time / bare time (per "
       "round " +
       Spread(ratio, 3) + ")");
  return 0;
}

}  // namespace vbench
