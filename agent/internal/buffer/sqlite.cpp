#include "agent/internal/buffer/sqlite.h"

#include <algorithm>

#include <sqlite3.h>

#include <cassert>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "agent/internal/base/quote.h"
#include "agent/internal/buffer/schema.h"

namespace agent::buffer {

namespace {

// Virtual machine instructions between two looks at the context while a
// statement runs; a cancellation also interrupts at once, a deadline has
// nobody to announce it.
constexpr int kProgressInterval = 1000;

base::Error closedError() {
  return base::Error::New("sql: database is closed", base::ErrorKind::kClosed);
}

// The connection's view of the failure `rc`: SQLite's description of the
// code, the connection's own message when it says more, the (extended) code.
base::Error sqliteError(sqlite3* db, int rc) {
  std::string text = sqlite3_errstr(rc);
  if (db != nullptr) {
    const char* msg = sqlite3_errmsg(db);
    if (msg != nullptr && text != msg) {
      text += ": ";
      text += msg;
    }
  }
  text += " (" + std::to_string(rc) + ")";
  if ((rc & 0xff) == SQLITE_BUSY) text += " (SQLITE_BUSY)";
  return base::Error::Sqlite(rc, std::move(text));
}

// Owns a prepared statement; finalizing ignores the result, which only
// repeats the last step's error.
class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { Finalize(); }

  int Prepare(sqlite3* db, const char* sql) {
    Finalize();
    return sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  void Finalize() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// The statement keeps no copy: the bound text lives until the statement has
// run (a null destructor is SQLite's "static" binding).
int bindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  return sqlite3_bind_text64(stmt, index, text.data(), text.size(), nullptr, SQLITE_UTF8);
}

// Binds the seven values of the insert, in the order of its columns.
int bindSample(sqlite3_stmt* stmt, const Sample& sample) {
  const std::int64_t seconds =
      std::chrono::floor<std::chrono::seconds>(sample.CollectedAt.time_since_epoch()).count();
  int rc = bindText(stmt, 1, sample.DeviceIP);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 2, seconds);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 3, sample.Type);
  if (rc == SQLITE_OK) rc = bindText(stmt, 4, sample.MetricName);
  if (rc == SQLITE_OK) rc = bindText(stmt, 5, sample.OID);
  // NaN binds as NULL, which the NOT NULL constraint then rejects.
  if (rc == SQLITE_OK) rc = sqlite3_bind_double(stmt, 6, sample.Value);
  if (rc == SQLITE_OK) rc = bindText(stmt, 7, sample.Unit);
  return rc;
}

std::string columnName(sqlite3_stmt* stmt, int col) {
  const char* name = sqlite3_column_name(stmt, col);
  return base::Quote(name != nullptr ? name : "");
}

const char* typeName(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

base::Error scanError(sqlite3_stmt* stmt, int col, const std::string& problem) {
  return base::Error::New("column " + std::to_string(col) + " " + columnName(stmt, col) + ": " +
                          problem);
}

base::Error readInt(sqlite3_stmt* stmt, int col, std::int64_t* out) {
  const int type = sqlite3_column_type(stmt, col);
  if (type == SQLITE_INTEGER) {
    *out = sqlite3_column_int64(stmt, col);
    return {};
  }
  if (type == SQLITE_FLOAT) {
    // 2^63 is exact as a double; everything below it converts without loss.
    constexpr double kLimit = 9223372036854775808.0;
    const double v = sqlite3_column_double(stmt, col);
    if (std::trunc(v) == v && v >= -kLimit && v < kLimit) {
      *out = static_cast<std::int64_t>(v);
      return {};
    }
  }
  return scanError(stmt, col,
                   std::string("cannot read ") + typeName(type) + " value as an integer");
}

base::Error readReal(sqlite3_stmt* stmt, int col, double* out) {
  const int type = sqlite3_column_type(stmt, col);
  if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
    *out = sqlite3_column_double(stmt, col);
    return {};
  }
  return scanError(stmt, col, std::string("cannot read ") + typeName(type) + " value as a number");
}

