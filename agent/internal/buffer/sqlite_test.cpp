/*
 * Exercises the sample buffer against real SQLite files in a temporary directory: normal storage,
 * limits, exact error texts, waiting and cancelling, shared commits and survival of a killed
 * process. A second SQLite connection looks at the file from outside, and also sets up locks,
 * triggers and odd rows that the buffer's own interface could not produce. The concurrency tests
 * share one pattern: a delete that hangs in a trigger holds the connection, other threads are
 * started until the wait hook has counted them, and only then is the delete cancelled or the
 * buffer closed. Threads are declared before the guard that frees them, so that leaving a scope
 * early still ends every thread before the locals it uses go away.
 */
#include "agent/internal/buffer/sqlite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <latch>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/internal/testutil/on_exit.h"
#include "agent/internal/testutil/process.h"
#include "agent/internal/testutil/sqlite_db.h"
#include "agent/internal/testutil/temp_dir.h"
#include "agent/internal/testutil/wait.h"

namespace agent::buffer {
namespace {

using base::Context;
using base::ErrorKind;
using testutil::Db;
using testutil::OnExit;
using testutil::ReadFile;
using testutil::WaitFor;
using namespace std::chrono_literals;

// Compared as text with what SQLite keeps in sqlite_master. SQLite stores the column list as it
// was written, so even a changed space in the buffer's CREATE statement makes the comparison fail.
constexpr const char* kStoredTableSql =
    "CREATE TABLE pending_metrics ( id INTEGER PRIMARY KEY AUTOINCREMENT, device_ip TEXT NOT "
    "NULL, collected_at INTEGER NOT NULL, metric_type INTEGER NOT NULL, metric_name TEXT NOT "
    "NULL, oid TEXT NOT NULL DEFAULT '', value REAL NOT NULL, unit TEXT NOT NULL DEFAULT '' )";

// Reads through the test's own connection, so it shows only what has been committed. Rows come
// back as text, which is why callers compare with "1" and not 1.
std::vector<std::string> Ids(Db& db) {
  return db.Rows("SELECT id FROM pending_metrics ORDER BY id");
}

Sample MakeSample(int n) {
  return Sample{
      .DeviceIP = "10.0.0." + std::to_string(n),
      .CollectedAt = Instant(std::chrono::seconds(1'700'000'000 + n)),
      .Type = kMetricTypeSNMP,
      .MetricName = "if_in_octets",
      .OID = "1.3.6.1.2.1.2.2.1.10.1",
      .Value = 1000.5 + n,
      .Unit = "octets",
  };
}

// The row expected back for a sample stored under this id. The time is copied as it is, so a
// sample with a fraction of a second needs its expected time replaced by the rounded one.
QueuedSample Queued(std::int64_t id, const Sample& s) {
  return QueuedSample{.ID = id,
                      .DeviceIP = s.DeviceIP,
                      .CollectedAt = s.CollectedAt,
                      .Type = s.Type,
                      .MetricName = s.MetricName,
                      .OID = s.OID,
                      .Value = s.Value,
                      .Unit = s.Unit};
}

// An Enqueue on a thread of its own; the thread goes first when it goes.
struct Caller {
  // Written by the thread without a lock; read it only after joining the thread.
  base::Error err;
  // Set after err. Atomic because commit hooks and waiting tests read it while the thread may
  // still be running.
  std::atomic<bool> returned{false};
  std::jthread thread;
};

// Gives each test a directory and database path of its own. The buffer's hooks point back into the
// fixture, so a buffer must be gone before the fixture is; the tests keep theirs in local
// variables.
class BufferTest : public ::testing::Test {
 protected:
  // Counts in waits_ the operations that start waiting for the connection.
  // Hands each shared commit to on_commit_, if set.
  std::shared_ptr<Buffer> OpenBuffer() {
    // The hooks capture the fixture and not the current value of on_commit_, so a test can open
    // the buffer first and install its commit hook later.
    auto opened = Buffer::Open(path_, {.on_wait_for_test = [this] { ++waits_; },
                                       .on_commit_for_test =
                                           [this](std::size_t rows) {
                                             // Runs on the thread that commits the group and reads
                                             // on_commit_ without a lock, so a test has to set it
                                             // before a shared transaction can start.
                                             if (on_commit_) on_commit_(rows);
                                           }});
    // An ASSERT cannot be used in a function that returns a value. Callers get a null pointer
    // instead and stop on it themselves. The error is only evaluated when the expectation fails.
    EXPECT_TRUE(opened.has_value()) << opened.error().Message();
    return opened.has_value() ? opened.value() : nullptr;
  }

  // Called one after the other on a fresh table, sample i becomes row i, which the tests rely on
  // when they name ids. A failed ASSERT leaves this helper only, not the calling test.
  void EnqueueN(Buffer& buffer, int n) {
    for (int i = 1; i <= n; ++i) {
      const base::Error err = buffer.Enqueue(Context::Background(), MakeSample(i));
      ASSERT_TRUE(err.ok()) << err.Message();
    }
  }

  // Makes the deletion of row 1 run until it is interrupted: a trigger first
  // writes (so the rollback journal appears, the sign that the statement is
  // running) and then counts a cross join of a billion rows.
  void MakeDeletingRowOneHang(Db& db) {
    // Table big gets 1000 rows, and joining it three times gives 1000 * 1000 * 1000 combinations
    // to count. The WHEN clause confines this to row 1, so deleting other ids stays quick. A
    // trigger is part of the database file, so it also fires for the buffer's connection although
    // another one created it. The row written to side is undone with the interrupted delete.
    ASSERT_EQ(
        db.Exec("CREATE TABLE side (x);"
                "CREATE TABLE big (x);"
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000)"
                "  INSERT INTO big SELECT x FROM c;"
                "CREATE TRIGGER hang BEFORE DELETE ON pending_metrics WHEN OLD.id = 1 BEGIN"
                "  INSERT INTO side VALUES (1);"
                "  SELECT count(*) FROM big a, big b, big c;"
                "END;"),
        "");
  }

  // With a rollback journal SQLite keeps this file beside the database while a write transaction
  // is open and removes it at commit or rollback. Its presence shows that a writer is at work, its
  // absence that no transaction was left open.
  bool JournalExists() const { return std::filesystem::exists(path_ + "-journal"); }

  // Starts `c` enqueueing `sample` and returns once it waits for the
  // connection, so that callers started one after the other come in that
  // order.
  void StartWaiting(Buffer& buffer, Caller& c, Sample sample,
                    const Context& ctx = Context::Background()) {
    // Read before the thread starts, or its wait might already be included and the count below
    // would never be reached.
    const int before = waits_.load();
    // The sample and the context are copied into the thread because they may be temporaries of the
    // caller. The buffer and the Caller are held by reference and must outlive the thread.
    c.thread = std::jthread([&buffer, &c, sample = std::move(sample), ctx] {
      c.err = buffer.Enqueue(ctx, sample);
      c.returned = true;
    });
    // Needs a connection that is already held: an enqueue that finds it free never waits, and this
    // would run into the 30 seconds. The hook runs under the buffer's lock, so once the count has
    // moved, a later caller can only come behind this one. Start callers one at a time, since two
    // at once could step past the awaited count.
    EXPECT_TRUE(WaitFor([&] { return waits_.load() == before + 1; }, 30s));
  }

  // Declared before path_, whose initializer asks it for a file name.
  testutil::TempDir dir_;
  // Read by OpenBuffer and JournalExists at each call, so a test can point it at another file
  // between two buffers.
  std::string path_ = dir_.File("buffer.db");
  // Counted up by the waiting threads and read by the test thread. It is never reset, so a test
  // with several rounds compares against the value from before the round.
  std::atomic<int> waits_{0};
  std::function<void(std::size_t rows)> on_commit_;
};

// Covers the first Open, which creates file and table, and a second one, which must leave existing
// rows and ids alone.
TEST_F(BufferTest, OpenCreatesTheTableAndReopeningKeepsTheRows) {
  auto buffer = OpenBuffer();
  ASSERT_TRUE(buffer);
  EXPECT_TRUE(std::filesystem::exists(path_));
  EnqueueN(*buffer, 2);
  ASSERT_TRUE(buffer->Close().ok());

  // Only the agent's table and SQLite's sequence table, with the exact layout.
  Db db(path_);
  // SQLite adds sqlite_sequence by itself because the id column is AUTOINCREMENT.
  EXPECT_THAT(db.Rows("SELECT type, name FROM sqlite_master ORDER BY name"),
              ::testing::ElementsAre("table|pending_metrics", "table|sqlite_sequence"));
  EXPECT_THAT(db.Rows("SELECT sql FROM sqlite_master WHERE name = 'pending_metrics'"),
              ::testing::ElementsAre(kStoredTableSql));

  // The second Open meets an existing table and has to accept it as it is.
  buffer = OpenBuffer();
  ASSERT_TRUE(buffer);
  std::vector<QueuedSample> rows;
  ASSERT_TRUE(buffer->Pending(Context::Background(), 200, &rows).ok());
  EXPECT_THAT(rows, ::testing::ElementsAre(Queued(1, MakeSample(1)), Queued(2, MakeSample(2))));
}

// AUTOINCREMENT records the highest id in the file, so the count continues after all rows are gone
// and after a reopen. Without it SQLite would start again at 1 in an empty table, and an id still
// held by a drain could then name, and delete, a different sample.
TEST_F(BufferTest, IdsAreNeverReusedEvenAfterEveryRowWasDeleted) {
  auto buffer = OpenBuffer();
  ASSERT_TRUE(buffer);
  EnqueueN(*buffer, 3);
  ASSERT_TRUE(buffer->Delete(Context::Background(), {1, 2, 3}).ok());
  ASSERT_TRUE(buffer->Close().ok());

  buffer = OpenBuffer();
  ASSERT_TRUE(buffer);
  ASSERT_TRUE(buffer->Enqueue(Context::Background(), MakeSample(9)).ok());
  std::vector<QueuedSample> rows;
  ASSERT_TRUE(buffer->Pending(Context::Background(), 200, &rows).ok());
  // Ids 1 to 3 were used and deleted, so the next sample gets 4.
  EXPECT_THAT(rows, ::testing::ElementsAre(Queued(4, MakeSample(9))));
}

TEST_F(BufferTest, OpenFailures) {
  // A file that exists but holds text. Besides giving the second case its error, it is the witness
  // that a failing Open leaves a foreign file untouched.
  const std::string not_a_db =
      dir_.Write("notes.db", "these are notes, not a database; " + std::string(200, '.'));
  const struct {
    const char* name;
    // The NUL case passes an explicit length of 6 for its file name; without it the string would
    // end at the NUL and the path would be an ordinary one.
    std::string path;
    std::string message;
    // Empty when the path is refused before SQLite is called, as there is no SQLite code to report
    // then.
    std::optional<int> code;
  } kCases[] = {
      {"directory does not exist", dir_.File("missing/buffer.db"),
       "creating pending_metrics table: unable to open database file (14)", 14},
      {"file is no database", not_a_db,
       "creating pending_metrics table: file is not a database (26)", 26},
      {"path with a NUL byte", dir_.File(std::string("a\0b.db", 6)),
       "opening buffer database \"" + dir_.path() + "/a\\x00b.db\": path contains a NUL byte",
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string before = ReadFile(not_a_db);
    auto opened = Buffer::Open(c.path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Message(), c.message);
    EXPECT_EQ(opened.error().SqliteCode(), c.code);
    EXPECT_EQ(ReadFile(not_a_db), before);
  }
  // Nothing was created besides the file the test wrote.
  std::vector<std::string> entries;
  // Listing the whole directory also catches leftovers that the messages would not reveal, such as
  // a journal or an empty database file.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    entries.push_back(e.path().filename().string());
  }
  EXPECT_THAT(entries, ::testing::ElementsAre("notes.db"));
}

// Sends samples through Enqueue and Pending and then looks at the stored columns directly. The
// times before 1970 matter most: only there do rounding down and cutting off the fraction give
// different seconds.
TEST_F(BufferTest, SamplesRoundTripWithWholeSecondsRoundedDown) {
  using std::chrono::sys_days;
  const sys_days day = sys_days{std::chrono::year{2024} / 3 / 1};
  const struct {
    const char* name;
    Instant at;
    // Seconds expected in the file. Half a second before 1970 is -0.5 and rounds down to -1, where
    // cutting off would give 0; -1.5 becomes -2 and not -1. Exactly -1 must stay -1, which catches
    // code that subtracts one from every negative time.
    std::int64_t stored;
    MetricType type;
    std::string oid;
    std::string unit;
  } kCases[] = {
      {"fraction is dropped", Instant(day + 12h + 999ms), 1709294400, kMetricTypeICMP, "", "ms"},
      {"whole second stays", Instant(day + 12h), 1709294400, kMetricTypeSNMP, "1.3.6.1.2.1.1.3.0",
       ""},
      {"half a second before 1970", Instant(-500ms), -1, 7, "", ""},
      {"exactly one second before 1970", Instant(-1s), -1, kMetricTypeUnset, "x", "y"},
      {"one and a half before 1970", Instant(-1500ms), -2, -3, "", ""},
  };
  auto buffer = OpenBuffer();
  ASSERT_TRUE(buffer);
  std::vector<QueuedSample> want;
  for (const auto& c : kCases) {
    const Sample s{.DeviceIP = "router-1",
                   .CollectedAt = c.at,
                   .Type = c.type,
                   .MetricName = "icmp_rtt_ms",
                   .OID = c.oid,
                   .Value = 1.234,
                   .Unit = c.unit};
    ASSERT_TRUE(buffer->Enqueue(Context::Background(), s).ok());
    // The file is new and the cases are stored in order, so the next id is the number of rows
    // expected so far plus one.
    want.push_back(Queued(static_cast<std::int64_t>(want.size()) + 1, s));
    // The fraction is lost on the way in, so the expected row carries the rounded second in place
    // of the sample's own time.
    want.back().CollectedAt = Instant(std::chrono::seconds(c.stored));
  }

  std::vector<QueuedSample> rows;
  ASSERT_TRUE(buffer->Pending(Context::Background(), 200, &rows).ok());
  EXPECT_EQ(rows, want);

  Db db(path_);
  // typeof tells an empty string from NULL, which a comparison of the read samples might not.
  // Metric types without a named constant, such as 7 and -3, must arrive unchanged as well.
  const auto stored = db.Rows(
      "SELECT collected_at, metric_type, typeof(oid), typeof(unit) FROM pending_metrics ORDER BY "
      "id");
  // Stops here when the counts differ, because the loop uses one index for both lists.
  ASSERT_EQ(stored.size(), std::size(kCases));
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(kCases[i].name);
    // For the third case the expected text is "-1|7|text|text".
    EXPECT_EQ(stored[i], std::to_string(kCases[i].stored) + "|" + std::to_string(kCases[i].type) +
                             "|text|text");
  }
}

// SQLite stores a NaN as NULL, so it is the NOT NULL constraint of the value column that turns the
// sample away, and the message names that column.
TEST_F(BufferTest, NaNValueIsRejectedByTheNotNullConstraint) {
  auto buffer = OpenBuffer();
  ASSERT_TRUE(buffer);
  Sample s = MakeSample(1);
  s.Value = std::numeric_limits<double>::quiet_NaN();
  const base::Error err = buffer->Enqueue(Context::Background(), s);
  EXPECT_EQ(err.Message(),
            "enqueueing sample: constraint failed: NOT NULL constraint failed: "
            "pending_metrics.value (1299)");
  EXPECT_EQ(err.SqliteCode(), 1299);

  // Nothing stored (the failed insert took no id either), and the
  // connection goes on working.
  ASSERT_TRUE(buffer->Enqueue(Context::Background(), MakeSample(2)).ok());
  std::vector<QueuedSample> rows;
  ASSERT_TRUE(buffer->Pending(Context::Background(), 200, &rows).ok());
  EXPECT_THAT(rows, ::testing::ElementsAre(Queued(1, MakeSample(2))));
}

TEST_F(BufferTest, PendingReturnsTheOldestRowsUpToTheLimit) {
  auto buffer = OpenBuffer();
  ASSERT_TRUE(buffer);
  std::vector<QueuedSample> rows;
  rows.push_back(QueuedSample{});  // replaced, not appended to
  ASSERT_TRUE(buffer->Pending(Context::Background(), 200, &rows).ok());
  EXPECT_TRUE(rows.empty());

  Db db(path_);
  // Fills the table from outside in one statement; 450 calls of Enqueue would mean 450 commits.
  // The table is empty before, so the ids run from 1 to 450.
  ASSERT_EQ(db.Exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 450)"
                    " INSERT INTO pending_metrics (device_ip, collected_at, metric_type,"
                    " metric_name, oid, value, unit) SELECT 'd', x, 2, 'm', '', x, '' FROM c"),
            "");
  // Covers a limit below the number of rows, no rows at all, a negative limit, which SQLite takes
  // as no limit, and a limit above the 450 rows there are.
  const struct {
    std::int64_t limit;
    std::size_t count;
  } kCases[] = {{200, 200}, {0, 0}, {-1, 450}, {1000, 450}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.limit);
    ASSERT_TRUE(buffer->Pending(Context::Background(), c.limit, &rows).ok());
    ASSERT_EQ(rows.size(), c.count);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Ids counting up from 1 show both that the oldest rows were taken and that they are in
      // order.
      ASSERT_EQ(rows[i].ID, static_cast<std::int64_t>(i) + 1);
    }
  }
}

