/*
 * Serves agent registrations and metric streams over mutual TLS, with answers that Options can
 * script to refuse, delay, stall or break off. Server is a thin shell around Impl, which is itself
 * the gRPC service and owns the listening server, the SQLite connection and the recorded history.
 * A batch goes from StreamMetrics through answer, which decides the reply, and store, which
 * commits the samples, before the reply is written. Handlers run concurrently on gRPC's threads,
 * so db_mu guards the database and mu the rest of the changing state. Shutdown must finish before
 * Impl is destroyed, which the Server destructor ensures.
 */
#include "controlplane/server.h"

#include <google/protobuf/util/time_util.h>
#include <grpcpp/grpcpp.h>
#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "agent/internal/base/quote.h"
#include "telemetry/v1/telemetry.grpc.pb.h"

namespace controlplane {

using agent::base::Error;
using telemetry::v1::MetricBatch;
using telemetry::v1::RegisterAgentRequest;
using telemetry::v1::RegisterAgentResponse;
using telemetry::v1::StreamAck;

namespace {

// How often a waiting handler looks whether its call was cancelled.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// IF NOT EXISTS lets a restarted server go on with the same file. No column is unique, so a batch
// that is delivered twice is stored as two sets of rows.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS received_samples ("
    " agent_id TEXT NOT NULL,"
    " batch_id INTEGER NOT NULL,"
    " device_ip TEXT NOT NULL,"
    " collected_at INTEGER NOT NULL,"  // Unix seconds
    " type INTEGER NOT NULL,"
    " metric_name TEXT NOT NULL,"
    " oid TEXT NOT NULL,"
    " value REAL NOT NULL,"
    " unit TEXT NOT NULL,"
    " received_at INTEGER NOT NULL"  // Unix seconds
    ")";

// The order of the columns is the order of the bind indexes 1 to 10 in store; change both
// together.
constexpr const char* kInsert =
    "INSERT INTO received_samples (agent_id, batch_id, device_ip, collected_at, type, metric_name,"
    " oid, value, unit, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Quoting keeps a line splittable into fields: the message "not today" is printed as message="not
// today", while a plain value such as agent-1 stays bare.
std::string kv(std::string_view key, std::string_view value) {
  return std::string(key) + "=" + agent::base::QuoteIfNeeded(value);
}

// Binds all of `text`, NUL bytes included; `text` outlives the step.
int bindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// sqlite3_open_v2 leaves a null handle only when it cannot allocate one, hence the fixed text for
// that case.
std::string sqliteMessage(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

}  // namespace

struct Server::Impl final : telemetry::v1::TelemetryService::Service {
  // Set by Start before the port opens and not changed afterwards, so handlers read it without a
  // lock. The output function and ack_hook may be called from several handlers at once.
  Options options;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  std::mutex db_mu;  // guards db
  sqlite3* db = nullptr;

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable cv;
  bool shutting_down = false;
  bool shut_down = false;
  std::vector<RegisterAgentRequest> registrations;
  std::vector<std::string> authorities;           // of the registrations, in order
  std::vector<std::vector<MetricBatch>> streams;  // with keep_history
  std::size_t ended_streams = 0;
  std::int64_t finished_calls = 0;  // handlers that have returned

  ~Impl() override {
    if (db != nullptr) sqlite3_close(db);
  }

  void print(const std::string& line) const {
    if (options.output) options.output(line);
  }

  // Waits for `d` (forever when nullopt); false when the call was cancelled
  // or the server is shutting down first.
  bool wait(grpc::ServerContext* ctx, std::optional<std::chrono::nanoseconds> d) const {
    // A waiting handler wakes at least every kPollInterval, since a cancelled call does not notify
    // cv, whereas Shutdown does. The wait releases mu, so other handlers carry on. With nullopt
    // there is no deadline, and the only way out is the false return.
    const auto until = d ? std::optional(std::chrono::steady_clock::now() + *d) : std::nullopt;
    std::unique_lock lock(mu);
    for (;;) {
      if (shutting_down || ctx->IsCancelled()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (until && now >= *until) return true;
      auto next = now + kPollInterval;
      if (until && *until < next) next = *until;
      cv.wait_until(lock, next);
    }
  }

  Error openDatabase(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      // A failed open can still leave a handle in db. It supplies the message here and is closed
      // by the Impl destructor.
      return Error::New("opening database " + agent::base::Quote(path) + ": " + sqliteMessage(db));
    }
    sqlite3_busy_timeout(db, 5000);
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Error::New("creating received_samples table: " + sqliteMessage(db));
    }
    return {};
  }