base::Error readText(sqlite3_stmt* stmt, int col, std::string* out) {
  // No text for a NULL, and none when the conversion to text ran out of
  // memory; only then is the type asked (a NULL stays a NULL when converted).
  const unsigned char* text = sqlite3_column_text(stmt, col);
  if (text == nullptr) {
    if (sqlite3_column_type(stmt, col) == SQLITE_NULL) {
      return scanError(stmt, col, "cannot read NULL value as text");
    }
    return scanError(stmt, col, "out of memory");
  }
  const int size = sqlite3_column_bytes(stmt, col);
  out->assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
  return {};
}

base::Error readInstant(sqlite3_stmt* stmt, int col, Instant* out) {
  std::int64_t seconds = 0;
  if (base::Error err = readInt(stmt, col, &seconds); !err.ok()) return err;
  // Instant counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds > kMax || seconds < -kMax) {
    return scanError(stmt, col,
                     std::to_string(seconds) + " seconds is out of range for an instant");
  }
  *out = Instant(std::chrono::seconds(seconds));
  return {};
}

base::Error scanRow(sqlite3_stmt* stmt, QueuedSample* row) {
  if (base::Error err = readInt(stmt, 0, &row->ID); !err.ok()) return err;
  if (base::Error err = readText(stmt, 1, &row->DeviceIP); !err.ok()) return err;
  if (base::Error err = readInstant(stmt, 2, &row->CollectedAt); !err.ok()) return err;
  if (base::Error err = readInt(stmt, 3, &row->Type); !err.ok()) return err;
  if (base::Error err = readText(stmt, 4, &row->MetricName); !err.ok()) return err;
  if (base::Error err = readText(stmt, 5, &row->OID); !err.ok()) return err;
  if (base::Error err = readReal(stmt, 6, &row->Value); !err.ok()) return err;
  return readText(stmt, 7, &row->Unit);
}

// The one integer that `sql` selects, or `fallback` when it selects no row
// or fails: the fill is a report, and a figure missing from it breaks nothing.
std::int64_t selectInt(sqlite3* db, const char* sql, std::int64_t fallback) {
  Stmt stmt;
  if (stmt.Prepare(db, sql) != SQLITE_OK) return fallback;
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return fallback;
  return sqlite3_column_int64(stmt.get(), 0);
}

}  // namespace

// The connection as held by one operation: taken (in line, see acquire())
// when the lease is made, given back when it goes. While armed, the end of
// the operation's context (or a Close) interrupts the statement SQLite is
// running: the progress handler looks at the context every few instructions
// (the only way to notice a deadline), and a callback on the context
// interrupts at once on cancellation. Both are removed before the
// connection is released, since interrupting a closed connection is not
// allowed, and before a rollback, which must run to its end. A shared
// transaction's lease runs under no caller's context and is not stopped by
// a Close either: the Close waits for its commit.
class Buffer::Lease {
 public:
  // Waits for the connection; Failure() tells whether it was had.
  Lease(Buffer& buffer, const base::Context& ctx)
      : buffer_(buffer), ctx_(ctx), failure_(buffer.acquire(ctx)) {
    if (!failure_.ok()) {
      armed_ = false;
      return;
    }
    arm();
  }
  // Takes over the connection that the caller already holds: for one
  // caller's operation, or for a shared transaction.
  enum class Held { kAlready, kShared };
  Lease(Buffer& buffer, const base::Context& ctx, Held held)
      : buffer_(buffer), ctx_(ctx), shared_(held == Held::kShared) {
    arm();
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (!failure_.ok()) return;
    Disarm();
    buffer_.release();
  }

  // Why the connection was not had (acquire()'s error); empty when it was.
  const base::Error& Failure() const { return failure_; }

  sqlite3* db() const { return db_; }

  void Disarm() {
    if (!armed_) return;
    interrupt_ = base::Context::Callback();  // waits for a run in progress
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    armed_ = false;
  }

  // Why the operation must stop before its next statement, if it must. An
  // interrupt that lands between two statements is forgotten by SQLite, so
  // every step is preceded by this look.
  base::Error Check() const {
    if (base::Error err = ctx_.Err(); !err.ok()) return err;
    if (!shared_ && buffer_.closing_.load()) return closedError();
    return {};
  }