// Row 1 is good and comes first, so it has been read by the time the bad row fails. The output
// must still be empty: a caller may not take the readable part for the whole.
TEST_F(BufferTest, PendingReturnsNoRowsWhenARowCannotBeRead) {
  auto buffer = OpenBuffer();
  ASSERT_TRUE(buffer);
  EnqueueN(*buffer, 1);
  const struct {
    const char* name;
    // These rows need SQL because Enqueue takes typed fields. A column's declared type does not
    // keep text out: SQLite stores 'abc' in an INTEGER column as text when it cannot convert it.
    // The large time fits a 64-bit integer but not an Instant.
    const char* values;
    std::string message;
  } kCases[] = {
      {"text metric type", "'d', 1, 'abc', 'm', '', 1.5, ''",
       "scanning pending sample: column 3 \"metric_type\": cannot read TEXT value as an integer"},
      {"text value", "'d', 1, 2, 'm', '', 'high', ''",
       "scanning pending sample: column 6 \"value\": cannot read TEXT value as a number"},
      {"instant out of range", "'d', 9000000000000000000, 2, 'm', '', 1, ''",
       "scanning pending sample: column 2 \"collected_at\": 9000000000000000000 seconds is out of "
       "range for an instant"},
  };
  Db db(path_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(db.Exec(std::string("INSERT INTO pending_metrics (device_ip, collected_at, "
                                  "metric_type, metric_name, oid, value, unit) VALUES (") +
                      c.values + ")"),
              "");
    std::vector<QueuedSample> rows;
    EXPECT_EQ(buffer->Pending(Context::Background(), 200, &rows).Message(), c.message);
    EXPECT_TRUE(rows.empty());
    // Removes the bad row whatever its id. Ids are not reused, so the three cases get 2, 3 and 4.
    ASSERT_EQ(db.Exec("DELETE FROM pending_metrics WHERE id > 1"), "");
  }
}

