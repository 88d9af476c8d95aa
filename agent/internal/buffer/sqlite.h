// The sample buffer: a durable first-in, first-out queue of samples in one
// SQLite database file, table pending_metrics. The poll task appends, the
// drain reads the oldest rows and deletes what the control plane acknowledged.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/result.h"
#include "agent/internal/buffer/sample.h"

struct sqlite3;
struct sqlite3_stmt;

namespace agent::buffer {

// Process-wide SQLite settings for a program whose one small database is
// this buffer: the page cache grows a page at a time as the file needs
// instead of starting every connection with a block of 20 pages. Call in
// main before any thread uses SQLite; once SQLite has started it changes
// nothing.
void ConfigureSqliteForProcess();

// How a buffer runs. The default is the agent's.
struct BufferOptions {
  // Called each time an operation starts waiting for the connection, under
  // the buffer's lock: it must not call the buffer.
  std::function<void()> on_wait_for_test;
  // Called by the thread that runs a shared transaction (two or more
  // enqueues) after its inserts and right before its commit, with the number
  // of rows inserted, without the buffer's lock: it must not call the buffer,
  // and may read the file through a connection of its own.
  std::function<void(std::size_t rows)> on_commit_for_test;
};

// Thread-safe. Owns one SQLite connection, opened by Open and kept until
// Close. Every operation holds the connection exclusively: Enqueue for its
// insert, Pending from the query until its statement is finalized, Delete
// from "begin" until commit or rollback. A caller that finds the connection
// held waits until it is free, until its context ends (the context's error is
// then the cause) or until the buffer is closed. When the context ends while
// SQLite runs a statement of the operation, the statement is interrupted and
// the operation fails with the context's error as cause; an open transaction
// is rolled back.
//
// Enqueues share commits. One that finds the connection free and nobody
// waiting runs its insert alone, in SQLite's automatic transaction. The
// others wait together: every enqueue that arrives while the connection is
// held joins one group, which takes a single place in the line of waiters;
// at its turn one of them inserts the group's rows in arrival order inside
// one transaction and commits once, so that a thousand devices storing at
// once pay for one disk flush per group instead of one per sample. Each
// Enqueue still returns after its own row has been committed (or has
// failed), and ids follow commit order.
//
// Once a shared transaction has begun it is no longer tied to any member's
// context, nor cut short by a Close, which waits for it: it runs to its end
// (its inserts and one commit), and a member whose context ends meanwhile
// still waits for the commit and reports what became of its row. A row that SQLite refuses (a
// constraint) fails only its own Enqueue and the transaction goes on. When
// the transaction as a whole is lost (SQLite rolled it back, or the commit
// failed), each of its rows is inserted again alone, so that every Enqueue
// ends as its own insert would have: a group never fails a row that would
// have been stored by itself.
//
// SQLite failures read "<description>[: <connection message>] (<extended
// code>)", plus " (SQLITE_BUSY)" for a busy database; no busy timeout is set,
// so a lock held by another connection fails a statement at once.
class Buffer {
 public:
  // Opens (creating when missing) the database file at `path` and creates the
  // table when it does not exist; the path goes to SQLite as it stands (URI
  // names allowed). Fails with "opening buffer database <quoted path>:
  // <cause>" when the path cannot be handed to SQLite at all, and with
  // "creating pending_metrics table: <cause>" when the file cannot be opened
  // or created, is no database, or the statement fails.
  static base::Result<std::shared_ptr<Buffer>> Open(const std::string& path,
                                                    BufferOptions options = {});

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();  // closes, ignoring the result

  // Appends one sample; it has been committed when Enqueue returns success.
  // CollectedAt is stored as Unix seconds rounded down. Fails with
  // "enqueueing sample: <cause>"; the sample is then not stored.
  base::Error Enqueue(const base::Context& ctx, const Sample& sample);