  // The error for a failed step: an interruption we caused reports its reason.
  base::Error StepError(int rc) const {
    if ((rc & 0xff) == SQLITE_INTERRUPT) {
      if (base::Error err = Check(); !err.ok()) return err;
    }
    return sqliteError(db_, rc);
  }

  // Runs a statement without parameters or result rows, such as "begin".
  base::Error Exec(const char* sql) const {
    if (base::Error err = Check(); !err.ok()) return err;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return StepError(rc);
    return {};
  }

  // Rolls back the transaction unless SQLite ended it already (an interrupted
  // or failed statement may have rolled it back on its own). Disarms first.
  void RollbackIfOpen() {
    Disarm();
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "rollback", nullptr, nullptr, nullptr);
  }

  // Prepares the buffer's insert statement unless it is kept already.
  base::Error PrepareInsert() const {
    if (buffer_.insert_ != nullptr) return {};
    const int rc = sqlite3_prepare_v2(db_, kInsert, -1, &buffer_.insert_, nullptr);
    if (rc != SQLITE_OK) return sqliteError(db_, rc);
    return {};
  }

  // Runs the buffer's insert statement for `sample`, and leaves it reset
  // with no values bound.
  base::Error Insert(const Sample& sample) const {
    if (base::Error err = PrepareInsert(); !err.ok()) return err;
    sqlite3_stmt* stmt = buffer_.insert_;
    base::Error err;
    if (const int rc = bindSample(stmt, sample); rc != SQLITE_OK) {
      err = sqliteError(db_, rc);
    } else if (err = Check(); err.ok()) {
      if (const int step = sqlite3_step(stmt); step != SQLITE_DONE) err = StepError(step);
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return err;
  }

 private:
  static int onProgress(void* arg) { return static_cast<const Lease*>(arg)->Check().ok() ? 0 : 1; }

  void arm() {
    db_ = buffer_.db_;
    sqlite3_progress_handler(db_, kProgressInterval, &Lease::onProgress, this);
    sqlite3* db = db_;
    interrupt_ = ctx_.OnDone([db] { sqlite3_interrupt(db); });
  }

  Buffer& buffer_;
  const base::Context& ctx_;
  const base::Error failure_{};
  const bool shared_ = false;  // a shared transaction, which a Close lets end
  sqlite3* db_ = nullptr;
  base::Context::Callback interrupt_;
  bool armed_ = true;
};