// A table that an older build or another tool made without the NOT NULL
// constraints: values of other types read as text, a NULL is an error.
TEST_F(BufferTest, TextColumnsOfATableMadeWithoutConstraints) {
  // The database has to exist before the buffer's Open in this test, so a plain SQLite connection
  // creates it.
  sqlite3* raw = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
      SQLITE_OK);
  sqlite3_close_v2(raw);
  Db db(path_);
  // Columns without a declared type keep a value as it was given, so 42 stays an integer and X''
  // an empty blob. They are expected back as the texts "42" and "".
  ASSERT_EQ(db.Exec("CREATE TABLE pending_metrics (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                    "device_ip, collected_at, metric_type, metric_name, oid, value, unit);"
                    "INSERT INTO pending_metrics VALUES (1, 'd', 1, 2, 42, X'', 1.5, '')"),
            "");
  auto buffer = OpenBuffer();
  ASSERT_TRUE(buffer);
  std::vector<QueuedSample> rows;
  ASSERT_TRUE(buffer->Pending(Context::Background(), 200, &rows).ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].MetricName, "42");
  EXPECT_EQ(rows[0].OID, "");
  EXPECT_EQ(rows[0].Unit, "");

  // The first row is still readable; the NULL in the second fails the whole read and empties the
  // result of the previous call.
  ASSERT_EQ(db.Exec("INSERT INTO pending_metrics VALUES (2, NULL, 1, 2, 'm', '', 1.5, '')"), "");
  EXPECT_EQ(buffer->Pending(Context::Background(), 200, &rows).Message(),
            "scanning pending sample: column 1 \"device_ip\": cannot read NULL value as text");
  EXPECT_TRUE(rows.empty());
}

TEST_F(BufferTest, DeleteRemovesExactlyTheGivenIds) {
  auto buffer = OpenBuffer();
  ASSERT_TRUE(buffer);
  EnqueueN(*buffer, 5);
  Db db(path_);

  // An empty list does not reach the database: not even a lock stops it.
  ASSERT_EQ(db.Exec("BEGIN EXCLUSIVE"), "");
  EXPECT_TRUE(buffer->Delete(Context::Background(), {}).ok());
  ASSERT_EQ(db.Exec("ROLLBACK"), "");

  EXPECT_TRUE(buffer->Delete(Context::Background(), {100, 200}).ok());
  EXPECT_THAT(Ids(db), ::testing::ElementsAre("1", "2", "3", "4", "5"));
  // Id 77 matches no row, and that neither fails the call nor keeps 4 and 2 from being deleted.
  // The ids need not be sorted.
  EXPECT_TRUE(buffer->Delete(Context::Background(), {4, 2, 77}).ok());
  EXPECT_THAT(Ids(db), ::testing::ElementsAre("1", "3", "5"));
}