  // Appends the batch's samples in one transaction.
  Error store(const MetricBatch& batch) {
    // Held for the whole transaction: all streams share one connection, and a BEGIN from a second
    // stream inside an open transaction would fail.
    std::lock_guard lock(db_mu);
    if (db == nullptr) return {};
    const std::int64_t received_at = std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Error::New(sqliteMessage(db));
    }
    sqlite3_stmt* stmt = nullptr;
    Error err;
    if (sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr) != SQLITE_OK) {
      err = Error::New(sqliteMessage(db));
    }
    for (int i = 0; err.ok() && i < batch.samples_size(); ++i) {
      const auto& s = batch.samples(i);
      // A statement that has been stepped must be reset before it accepts new bindings; on the
      // first round this has no effect.
      sqlite3_reset(stmt);
      bindText(stmt, 1, batch.agent().agent_id());
      sqlite3_bind_int64(stmt, 2, batch.batch_id());
      bindText(stmt, 3, s.device_ip());
      sqlite3_bind_int64(stmt, 4, s.collected_at().seconds());
      sqlite3_bind_int(stmt, 5, s.type());
      bindText(stmt, 6, s.metric_name());
      bindText(stmt, 7, s.oid());
      sqlite3_bind_double(stmt, 8, s.value());
      bindText(stmt, 9, s.unit());
      sqlite3_bind_int64(stmt, 10, received_at);
      if (sqlite3_step(stmt) != SQLITE_DONE) err = Error::New(sqliteMessage(db));
    }
    sqlite3_finalize(stmt);
    if (err.ok() && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      err = Error::New(sqliteMessage(db));
    }
    // Also runs after a failed COMMIT, which can leave the transaction open; the next batch's
    // BEGIN would then fail. Either all samples of a batch are kept or none.
    if (!err.ok()) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return err;
  }

  // Marks the end of a handler under `mu`. Shutdown takes `mu` once gRPC has
  // waited for every handler, so that all a handler did comes before the
  // server is destroyed also for a checker that cannot see gRPC's own
  // synchronisation.
  struct HandlerScope {
    Impl& impl;
    ~HandlerScope() {
      std::lock_guard lock(impl.mu);
      ++impl.finished_calls;
      impl.cv.notify_all();
    }
  };

  grpc::Status RegisterAgent(grpc::ServerContext* ctx, const RegisterAgentRequest* request,
                             RegisterAgentResponse* response) override {
    const HandlerScope scope{*this};
    if (options.keep_history) {
      // The request and its authority are added under one lock, so equal positions in the two
      // vectors belong to the same call. This comes before any stall or delay, so abandoned calls
      // are recorded too.
      std::lock_guard lock(mu);
      registrations.push_back(*request);
      const grpc::string_ref authority = ctx->ExperimentalGetAuthority();
      authorities.emplace_back(authority.data(), authority.size());
    }
    if (options.stall) {
      wait(ctx, std::nullopt);
      return {grpc::StatusCode::CANCELLED, "stalled call abandoned"};
    }
    if (options.ack_delay.count() > 0 && !wait(ctx, options.ack_delay)) {
      return {grpc::StatusCode::CANCELLED, "call abandoned"};
    }
    const auto& agent = request->agent();
    const std::string who = kv("tenant", agent.tenant_id()) + " " + kv("agent", agent.agent_id()) +
                            " " + kv("version", agent.agent_version()) + " " +
                            kv("host", agent.hostname()) + " " + kv("machine", agent.machine_id()) +
                            " " + kv("os", request->os()) + " " + kv("arch", request->arch());
    *response->mutable_server_time() = google::protobuf::util::TimeUtil::GetCurrentTime();
    // A refusal is a normal reply with accepted set to false, and the call itself still ends with
    // status OK.
    if (options.refuse_registration) {
      response->set_accepted(false);
      response->set_message(options.refusal_message);
      print("refused registration " + who + " " + kv("message", options.refusal_message));
    } else {
      response->set_accepted(true);
      print("registered " + who);
    }
    return grpc::Status::OK;
  }

  StreamAck answer(const MetricBatch& batch, std::int64_t index) {
    if (options.ack_hook) {
      if (auto ack = options.ack_hook(batch, index)) return *ack;
    }
    StreamAck ack;
    ack.set_batch_id(batch.batch_id());
    // The index counts from 0 within one stream. With reject_after at 2, batches 0 and 1 are
    // acknowledged and batch 2 and later ones refused; with 0 the first is refused already. A
    // reply from ack_hook takes precedence over this rule.
    if (options.reject_after && index >= *options.reject_after) {
      ack.set_success(false);
      ack.set_error_message(options.reject_message);
      return ack;
    }
    ack.set_success(true);
    return ack;
  }

  grpc::Status StreamMetrics(grpc::ServerContext* ctx,
                             grpc::ServerReaderWriter<StreamAck, MetricBatch>* stream) override {
    const HandlerScope scope{*this};
    std::vector<MetricBatch> seen;
    MetricBatch batch;
    for (std::int64_t index = 0; stream->Read(&batch); ++index) {
      if (options.keep_history) seen.push_back(batch);
      if (options.stall || (options.stall_after && index >= *options.stall_after)) {
        wait(ctx, std::nullopt);
        break;
      }
      if (options.end_stream_without_ack) {
        print("ended stream without ack " + kv("agent", batch.agent().agent_id()) +
              " batch_id=" + std::to_string(batch.batch_id()));
        break;
      }
      if (options.ack_delay.count() > 0 && !wait(ctx, options.ack_delay)) break;
      StreamAck ack = answer(batch, index);
      if (ack.success()) {
        // Storing comes before the reply, so a success reaches the agent only after the commit,
        // and a failed store turns it into a refusal. If the write of the reply then fails, the
        // samples stay stored.
        if (Error err = store(batch); !err.ok()) {
          ack.set_success(false);
          ack.set_error_message("storing batch: " + err.Message());
        }
      }
      const std::string what = kv("agent", batch.agent().agent_id()) +
                               " batch_id=" + std::to_string(batch.batch_id()) +
                               " samples=" + std::to_string(batch.samples_size());
      if (ack.success()) {
        print("batch " + what);
      } else {
        print("rejected batch " + what + " " + kv("message", ack.error_message()));
      }
      if (!stream->Write(ack)) break;
    }
    // Declared after scope and therefore released before it: the HandlerScope destructor locks mu
    // again and would deadlock otherwise. Its notify_all is also what wakes WaitForStreams after
    // the count has changed.
    std::lock_guard lock(mu);
    ++ended_streams;
    if (options.keep_history) streams.push_back(std::move(seen));
    return grpc::Status::OK;
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Shutdown(); }