  // Replaces *out with up to `limit` of the oldest rows in ascending ID order
  // (0 gives none, a negative limit all). Fails with "querying pending
  // samples: <cause>" or "scanning pending sample: <cause>", leaving *out empty. An
  // error that ends the iteration later (a cancellation, a failing step) is
  // returned unchanged, and the rows read before it are kept in *out: callers
  // test the error first.
  base::Error Pending(const base::Context& ctx, std::int64_t limit, std::vector<QueuedSample>* out);

  // Removes the rows with these ids in one transaction, all or none; unknown
  // ids are no error, an empty list succeeds without touching the database.
  // Fails with "beginning delete transaction: <cause>", "preparing delete
  // statement: <cause>" or "deleting sample id <id>: <cause>"; a failing commit (or a
  // context that ended before it) is returned unchanged. On every failure the
  // transaction is rolled back.
  base::Error Delete(const base::Context& ctx, const std::vector<std::int64_t>& ids);

  // Closes the connection. Waiters for the connection wake and fail (with
  // their context's error when it has ended, else as closed); an operation
  // in progress is interrupted and closes before the handle does, except a
  // shared transaction of enqueues, which runs to its commit first.
  // Afterwards every operation that would reach the database fails with its
  // own message and the cause "sql: database is closed" (ErrorKind::kClosed).
  // A second Close does nothing and succeeds.
  base::Error Close();

  // The buffer's fill as this process knows it, without touching the
  // database: counted once by Open, then kept up to date by every insert and
  // every delete that commits. Lock-free reads for any thread, also after
  // Close (the figures then stay as the file was left). The two may be a
  // moment apart while an insert or a delete lands.
  struct Fill {
    std::int64_t rows = 0;
    // collected_at (Unix seconds) of the row with the lowest id; 0 when empty.
    std::int64_t oldest = 0;
    std::int64_t committed = 0;  // rows inserted by this process
    std::int64_t deleted = 0;    // rows deleted by this process
  };
  Fill CurrentFill() const;

 private:
  class Lease;
  struct Group;
  struct Member;

  Buffer(sqlite3* db, BufferOptions options) : options_(std::move(options)), db_(db) {}

  // Take and give back the connection for `ctx`'s operation; a Lease pairs
  // them, and nothing else calls them.
  base::Error acquire(const base::Context& ctx);
  void release();
  static base::Error waitEnded(const base::Context& ctx, bool closed);

  // Enqueue's way to the connection: returns with the connection held (a
  // lone insert), with *run set (this thread runs the group), or with
  // `me` done by another thread; fails when the wait ends first.
  base::Error joinOrAcquire(const base::Context& ctx, Member& me, std::shared_ptr<Group>* run);
  // Inserts and commits a started group's rows on the held connection and
  // sets every member's result.
  void runGroup(const base::Context& ctx, Group& group);
  void countCommitted(const Sample& sample);

  const BufferOptions options_;
  // guards db_, busy_, shared_running_, closed_, line_, next_ticket_,
  // open_group_ and the membership and state of every group
  mutable std::mutex mu_;
  std::condition_variable cv_;
  sqlite3* db_;
  bool busy_ = false;               // an operation holds the connection
  bool shared_running_ = false;     // ... and it is a shared transaction
  bool closed_ = false;             // Close has begun; db_ goes away once busy_ is false
  std::deque<std::uint64_t> line_;  // tickets of the waiters and groups, oldest first
  std::uint64_t next_ticket_ = 0;
  std::shared_ptr<Group> open_group_;  // the group that new waiting enqueues join
  std::atomic<bool> closing_{false};   // set with closed_; read by running statements
  // The insert statement, prepared by the first insert and kept until Close
  // (one prepared statement instead of one compiled per sample); used only
  // by the holder of the connection, and left reset.
  sqlite3_stmt* insert_ = nullptr;
  // Fill; written only by the holder of the connection.
  std::atomic<std::int64_t> rows_{0};
  std::atomic<std::int64_t> oldest_{0};
  std::atomic<std::int64_t> committed_{0};
  std::atomic<std::int64_t> deleted_{0};
};

}  // namespace agent::buffer