TEST_F(BufferTest, DeleteRollsBackAllFiveWhenTheThirdFails) {
  auto buffer = OpenBuffer();
  ASSERT_TRUE(buffer);
  EnqueueN(*buffer, 5);
  Db db(path_);
  // RAISE(ABORT) undoes the failing statement only and leaves the transaction open, so bringing
  // back the rows deleted before it is up to the buffer's own rollback.
  ASSERT_EQ(db.Exec("CREATE TRIGGER pin BEFORE DELETE ON pending_metrics WHEN OLD.id = 3"
                    " BEGIN SELECT RAISE(ABORT, 'row 3 is pinned'); END"),
            "");

  // In this order 5 and 1 are already deleted when 3 fails, and 2 and 4 have not been tried. All
  // five must be there afterwards.
  const base::Error err = buffer->Delete(Context::Background(), {5, 1, 3, 2, 4});
  EXPECT_EQ(err.Message(), "deleting sample id 3: constraint failed: row 3 is pinned (1811)");
  EXPECT_EQ(err.SqliteCode(), 1811);
  EXPECT_THAT(Ids(db), ::testing::ElementsAre("1", "2", "3", "4", "5"));

  // No transaction is left behind: the next batch commits.
  ASSERT_EQ(db.Exec("DROP TRIGGER pin"), "");
  EXPECT_TRUE(buffer->Delete(Context::Background(), {5, 1, 3, 2, 4}).ok());
  EXPECT_TRUE(Ids(db).empty());
}

TEST_F(BufferTest, FailedCommitIsReturnedUnchangedAndRolledBack) {
  auto buffer = OpenBuffer();
  ASSERT_TRUE(buffer);
  EnqueueN(*buffer, 2);
  Db db(path_);
  // A reader's shared lock lets the deletions run but not the commit.
  ASSERT_EQ(db.Exec("BEGIN; SELECT count(*) FROM pending_metrics;"), "");
  // The message has no prefix of the delete, which shows that the commit failed and not one of the
  // deletions.
  const base::Error err = buffer->Delete(Context::Background(), {1, 2});
  EXPECT_EQ(err.Message(), "database is locked (5) (SQLITE_BUSY)");
  EXPECT_EQ(err.SqliteCode(), 5);
  // The reader has to let go first, or the next commit would fail for the same reason.
  ASSERT_EQ(db.Exec("ROLLBACK"), "");
  EXPECT_THAT(Ids(db), ::testing::ElementsAre("1", "2"));
  // Would fail at its start if the earlier transaction were still open, since SQLite does not nest
  // them.
  EXPECT_TRUE(buffer->Delete(Context::Background(), {1}).ok());
  EXPECT_THAT(Ids(db), ::testing::ElementsAre("2"));
}