agent::base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (!impl->options.db_path.empty()) {
    if (Error err = impl->openDatabase(impl->options.db_path); !err.ok()) return err;
  }

  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_root_certs = impl->options.ca_pem;
  // The pair takes the private key first and the certificate chain second.
  tls.pem_key_cert_pairs.push_back({impl->options.key_pem, impl->options.cert_pem});

  grpc::ServerBuilder builder;
  // gRPC writes the bound port through this pointer during BuildAndStart. Impl lives on the heap,
  // so this address and the registered service stay valid when the unique_ptr is moved into
  // Server.
  builder.AddListeningPort(impl->options.listen, grpc::SslServerCredentials(tls), &impl->port);
  builder.RegisterService(impl.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0) {
    return Error::New("cannot listen on " + impl->options.listen +
                      " (address in use, or unusable certificate or key)");
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::port() const { return impl_->port; }

std::string Server::address() const {
  const std::string& listen = impl_->options.listen;
  // Searching from the right keeps IPv6 hosts whole: "[::1]:0" with bound port 50123 gives
  // "[::1]:50123".
  const std::size_t colon = listen.rfind(':');
  const std::string host = colon == std::string::npos ? listen : listen.substr(0, colon);
  return host + ":" + std::to_string(impl_->port);
}

void Server::Shutdown(std::chrono::nanoseconds grace) {
  {
    std::lock_guard lock(impl_->mu);
    // A repeated call returns here without waiting for the first one to finish.
    if (impl_->shut_down) return;
    impl_->shut_down = true;
  }
  // Stalled handlers give up first, then gRPC cancels what is left after the
  // grace period and waits for every handler to return.
  if (grace.count() == 0) {
    std::lock_guard lock(impl_->mu);
    impl_->shutting_down = true;
  }
  impl_->cv.notify_all();
  // Called without mu, because every handler needs mu to finish and holding it here would block
  // them all. With a grace period, delayed answers can still complete until the deadline, as
  // shutting_down is not yet set.
  impl_->server->Shutdown(std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(grace));
  {
    std::lock_guard lock(impl_->mu);
    impl_->shutting_down = true;
  }
  impl_->cv.notify_all();
  impl_->server->Wait();
  const std::lock_guard lock(impl_->mu);  // see HandlerScope
}

std::vector<RegisterAgentRequest> Server::Registrations() const {
  std::lock_guard lock(impl_->mu);
  // Copies under the lock, so the caller's vector is not affected by handlers that are still
  // adding entries.
  return impl_->registrations;
}

std::vector<std::string> Server::Authorities() const {
  std::lock_guard lock(impl_->mu);
  return impl_->authorities;
}

std::vector<std::vector<MetricBatch>> Server::Streams() const {
  std::lock_guard lock(impl_->mu);
  return impl_->streams;
}

bool Server::WaitForStreams(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts streams ended since the start, not since this call, and returns false if fewer than n
  // have ended when the timeout expires.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ended_streams >= n; });
}

}  // namespace controlplane