void ConfigureSqliteForProcess() {
  // No bulk allocation: SQLITE_MISUSE once SQLite has started, which is fine.
  (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
}

base::Result<std::shared_ptr<Buffer>> Buffer::Open(const std::string& path, BufferOptions options) {
  if (path.find('\0') != std::string::npos) {
    return base::Error::Wrap("opening buffer database " + base::Quote(path),
                             base::Error::New("path contains a NUL byte"));
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(db, 1);
    rc = sqlite3_exec(db, kCreateTable, nullptr, nullptr, nullptr);
  } else if (db != nullptr) {
    rc = sqlite3_extended_errcode(db);
  }
  if (rc != SQLITE_OK) {
    base::Error err = sqliteError(db, rc);
    sqlite3_close(db);
    return base::Error::Wrap("creating pending_metrics table", std::move(err));
  }
  std::shared_ptr<Buffer> buf(new Buffer(db, std::move(options)));
  // The one full count of the buffer's life.
  buf->rows_.store(selectInt(db, kCount, 0));
  buf->oldest_.store(selectInt(db, kOldest, 0));
  return buf;
}

Buffer::Fill Buffer::CurrentFill() const {
  return Fill{rows_.load(std::memory_order_relaxed), oldest_.load(std::memory_order_relaxed),
              committed_.load(std::memory_order_relaxed), deleted_.load(std::memory_order_relaxed)};
}

Buffer::~Buffer() { (void)Close(); }

base::Error Buffer::acquire(const base::Context& ctx) {
  bool woken = false;  // guarded by mu_; set when ctx ends
  const base::Context::Callback wake = ctx.OnDone([this, &woken] {
    const std::lock_guard lock(mu_);
    woken = true;
    cv_.notify_all();
  });
  // Not under mu_: noticing a deadline runs ctx's callbacks, ours included.
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  const auto deadline = ctx.Deadline();

  std::unique_lock lock(mu_);
  if (closed_) return closedError();
  if (!busy_ && line_.empty()) {
    busy_ = true;
    return {};
  }
  // Wait in line: the connection goes to waiters in the order they came, so
  // that a caller who releases it and asks again at once (the poll task
  // storing a cycle's samples) cannot keep overtaking one who waits (a drain).
  const std::uint64_t me = next_ticket_++;
  line_.push_back(me);
  if (options_.on_wait_for_test) options_.on_wait_for_test();
  const auto my_turn = [&] { return !busy_ && line_.front() == me; };
  const auto ready = [&] { return closed_ || woken || my_turn(); };
  bool got = false;
  for (;;) {
    if (deadline) {
      cv_.wait_until(lock, *deadline, ready);
    } else {
      cv_.wait(lock, ready);
    }
    if (closed_ || woken) break;
    if (my_turn()) {
      got = true;
      break;
    }
    if (deadline && base::Context::Clock::now() >= *deadline) break;
  }
  line_.erase(std::find(line_.begin(), line_.end(), me));
  if (got) {
    busy_ = true;
    return {};
  }
  const bool closed = closed_;
  lock.unlock();
  cv_.notify_all();  // the next in line may be up now
  return waitEnded(ctx, closed);
}

// Why a wait for the connection ended without it. A context that ended is
// the caller's own reason, also when a Close came as well (a stop cancels
// the poll task's context, and the entry closes the buffer right after).
base::Error Buffer::waitEnded(const base::Context& ctx, bool closed) {
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  if (closed) return closedError();
  return base::Error::DeadlineExceeded();
}

void Buffer::release() {
  {
    const std::lock_guard lock(mu_);
    busy_ = false;
    shared_running_ = false;
  }
  cv_.notify_all();
}

// One enqueue waiting in a group: its sample and, once the group has run,
// what became of it.
struct Buffer::Member {
  const Sample& sample;
  base::Error err;    // set by the group's runner before done
  bool done = false;  // guarded by mu_
};

// Enqueues that share one transaction and one place in the line. Open while
// its members wait for its turn (waiting enqueues join the open group);
// started once one of its members has taken the connection for it, after
// which its members no longer change and each waits for its result.
struct Buffer::Group {
  explicit Group(std::uint64_t t) : ticket(t) {}
  const std::uint64_t ticket;
  std::vector<Member*> members;  // in the order they came
  bool started = false;
};

base::Error Buffer::joinOrAcquire(const base::Context& ctx, Member& me,
                                  std::shared_ptr<Group>* run) {
  bool woken = false;  // guarded by mu_; set when ctx ends
  const base::Context::Callback wake = ctx.OnDone([this, &woken] {
    const std::lock_guard lock(mu_);
    woken = true;
    cv_.notify_all();
  });
  // Not under mu_: noticing a deadline runs ctx's callbacks, ours included.
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  const auto deadline = ctx.Deadline();

  std::unique_lock lock(mu_);
  if (closed_) return closedError();
  if (!busy_ && line_.empty()) {
    busy_ = true;
    return {};
  }
  if (!open_group_) {
    open_group_ = std::make_shared<Group>(next_ticket_++);
    line_.push_back(open_group_->ticket);
  }
  const std::shared_ptr<Group> group = open_group_;
  group->members.push_back(&me);
  if (options_.on_wait_for_test) options_.on_wait_for_test();
  const auto its_turn = [&] { return !busy_ && line_.front() == group->ticket; };
  const auto ready = [&] { return group->started || closed_ || woken || its_turn(); };
  for (;;) {
    if (deadline) {
      cv_.wait_until(lock, *deadline, ready);
    } else {
      cv_.wait(lock, ready);
    }
    if (group->started) {
      // Another member runs the group: its transaction is no longer ours to
      // abandon, and it ends without us.
      cv_.wait(lock, [&] { return me.done; });
      return {};
    }
    if (closed_ || woken) break;
    if (its_turn()) {
      group->started = true;
      busy_ = true;
      shared_running_ = group->members.size() > 1;
      line_.pop_front();
      if (open_group_ == group) open_group_.reset();
      *run = group;
      return {};
    }
    if (deadline && base::Context::Clock::now() >= *deadline) break;
  }
  // Leave the group before it starts; an emptied group gives up its place.
  auto& members = group->members;
  members.erase(std::find(members.begin(), members.end(), &me));
  if (members.empty()) {
    line_.erase(std::find(line_.begin(), line_.end(), group->ticket));
    if (open_group_ == group) open_group_.reset();
  }
  const bool closed = closed_;
  lock.unlock();
  cv_.notify_all();  // the next in line may be up now
  return waitEnded(ctx, closed);
}

void Buffer::runGroup(const base::Context& ctx, Group& group) {
  const std::vector<Member*>& members = group.members;
  if (members.size() == 1) {
    // Everybody else left: the insert of one caller, under its own context.
    const Lease lease(*this, ctx, Lease::Held::kAlready);
    members[0]->err = lease.Insert(members[0]->sample);
    if (members[0]->err.ok()) countCommitted(members[0]->sample);
  } else {
    // The transaction serves several callers, so no caller's context may end
    // it, and a Close waits for it: its rows are committed or fail as they
    // would without the Close, which is a few inserts and one commit away.
    const base::Context background = base::Context::Background();
    Lease lease(*this, background, Lease::Held::kShared);
    bool lost = false;  // the transaction is gone with whatever it had inserted
    if (!lease.Exec("begin").ok()) {
      lost = true;
    } else if (!lease.PrepareInsert().ok()) {
      lost = true;
    } else {
      std::size_t inserted = 0;
      for (Member* m : members) {
        base::Error err = lease.Insert(m->sample);
        if (err.ok()) {
          ++inserted;
          continue;
        }
        // A statement that fails is undone alone (a constraint), unless
        // SQLite gave up the whole transaction with it.
        if (sqlite3_get_autocommit(lease.db()) != 0) {
          lost = true;
          break;
        }
        m->err = std::move(err);
      }
      if (!lost && options_.on_commit_for_test) options_.on_commit_for_test(inserted);
      if (!lost && !lease.Exec("commit").ok()) lost = true;
      if (!lost) {
        for (Member* m : members) {
          if (m->err.ok()) countCommitted(m->sample);
        }
      }
    }
    if (lost) {
      // Each row that has no failure of its own goes in again by itself, so
      // that it ends as its own insert would have; ids stay in arrival order.
      lease.RollbackIfOpen();
      for (Member* m : members) {
        if (!m->err.ok()) continue;
        m->err = lease.Insert(m->sample);
        if (m->err.ok()) countCommitted(m->sample);
      }
    }
  }
  {
    const std::lock_guard lock(mu_);
    for (Member* m : members) m->done = true;
  }
  cv_.notify_all();
}

// Called with the connection held, once a row is committed. Rows appear in
// id order, so the first into an empty buffer is its oldest.
void Buffer::countCommitted(const Sample& sample) {
  const std::int64_t seconds =
      std::chrono::floor<std::chrono::seconds>(sample.CollectedAt.time_since_epoch()).count();
  if (rows_.fetch_add(1) == 0) oldest_.store(seconds);
  committed_.fetch_add(1);
}

base::Error Buffer::Enqueue(const base::Context& ctx, const Sample& sample) {
  const auto fail = [](base::Error err) {
    return base::Error::Wrap("enqueueing sample", std::move(err));
  };
  Member me{sample, {}};
  std::shared_ptr<Group> group;
  if (base::Error err = joinOrAcquire(ctx, me, &group); !err.ok()) return fail(std::move(err));
  if (group) runGroup(ctx, *group);
  if (group || me.done) {
    if (!me.err.ok()) return fail(me.err);
    return {};
  }

  // Alone: the connection is held, and the insert commits by itself.
  const Lease lease(*this, ctx, Lease::Held::kAlready);
  if (base::Error err = lease.Insert(sample); !err.ok()) return fail(std::move(err));
  countCommitted(sample);
  return {};
}

base::Error Buffer::Pending(const base::Context& ctx, std::int64_t limit,
                            std::vector<QueuedSample>* out) {
  assert(out != nullptr);
  out->clear();
  const auto fail = [](base::Error err) {
    return base::Error::Wrap("querying pending samples", std::move(err));
  };
  const Lease lease(*this, ctx);
  if (!lease.Failure().ok()) return fail(lease.Failure());

  Stmt stmt;
  int rc = stmt.Prepare(lease.db(), kSelect);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt.get(), 1, limit);
  if (rc != SQLITE_OK) return fail(sqliteError(lease.db(), rc));
  if (base::Error err = lease.Check(); !err.ok()) return fail(std::move(err));
  rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(lease.StepError(rc));

  base::Error ended;  // the error that ends the iteration, returned as it is
  while (rc == SQLITE_ROW) {
    QueuedSample row;
    if (base::Error err = scanRow(stmt.get(), &row); !err.ok()) {
      out->clear();
      return base::Error::Wrap("scanning pending sample", std::move(err));
    }
    out->push_back(std::move(row));
    ended = lease.Check();
    if (!ended.ok()) break;
    rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      ended = lease.StepError(rc);
      break;
    }
  }
  return ended;
}