// The cases build on each other and must stay in this order: the exclusive lock from the first one
// lasts for three cases, then the fourth releases it and drops the table for the rest.
TEST_F(BufferTest, DatabaseFailuresNameTheOperation) {
  auto buffer = OpenBuffer();
  ASSERT_TRUE(buffer);
  EnqueueN(*buffer, 1);
  Db db(path_);
  std::vector<QueuedSample> rows;
  const struct {
    const char* name;
    // Run on the test's connection before the operation; an empty text keeps the state the
    // previous case left.
    const char* setup;
    std::function<base::Error()> op;
    // The place of the failure differs for a delete. Under a foreign lock it can still begin and
    // prepare, and fails at the first row; with the table gone it already fails while preparing.
    std::string message;
    int code;
  } kCases[] = {
      {"insert while another connection holds the lock", "BEGIN EXCLUSIVE",
       [&] { return buffer->Enqueue(Context::Background(), MakeSample(2)); },
       "enqueueing sample: database is locked (5) (SQLITE_BUSY)", 5},
      {"query while another connection holds the lock", "",
       [&] { return buffer->Pending(Context::Background(), 200, &rows); },
       "querying pending samples: database is locked (5) (SQLITE_BUSY)", 5},
      {"delete while another connection holds the lock", "",
       [&] { return buffer->Delete(Context::Background(), {1}); },
       "deleting sample id 1: database is locked (5) (SQLITE_BUSY)", 5},
      {"insert into a dropped table", "ROLLBACK; DROP TABLE pending_metrics",
       [&] { return buffer->Enqueue(Context::Background(), MakeSample(2)); },
       "enqueueing sample: SQL logic error: no such table: pending_metrics (1)", 1},
      {"query of a dropped table", "",
       [&] { return buffer->Pending(Context::Background(), 200, &rows); },
       "querying pending samples: SQL logic error: no such table: pending_metrics (1)", 1},
      {"delete from a dropped table", "",
       [&] { return buffer->Delete(Context::Background(), {1}); },
       "preparing delete statement: SQL logic error: no such table: pending_metrics (1)", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(db.Exec(c.setup), "");
    const base::Error err = c.op();
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(err.SqliteCode(), c.code);
    EXPECT_TRUE(err.Is(ErrorKind::kSqlite));
  }
}

// Nobody holds the connection here, so this shows that an ended context is noticed even when there
// is nothing to wait for.
TEST_F(BufferTest, OperationsWithAnEndedContextFailWithItsError) {
  auto buffer = OpenBuffer();
  ASSERT_TRUE(buffer);
  EnqueueN(*buffer, 1);
  auto [canceled, cancel] = base::WithCancel(Context::Background());
  cancel();
  // A negative timeout gives a deadline that has passed before the first call.
  const base::ScopedContext expired(Context::Background(), -1s);
  std::vector<QueuedSample> rows;
  const struct {
    const char* name;
    std::function<base::Error()> op;
    std::string message;
    ErrorKind kind;
  } kCases[] = {
      {"enqueue canceled", [&] { return buffer->Enqueue(canceled, MakeSample(2)); },
       "enqueueing sample: context canceled", ErrorKind::kCanceled},
      {"enqueue expired", [&] { return buffer->Enqueue(expired, MakeSample(2)); },
       "enqueueing sample: context deadline exceeded", ErrorKind::kDeadlineExceeded},
      {"pending canceled", [&] { return buffer->Pending(canceled, 200, &rows); },
       "querying pending samples: context canceled", ErrorKind::kCanceled},
      {"delete canceled", [&] { return buffer->Delete(canceled, {1}); },
       "beginning delete transaction: context canceled", ErrorKind::kCanceled},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Error err = c.op();
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_TRUE(err.Is(c.kind));
  }
  Db db(path_);
  // Only the row from the start is left: no enqueue stored anything and the delete removed
  // nothing.
  EXPECT_THAT(Ids(db), ::testing::ElementsAre("1"));
}

TEST_F(BufferTest, ClosedBufferFailsEveryOperationWithoutTouchingTheFile) {
  auto buffer = OpenBuffer();
  ASSERT_TRUE(buffer);
  EnqueueN(*buffer, 1);
  ASSERT_TRUE(buffer->Close().ok());
  // Taken after Close, so that a change made by closing does not count. The modification time in
  // addition catches a write that puts back the same bytes.
  const std::string before = ReadFile(path_);
  const auto mtime = std::filesystem::last_write_time(path_);

  std::vector<QueuedSample> rows;
  const struct {
    const char* name;
    // The operations run while this table is being built, all of them on the closed buffer; the
    // loop only checks the results.
    base::Error err;
    std::string message;
  } kCases[] = {
      {"enqueue", buffer->Enqueue(Context::Background(), MakeSample(2)),
       "enqueueing sample: sql: database is closed"},
      {"pending", buffer->Pending(Context::Background(), 200, &rows),
       "querying pending samples: sql: database is closed"},
      {"delete", buffer->Delete(Context::Background(), {1}),
       "beginning delete transaction: sql: database is closed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.message);
    EXPECT_TRUE(c.err.Is(ErrorKind::kClosed));
  }
  // An empty list returns before the connection is asked for, so it succeeds even now.
  EXPECT_TRUE(buffer->Delete(Context::Background(), {}).ok());
  EXPECT_TRUE(buffer->Close().ok());
  EXPECT_EQ(ReadFile(path_), before);
  EXPECT_EQ(std::filesystem::last_write_time(path_), mtime);
  EXPECT_FALSE(JournalExists());
}

// A delete whose context ends while SQLite runs its statement is interrupted
// and rolled back, whether the context was cancelled or its deadline passed.
// An enqueue that waited for the connection meanwhile gets it afterwards,
// and the buffer goes on. (A context that ended before the call: see
// OperationsWithAnEndedContextFailWithItsError.)
TEST_F(BufferTest, ARunningDeleteEndsWithItsContext) {
  const struct {
    const char* name;
    // The cancelled case also has an enqueue waiting behind the delete; the deadline case runs the
    // delete alone.
    bool cancel;  // else a short deadline
    std::string message;
    ErrorKind kind;
  } kCases[] = {
      {"cancelled", true, "deleting sample id 1: context canceled", ErrorKind::kCanceled},
      {"deadline", false, "deleting sample id 1: context deadline exceeded",
       ErrorKind::kDeadlineExceeded},
  };
  auto buffer = OpenBuffer();
  ASSERT_TRUE(buffer);
  EnqueueN(*buffer, 3);
  Db db(path_);
  MakeDeletingRowOneHang(db);
  // Counts on across the cases so that no sample is used twice.
  int next_sample = 4;

  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto [parent, cancel] = base::WithCancel(Context::Background());
    // One hour stands for no deadline in the cancelled case, so only the cancel can end that
    // delete. In the other case 100 ms run out while the trigger is counting.
    const base::ScopedContext delete_ctx(parent, c.cancel ? 1h : 100ms);
    base::Error delete_err;
    base::Error enqueue_err;
    std::atomic<bool> enqueue_done{false};
    // Read before the threads start; the earlier waits of this buffer are already in the counter.
    const int waits_before = waits_.load();
    {
      std::jthread deleter;
      std::jthread enqueuer;
      const OnExit stop{cancel};  // first to run on the way out: frees both threads

      // Row 2 is deleted before row 1 hangs, so the interrupted transaction holds a finished
      // deletion that the rollback has to undo.
      deleter = std::jthread([&] { delete_err = buffer->Delete(delete_ctx, {2, 1, 3}); });
      if (c.cancel) {
        ASSERT_TRUE(WaitFor([&] { return JournalExists(); }, 30s));
        enqueuer = std::jthread([&, sample = MakeSample(next_sample++)] {
          enqueue_err = buffer->Enqueue(Context::Background(), sample);
          enqueue_done = true;
        });
        // Cancelling before the enqueue waits would let it find a free connection and test
        // nothing.
        ASSERT_TRUE(WaitFor([&] { return waits_.load() == waits_before + 1; }, 30s));
        EXPECT_FALSE(enqueue_done);
        EXPECT_TRUE(JournalExists());
        cancel();
      } else {
        // Without this join the guard might cancel the parent before the 100 ms are over, and the
        // error would be a cancellation instead of the deadline.
        deleter.join();  // ended by the deadline, before the cancel on the way out
      }
    }
    // Both threads were joined at the end of the block, so their results can be read without a
    // lock.
    EXPECT_EQ(delete_err.Message(), c.message);
    EXPECT_TRUE(delete_err.Is(c.kind));
    // In the deadline case no enqueue ran and this is the untouched default, which counts as
    // success.
    EXPECT_TRUE(enqueue_err.ok()) << enqueue_err.Message();
    EXPECT_FALSE(JournalExists());
  }
  // Row 2 is back after both rollbacks, and 4 is the sample that waited in the cancelled case.
  EXPECT_THAT(Ids(db), ::testing::ElementsAre("1", "2", "3", "4"));
  // Leaves out row 1, whose deletion would hang again.
  EXPECT_TRUE(buffer->Delete(Context::Background(), {2, 3}).ok());
  EXPECT_THAT(Ids(db), ::testing::ElementsAre("1", "4"));
}

TEST_F(BufferTest, AWaitingCallerIsServedBeforeOneThatReleasesAndAsksAgain) {
  auto buffer = OpenBuffer();
  ASSERT_TRUE(buffer);
  EnqueueN(*buffer, 3);
  Db db(path_);
  MakeDeletingRowOneHang(db);

  const auto [delete_ctx, cancel_delete] = base::WithCancel(Context::Background());
  std::vector<QueuedSample> seen;
  base::Error pending_err;
  {
    std::jthread holder;
    std::jthread reader;
    // Fires at the end of the block, when the reader is in line. The holder's delete then fails
    // and its enqueue asks for the connection behind the reader.
    const OnExit stop{cancel_delete};
    // The holder keeps the connection until cancelled, then asks for it again at once.
    holder = std::jthread([&] {
      (void)buffer->Delete(delete_ctx, {1});
      (void)buffer->Enqueue(Context::Background(), MakeSample(4));
    });
    ASSERT_TRUE(WaitFor([&] { return JournalExists(); }, 30s));
    reader = std::jthread([&] { pending_err = buffer->Pending(Context::Background(), -1, &seen); });
    // The holder found the connection free, so the reader's wait is the first one counted.
    ASSERT_TRUE(WaitFor([&] { return waits_.load() == 1; }, 30s));
  }
  ASSERT_TRUE(pending_err.ok()) << pending_err.Message();
  // The reader came first, so the holder's new row was not there yet.
  EXPECT_EQ(seen.size(), 3u);
  // The holder's enqueue did succeed, only later, and the cancelled delete removed nothing.
  EXPECT_THAT(Ids(db), ::testing::ElementsAre("1", "2", "3", "4"));
}

// The waiting enqueue must return while the delete still holds the connection. The delete has a
// context of its own so that ending the wait cannot end it too.
TEST_F(BufferTest, WaitForTheConnectionEndsWithTheContext) {
  const struct {
    const char* name;
    bool cancel;  // else a short deadline
    std::string message;
    ErrorKind kind;
  } kCases[] = {
      {"canceled", true, "enqueueing sample: context canceled", ErrorKind::kCanceled},
      {"deadline", false, "enqueueing sample: context deadline exceeded",
       ErrorKind::kDeadlineExceeded},
  };
  auto buffer = OpenBuffer();
  ASSERT_TRUE(buffer);
  EnqueueN(*buffer, 3);
  Db db(path_);
  MakeDeletingRowOneHang(db);

  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto [delete_ctx, cancel_delete] = base::WithCancel(Context::Background());
    const auto [wait_ctx, cancel_wait] = base::WithCancel(Context::Background());
    std::atomic<bool> delete_done{false};
    base::Error delete_err;
    base::Error enqueue_err;
    std::latch enqueue_started(1);
    const int waits_before = waits_.load();
    {
      std::jthread deleter;
      std::jthread enqueuer;
      // Also covers an early return from a failed ASSERT: with both contexts ended neither thread
      // can block the joins that follow.
      const OnExit stop{[&] {
        cancel_wait();
        cancel_delete();
      }};

      deleter = std::jthread([&] {
        delete_err = buffer->Delete(delete_ctx, {1});
        delete_done = true;
      });
      ASSERT_TRUE(WaitFor([&] { return JournalExists(); }, 30s));
      enqueuer = std::jthread([&] {
        // Created in the thread, so that the 50 ms start just before the enqueue and are not used
        // up by starting the thread. The cancelled case passes wait_ctx instead and is not bound
        // by them.
        const base::ScopedContext short_wait(wait_ctx, 50ms);
        enqueue_started.count_down();
        enqueue_err = buffer->Enqueue(c.cancel ? wait_ctx : short_wait.ctx(), MakeSample(4));
      });
      enqueue_started.wait();
      if (c.cancel) {
        // The cancel has to hit an enqueue that is waiting; one cancelled earlier would fail on
        // entry, which another test covers.
        ASSERT_TRUE(WaitFor([&] { return waits_.load() == waits_before + 1; }, 30s));
        cancel_wait();
      }
      // Joined before anything ends the delete, so the enqueue cannot have returned because the
      // connection became free.
      enqueuer.join();
      // The waiter gave up; the running delete went on undisturbed.
      EXPECT_EQ(enqueue_err.Message(), c.message);
      EXPECT_TRUE(enqueue_err.Is(c.kind));
      EXPECT_FALSE(delete_done);
      EXPECT_TRUE(JournalExists());
    }
    EXPECT_TRUE(delete_err.Is(ErrorKind::kCanceled)) << delete_err.Message();
    // The delete was rolled back and the enqueue that gave up left no row behind.
    EXPECT_THAT(Ids(db), ::testing::ElementsAre("1", "2", "3"));
  }
}

TEST_F(BufferTest, CloseWakesWaitersAndInterruptsTheRunningOperation) {
  auto buffer = OpenBuffer();
  ASSERT_TRUE(buffer);
  EnqueueN(*buffer, 3);
  Db db(path_);
  MakeDeletingRowOneHang(db);

  // This test never cancels the context, so the delete can end only through Close.
  const auto [delete_ctx, cancel_delete] = base::WithCancel(Context::Background());
  base::Error delete_err;
  base::Error enqueue_err;
  std::latch enqueue_started(1);
  {
    std::jthread deleter;
    std::jthread enqueuer;
    // Frees both threads if an ASSERT returns early. On the normal way out it is a second Close,
    // which does nothing.
    const OnExit stop{[&] { (void)buffer->Close(); }};

    deleter = std::jthread([&] { delete_err = buffer->Delete(delete_ctx, {1}); });
    ASSERT_TRUE(WaitFor([&] { return JournalExists(); }, 30s));
    enqueuer = std::jthread([&] {
      enqueue_started.count_down();
      enqueue_err = buffer->Enqueue(Context::Background(), MakeSample(4));
    });
    enqueue_started.wait();
    // Makes sure the enqueue is in line, so that Close has to wake it and not merely refuse it on
    // entry.
    ASSERT_TRUE(WaitFor([&] { return waits_.load() == 1; }, 30s));
    EXPECT_TRUE(buffer->Close().ok());
  }
  EXPECT_EQ(enqueue_err.Message(), "enqueueing sample: sql: database is closed");
  EXPECT_TRUE(enqueue_err.Is(ErrorKind::kClosed));
  // The interrupted statement is reported as closed and not as an SQLite interrupt, because Close
  // was the reason it stopped.
  EXPECT_EQ(delete_err.Message(), "deleting sample id 1: sql: database is closed");
  EXPECT_TRUE(delete_err.Is(ErrorKind::kClosed));
  EXPECT_TRUE(buffer->Close().ok());
  EXPECT_THAT(Ids(db), ::testing::ElementsAre("1", "2", "3"));
  EXPECT_FALSE(JournalExists());
}

TEST_F(BufferTest, EnqueuesThatWaitTogetherShareOneCommitAndReturnAfterIt) {
  auto buffer = OpenBuffer();
  ASSERT_TRUE(buffer);
  EnqueueN(*buffer, 3);
  Db db(path_);
  MakeDeletingRowOneHang(db);
  // Used by the commit hook on whichever thread commits, and by nobody else, so that db stays free
  // for the test thread.
  Db reader(path_);

  // Callers 0 to 2 wait behind a delete; 3 and 4 come while the first
  // group commits and form the next one.
  Caller callers[5];
  struct Commit {
    std::size_t rows;
    // Expected to be 0 each time: a member that returned before the commit would have reported a
    // row as stored too early.
    int returned;         // members of this commit's group that had returned
    std::string visible;  // rows another connection sees
  };
  // Needs no lock: the shared transactions run one after the other, and the test reads the list
  // after joining every caller.
  std::vector<Commit> commits;
  on_commit_ = [&](std::size_t rows) {
    const bool first = commits.empty();
    int returned = 0;
    // The first commit looks at callers 0 to 2, the second at 3 and 4.
    for (int i = first ? 0 : 3; i < (first ? 3 : 5); ++i) returned += callers[i].returned ? 1 : 0;
    commits.push_back({rows, returned, reader.Rows("SELECT count(*) FROM pending_metrics")[0]});
    // The group still holds the connection here, so both new callers have to wait, and they cannot
    // join a group that has already started. Waiting for them inside the hook works because it
    // runs without the buffer's lock.
    if (first) {
      StartWaiting(*buffer, callers[3], MakeSample(13));
      StartWaiting(*buffer, callers[4], MakeSample(14));
    }
  };
  const auto [delete_ctx, cancel_delete] = base::WithCancel(Context::Background());
  {
    std::jthread deleter;
    const OnExit stop{cancel_delete};
    deleter = std::jthread([&] { (void)buffer->Delete(delete_ctx, {1}); });
    ASSERT_TRUE(WaitFor([&] { return JournalExists(); }, 30s));
    // All three are in line before the guard cancels the delete, so they are bound to share one
    // transaction.
    for (int i = 0; i < 3; ++i) StartWaiting(*buffer, callers[i], MakeSample(10 + i));
  }
  for (Caller& c : callers) {
    // The order matters: callers 3 and 4 get their threads inside the hook, on a thread of the
    // first group. Once 0 to 2 are joined, those threads are certain to exist.
    c.thread.join();
    EXPECT_TRUE(c.err.ok()) << c.err.Message();
  }
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].rows, 3u);
  EXPECT_EQ(commits[1].rows, 2u);
  for (const Commit& c : commits) EXPECT_EQ(c.returned, 0);
  // The group's three rows are inserted but not yet committed, so another connection sees only the
  // first 3 rows.
  EXPECT_EQ(commits[0].visible, "3");
  // Now the first group is visible, 3 + 3, and the second group's two rows are not.
  EXPECT_EQ(commits[1].visible, "6");
  // Ids in the order the callers came, the second group after the first.
  EXPECT_THAT(db.Rows("SELECT id, device_ip FROM pending_metrics WHERE id > 3 ORDER BY id"),
              ::testing::ElementsAre("4|10.0.0.10", "5|10.0.0.11", "6|10.0.0.12", "7|10.0.0.13",
                                     "8|10.0.0.14"));
  // The in-memory fill counts every row of a shared commit.
  const buffer::Buffer::Fill fill = buffer->CurrentFill();
  // 3 rows stored alone plus 3 and 2 from the groups. The cancelled delete takes nothing off.
  EXPECT_EQ(fill.rows, 8);
  EXPECT_EQ(fill.committed, 8);
}