base::Error Buffer::Delete(const base::Context& ctx, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  Lease lease(*this, ctx);
  if (!lease.Failure().ok())
    return base::Error::Wrap("beginning delete transaction", lease.Failure());
  if (base::Error err = lease.Exec("begin"); !err.ok()) {
    lease.RollbackIfOpen();
    return base::Error::Wrap("beginning delete transaction", std::move(err));
  }

  Stmt stmt;
  // Clean-up order on every path: release the statement, then roll back
  // whatever is still open (nothing, after a successful commit).
  const auto abort = [&](base::Error err) {
    stmt.Finalize();
    lease.RollbackIfOpen();
    return err;
  };

  if (const int rc = stmt.Prepare(lease.db(), kDelete); rc != SQLITE_OK) {
    return abort(base::Error::Wrap("preparing delete statement", sqliteError(lease.db(), rc)));
  }
  std::int64_t deleted = 0;  // rows the statements removed
  for (const std::int64_t id : ids) {
    const auto fail = [&](base::Error err) {
      return abort(base::Error::Wrap("deleting sample id " + std::to_string(id), std::move(err)));
    };
    sqlite3_reset(stmt.get());
    if (const int rc = sqlite3_bind_int64(stmt.get(), 1, id); rc != SQLITE_OK) {
      return fail(sqliteError(lease.db(), rc));
    }
    if (base::Error err = lease.Check(); !err.ok()) return fail(std::move(err));
    if (const int rc = sqlite3_step(stmt.get()); rc != SQLITE_DONE) {
      return fail(lease.StepError(rc));
    }
    deleted += sqlite3_changes(lease.db());
  }
  sqlite3_reset(stmt.get());
  // A context that ended after the last deletion still keeps the batch.
  if (base::Error err = abort(lease.Exec("commit")); !err.ok()) return err;
  // The new oldest row, read while the connection is still held (abort
  // disarmed the lease: this look-up runs to its end).
  const std::int64_t rows = rows_.fetch_sub(deleted) - deleted;
  deleted_.fetch_add(deleted);
  oldest_.store(rows > 0 ? selectInt(lease.db(), kOldest, 0) : 0);
  return {};
}

base::Error Buffer::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  closing_.store(true);
  cv_.notify_all();
  // db_ stays valid while busy_: its holder cannot release without mu_.
  if (busy_ && !shared_running_) sqlite3_interrupt(db_);
  cv_.wait(lock, [this] { return !busy_; });
  sqlite3* db = std::exchange(db_, nullptr);
  lock.unlock();

  // The kept insert goes first; every other statement is finalized when an
  // operation releases the connection, so the close does not defer;
  // close_v2 still frees the handle should it fail.
  sqlite3_finalize(std::exchange(insert_, nullptr));
  const int rc = sqlite3_close(db);
  if (rc == SQLITE_OK) return {};
  base::Error err = sqliteError(db, rc);
  sqlite3_close_v2(db);
  return err;
}

}  // namespace agent::buffer