// Three callers form one group and the middle one fails, for a different reason in each case. Its
// neighbours must be stored as if it had not been there.
TEST_F(BufferTest, OneFailingCallerOfASharedTransactionFailsAlone) {
  const struct {
    const char* name;
    const char* setup;
    bool nan_value;  // else the sample of device "veto"
    bool cancel;     // the middle caller's context ends while it waits
    std::string message;
    // Rows per shared commit. It is {2} when the transaction goes on without the failing row, and
    // empty when the transaction was lost before its commit and the rows were stored one by one.
    std::vector<std::size_t> commits;
  } kCases[] = {
      {"value that is not a number",
       "",
       true,
       false,
       "enqueueing sample: constraint failed: NOT NULL constraint failed: pending_metrics.value "
       "(1299)",
       {2}},
      // SQLite ends the whole transaction: the other two are stored alone.
      {"trigger that rolls the transaction back",
       "CREATE TRIGGER veto BEFORE INSERT ON pending_metrics WHEN NEW.device_ip = 'veto'"
       " BEGIN SELECT RAISE(ROLLBACK, 'vetoed'); END",
       false,
       false,
       "enqueueing sample: constraint failed: vetoed (1811)",
       {}},
      {"context canceled while waiting",
       "",
       false,
       true,
       "enqueueing sample: context canceled",
       {2}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A file for each case, so that the triggers and rows of one do not reach the next.
    path_ = dir_.File(std::string(c.name) + ".db");
    auto buffer = OpenBuffer();
    ASSERT_TRUE(buffer);
    EnqueueN(*buffer, 3);
    Db db(path_);
    ASSERT_EQ(db.Exec(c.setup), "");
    MakeDeletingRowOneHang(db);
    std::vector<std::size_t> commits;
    on_commit_ = [&](std::size_t rows) { commits.push_back(rows); };

    Sample bad = MakeSample(11);
    if (c.nan_value) bad.Value = std::numeric_limits<double>::quiet_NaN();
    // Only the trigger case needs the name its trigger looks for; in the cancelled case the sample
    // itself is fine.
    if (!c.nan_value && !c.cancel) bad.DeviceIP = "veto";
    const auto [wait_ctx, cancel_wait] = base::WithCancel(Context::Background());
    const auto [delete_ctx, cancel_delete] = base::WithCancel(Context::Background());
    Caller callers[3];
    {
      std::jthread deleter;
      const OnExit stop{cancel_delete};
      deleter = std::jthread([&] { (void)buffer->Delete(delete_ctx, {1}); });
      ASSERT_TRUE(WaitFor([&] { return JournalExists(); }, 30s));
      StartWaiting(*buffer, callers[0], MakeSample(10));
      // Only the middle caller gets a context that can be cancelled.
      StartWaiting(*buffer, callers[1], bad, wait_ctx);
      StartWaiting(*buffer, callers[2], MakeSample(12));
      if (c.cancel) {
        cancel_wait();
        // Waits for the return while the delete still holds the connection, which shows that a
        // member can leave its group before the group's turn.
        ASSERT_TRUE(WaitFor([&] { return callers[1].returned.load(); }, 30s));
      }
    }
    for (Caller& caller : callers) caller.thread.join();
    EXPECT_TRUE(callers[0].err.ok()) << callers[0].err.Message();
    EXPECT_EQ(callers[1].err.Message(), c.message);
    EXPECT_TRUE(callers[2].err.ok()) << callers[2].err.Message();
    EXPECT_EQ(commits, c.commits);
    // The failing sample uses up no id, also where SQLite rolled back the transaction, so 12
    // follows 10 directly as row 5.
    EXPECT_THAT(db.Rows("SELECT id, device_ip FROM pending_metrics WHERE id > 3 ORDER BY id"),
                ::testing::ElementsAre("4|10.0.0.10", "5|10.0.0.12"));
  }
}

TEST_F(BufferTest, AFailedSharedCommitFailsExactlyItsEnqueues) {
  auto buffer = OpenBuffer();
  ASSERT_TRUE(buffer);
  EnqueueN(*buffer, 3);
  Db db(path_);
  MakeDeletingRowOneHang(db);
  // A reader's shared lock lets the inserts run but not the commit; it goes
  // when the second group is about to commit.
  Db reader(path_);
  // Held during the first group's commit and also while its rows are tried again one by one, so
  // each of these attempts meets the same lock.
  ASSERT_EQ(reader.Exec("BEGIN; SELECT count(*) FROM pending_metrics;"), "");

  Caller callers[5];
  std::vector<std::size_t> commits;
  on_commit_ = [&](std::size_t rows) {
    commits.push_back(rows);
    // The first call brings up the second group while the first still holds the connection. The
    // second call releases the reader just before that group commits, so only this one succeeds.
    if (commits.size() == 1) {
      StartWaiting(*buffer, callers[3], MakeSample(13));
      StartWaiting(*buffer, callers[4], MakeSample(14));
    } else {
      EXPECT_EQ(reader.Exec("ROLLBACK"), "");
    }
  };
  const auto [delete_ctx, cancel_delete] = base::WithCancel(Context::Background());
  {
    std::jthread deleter;
    const OnExit stop{cancel_delete};
    deleter = std::jthread([&] { (void)buffer->Delete(delete_ctx, {1}); });
    ASSERT_TRUE(WaitFor([&] { return JournalExists(); }, 30s));
    for (int i = 0; i < 3; ++i) StartWaiting(*buffer, callers[i], MakeSample(10 + i));
  }
  for (Caller& c : callers) c.thread.join();
  // Each member reports the error of its own insert, with the usual prefix, as if it had been
  // alone.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(callers[i].err.Message(), "enqueueing sample: database is locked (5) (SQLITE_BUSY)");
    EXPECT_EQ(callers[i].err.SqliteCode(), 5);
  }
  EXPECT_TRUE(callers[3].err.ok()) << callers[3].err.Message();
  EXPECT_TRUE(callers[4].err.ok()) << callers[4].err.Message();
  EXPECT_THAT(commits, ::testing::ElementsAre(3u, 2u));
  // The rolled back rows gave their ids back, so the second group starts at 4.
  EXPECT_THAT(db.Rows("SELECT id, device_ip FROM pending_metrics WHERE id > 3 ORDER BY id"),
              ::testing::ElementsAre("4|10.0.0.13", "5|10.0.0.14"));
  // The connection is left outside any transaction.
  ASSERT_TRUE(buffer->Enqueue(Context::Background(), MakeSample(15)).ok());
  EXPECT_THAT(Ids(db), ::testing::ElementsAre("1", "2", "3", "4", "5", "6"));
}

// Rounds of 32 threads enqueueing while a drain ships and deletes, each
// round killed with SIGKILL at a random moment: every acknowledged sample is
// either shipped or still buffered, every id given out holds exactly one
// sample, nothing whose deletion committed comes back, and each thread's
// samples got ids in the order it enqueued them.
TEST_F(BufferTest, KilledWhileThirtyTwoThreadsEnqueueLosesNoCommittedSample) {
  // All rounds use the same database file, so each child opens what the kill before it left
  // behind.
  constexpr int kRounds = 50;
  std::random_device seed_source;
  const unsigned seed = seed_source();
  // The mask keeps the recorded number within the range of an int; the trace in each round shows
  // the full seed.
  RecordProperty("seed", static_cast<int>(seed & 0x7fffffff));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_ms(0, 300);
  for (int round = 0; round < kRounds; ++round) {
    const int delay = delay_ms(rng);
    SCOPED_TRACE("round " + std::to_string(round) + ", kill " + std::to_string(delay) +
                 " ms after the first commit, seed " + std::to_string(seed));
    const std::string r = std::to_string(round);
    // The acknowledgement, shipping and error files are separate for each round, so that the
    // evidence of one kill is not overwritten by the next child.
    testutil::Process child({VANDREL_BUFFER_CRASH_CHILD, path_, dir_.File("acks-" + r),
                             dir_.File("shipped-" + r), "32", "r" + r},
                            "", dir_.File("stderr-" + r));
    ASSERT_TRUE(child.started());
    const std::string acks = dir_.File("acks-" + r);
    // Starts the clock at the first acknowledgement, so that a slow start does not use up the
    // delay. A child that has died ends the wait early.
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(acks).empty() || !child.Running(); }, 60s));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    child.Signal(SIGKILL);
    const auto status = child.Wait(20s);
    // Insists on death by signal: a child that exited by itself would mean its workload failed
    // before the kill.
    ASSERT_TRUE(status && WIFSIGNALED(*status))
        << testutil::DescribeStatus(status) << ": " << ReadFile(dir_.File("stderr-" + r));
    // Nothing on standard error: no failure, and no report of a checker.
    EXPECT_EQ(ReadFile(dir_.File("stderr-" + r)), "");
  }

  // Together with id_of this checks both directions, one sample per id and one id per sample, over
  // the logs of all rounds and the final table.
  std::map<std::int64_t, std::string> sample_of;  // id -> "<device> <value>"
  std::map<std::string, std::int64_t> id_of;
  const auto account = [&](std::int64_t id, const std::string& key) {
    // emplace keeps an existing entry, so the comparison is with what was recorded first. If id 7
    // was seen with one sample and now comes with another, the old key is found and the check
    // fails.
    const auto [s, new_id] = sample_of.emplace(id, key);
    EXPECT_EQ(s->second, key) << "id " << id << " holds two samples";
    const auto [i, new_key] = id_of.emplace(key, id);
    EXPECT_EQ(i->second, id) << key << " was stored twice";
  };
  std::set<std::int64_t> deleted;  // ids whose deletion committed
  std::size_t shipped = 0;
  std::size_t again = 0;
  // Read in the order the rounds ran, because an id may be shipped again until its deletion is
  // logged and not after.
  for (int round = 0; round < kRounds; ++round) {
    // Starts empty in each round: a batch cut off by the kill has no "deleted" line and must not
    // count as deleted.
    std::vector<std::int64_t> batch;
    const std::string log = dir_.File("shipped-" + std::to_string(round));
    for (const std::string& line : testutil::ReadLines(log)) {
      if (line == "batch") {
        batch.clear();
      } else if (line == "deleted") {
        // The rows listed since the last "batch" line are now known to be gone for good.
        deleted.insert(batch.begin(), batch.end());
      } else {
        std::istringstream in(line);
        std::int64_t id = 0;
        std::string device;
        std::string value;
        ASSERT_TRUE(in >> id >> device >> value) << line;
        EXPECT_FALSE(deleted.contains(id)) << "id " << id << " shipped again after its deletion";
        // Must come before account, which enters the id. Shipping twice is allowed when the kill
        // came before the deletion was logged, so it is counted and not treated as a failure.
        if (sample_of.contains(id)) ++again;
        account(id, device + " " + value);
        batch.push_back(id);
        ++shipped;
      }
    }
  }
  Db db(path_);
  // The cast prints the value without a decimal part, 12 and not 12.0, so that the key has the
  // same form as in the logs.
  for (const std::string& row :
       db.Rows("SELECT id, device_ip, CAST(value AS INTEGER) FROM pending_metrics")) {
    std::istringstream in(row);
    std::int64_t id = 0;
    char bar = 0;
    std::string device;
    std::string value;
    // Takes apart a row such as "5|dev|12": the id, one bar, the device up to the next bar, then
    // the value.
    ASSERT_TRUE(in >> id >> bar && std::getline(in, device, '|') && in >> value) << row;
    EXPECT_FALSE(deleted.contains(id)) << "id " << id << " still buffered after its deletion";
    account(id, device + " " + value);
  }
  // Every id given out holds a sample: nothing committed was lost.
  const auto highest = db.Rows("SELECT seq FROM sqlite_sequence WHERE name = 'pending_metrics'");
  ASSERT_EQ(highest.size(), 1u);
  // Distinct ids as many as the highest id given out, with the greatest equal to it, leave no gap:
  // if the counter says 5 and five ids up to 5 are known, they are 1 to 5. The counter is
  // committed together with the row, so an insert lost in a kill does not raise it.
  EXPECT_EQ(std::to_string(sample_of.size()), highest[0]);
  EXPECT_EQ(std::to_string(sample_of.rbegin()->first), highest[0]);

  std::size_t acked = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const std::string& key : testutil::ReadLines(dir_.File("acks-" + std::to_string(round)))) {
      ++acked;
      // Checked in this direction only. A kill can fall between the commit and its
      // acknowledgement, so a stored sample without one is no error.
      EXPECT_TRUE(id_of.contains(key)) << key << " was acknowledged and lost";
    }
  }
  // Per device the ids grow with the values.
  std::map<std::string, std::map<std::int64_t, std::int64_t>> by_device;  // value -> id
  for (const auto& [key, id] : id_of) {
    const auto blank = key.rfind(' ');
    // The number after the last blank becomes the key, because sorted as text 10 would come before
    // 9.
    by_device[key.substr(0, blank)][std::stoll(key.substr(blank + 1))] = id;
  }
  for (const auto& [device, ids] : by_device) {
    // Ids start at 1, so 0 is below the first one.
    std::int64_t last = 0;
    // The map runs through the values in rising order, so the ids have to rise with them.
    for (const auto& [value, id] : ids) {
      EXPECT_GT(id, last) << device << " " << value;
      last = id;
    }
  }
  // Printed for information; none of these figures is checked.
  std::cout << "[ measure  ] " << sample_of.size() << " samples committed, " << acked
            << " acknowledged, " << shipped << " shipped, " << again
            << " of them again after a kill\n";
}

}  // namespace
}  // namespace agent::buffer
