/*
 * Exercises drain passes, in which a client takes queued samples from an SQLite buffer, streams
 * them in batches to an in-process control plane and deletes the rows whose batch was
 * acknowledged. A test typically fills the buffer, scripts the control plane through its options,
 * connects, runs one pass and compares the returned count and error with the rows left and the
 * batches received. The fixture holds the buffer, server and client that these steps share, so a
 * client must exist before a pass can run. In a fresh buffer file row ids start at 1 and match the
 * sample numbers, which is why the tests can predict batch ids.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>

#include "agent/internal/buffer/sqlite.h"
#include "agent/internal/sync/client.h"
#include "agent/internal/testutil/in_process_control_plane.h"
#include "agent/internal/version/version.h"

namespace agent::sync {
namespace {

using base::ErrorKind;
using namespace std::chrono_literals;
using telemetry::v1::MetricBatch;
using telemetry::v1::StreamAck;

// An upper bound that keeps a stuck pass from hanging the test run. The deadline case sets a
// shorter limit of its own.
constexpr auto kPass = 20s;

buffer::Sample sampleNo(int i) {
  buffer::Sample s;
  s.DeviceIP = "10.0.0." + std::to_string(i % 7 + 1);
  s.CollectedAt = buffer::Instant(std::chrono::seconds(1700000000 + i));
  s.Type = i % 2 == 0 ? buffer::kMetricTypeICMP : buffer::kMetricTypeSNMP;
  s.MetricName = i % 2 == 0 ? "icmp_rtt_ms" : "if_in_octets";
  s.OID = i % 2 == 0 ? "" : "1.3.6.1.2.1.2.2.1.10.1";
  // Multiples of 1.5 this small are exact in a double, so the tests compare values for equality
  // without a tolerance.
  s.Value = i * 1.5;
  s.Unit = i % 2 == 0 ? "ms" : "octets";
  return s;
}

class DrainTest : public ::testing::Test {
 protected:
  // The failed-deletion test opens this same file name through a second connection, so the two
  // names must stay equal.
  void SetUp() override { openBuffer("buffer.db"); }

  // Replaces the buffer in use. The table-driven tests call it again with a new name for each
  // case, so that ids start at 1 again and no rows are left over from the case before.
  void openBuffer(const std::string& name) {
    auto opened = buffer::Buffer::Open(env_.dir().File(name));
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    buf_ = std::move(opened).value();
  }

  // Rows 1..n (or more, see sampleNo) in the buffer.
  void enqueue(int n) {
    // Counting from 1 keeps row id and sample number equal in a fresh file. A failed ASSERT here
    // leaves this helper but not the calling test.
    for (int i = 1; i <= n; ++i)
      ASSERT_TRUE(buf_->Enqueue(base::Context::Background(), sampleNo(i)).ok());
  }

  // A limit of -1 lifts the cap on the rows returned; one test counts on getting all 450. The
  // check is an EXPECT because ASSERT cannot be used in a function that returns a value.
  std::vector<buffer::QueuedSample> pending() {
    std::vector<buffer::QueuedSample> rows;
    EXPECT_TRUE(buf_->Pending(base::Context::Background(), -1, &rows).ok());
    return rows;
  }

  // Starts a control plane scripted by `options` and registers with it.
  void connect(const controlplane::Options& options) {
    // The server has to run before the dial, since its address, port included, goes into the
    // client's configuration.
    server_ = env_.StartServer(options);
    ASSERT_NE(server_, nullptr);
    auto dialed = Client::Dial(env_.Config(server_->address()), env_.ClientOptions());
    ASSERT_TRUE(dialed.has_value()) << dialed.error().Message();
    client_ = std::move(dialed).value();
    ASSERT_TRUE(client_->Register(base::Context::Background()).ok());
  }

  // The count covers samples that were both acknowledged and deleted from the buffer. It is
  // returned next to the error, so a pass that fails halfway still tells how much it shipped.
  std::pair<std::int64_t, base::Error> drain(std::chrono::nanoseconds limit = kPass) {
    const base::ScopedContext pass(
        base::Context::Background(),
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
    return client_->DrainOnce(pass, *buf_);
  }

  // Every batch the control plane has seen, once its streams have ended.
  std::vector<MetricBatch> batchesSeen(std::size_t streams = 1) {
    // Waiting comes first because the control plane may still be finishing a stream when the pass
    // returns, and a list read too early could be short.
    EXPECT_TRUE(server_->WaitForStreams(streams, 10s));
    std::vector<MetricBatch> all;
    for (const auto& stream : server_->Streams())
      all.insert(all.end(), stream.begin(), stream.end());
    return all;
  }

  // Members are destroyed in reverse order: the client goes before the server it talks to, and
  // env_, whose directory holds the database files, goes last.
  testutil::InProcessControlPlane env_;
  std::shared_ptr<buffer::Buffer> buf_;
  std::unique_ptr<controlplane::Server> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(DrainTest, ShipsTheBacklogInBatchesOf200) {
  enqueue(450);
  env_.SetMachineID("machine-1\n");
  connect(env_.ServerOptions());

  const auto [count, err] = drain();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(count, 450);
  EXPECT_TRUE(pending().empty());

  const auto batches = batchesSeen();
  ASSERT_EQ(batches.size(), 3u);
  // A batch id is the highest row id in the batch: 450 rows split into 1 to 200, 201 to 400 and
  // 401 to 450.
  const std::int64_t want_ids[] = {200, 400, 450};
  const int want_sizes[] = {200, 200, 50};
  // Runs on across the batches, so the loop also proves that no sample is lost, repeated or
  // reordered where one batch ends and the next begins.
  int next = 1;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(batches[b].batch_id(), want_ids[b]);
    ASSERT_EQ(batches[b].samples_size(), want_sizes[b]);
    EXPECT_EQ(batches[b].agent().tenant_id(), "tenant-1");
    EXPECT_EQ(batches[b].agent().agent_id(), "agent-1");
    EXPECT_EQ(batches[b].agent().agent_version(), version::Version);
    EXPECT_EQ(batches[b].agent().hostname(), "edge-host");
    EXPECT_EQ(batches[b].agent().machine_id(), "machine-1");
    for (const auto& got : batches[b].samples()) {
      const buffer::Sample want = sampleNo(next++);
      ASSERT_EQ(got.device_ip(), want.DeviceIP);
      // next was already advanced above, so next - 1 is the number of the sample being checked.
      ASSERT_EQ(got.collected_at().seconds(), 1700000000 + next - 1);
      ASSERT_EQ(got.collected_at().nanos(), 0);
      ASSERT_EQ(got.type(), want.Type);
      ASSERT_EQ(got.metric_name(), want.MetricName);
      ASSERT_EQ(got.oid(), want.OID);
      ASSERT_EQ(got.value(), want.Value);
      ASSERT_EQ(got.unit(), want.Unit);
    }
  }
}

TEST_F(DrainTest, SampleConversion) {
  buffer::Sample s = sampleNo(0);
  s.CollectedAt = buffer::Instant(std::chrono::seconds(1700000000));
  s.Type = 7;
  ASSERT_TRUE(buf_->Enqueue(base::Context::Background(), s).ok());
  s.Type = (std::int64_t{1} << 32) | 2;  // only the low 32 bits travel
  ASSERT_TRUE(buf_->Enqueue(base::Context::Background(), s).ok());
  // The narrowing to 32 bits keeps the sign, so -1 arrives as -1 and not as a large positive
  // number.
  s.Type = -1;
  s.Value = 0;
  ASSERT_TRUE(buf_->Enqueue(base::Context::Background(), s).ok());
  connect(env_.ServerOptions());

  const auto [count, err] = drain();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(count, 3);
  const auto batches = batchesSeen();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].samples_size(), 3);
  EXPECT_EQ(batches[0].samples(0).collected_at().seconds(), 1700000000);
  EXPECT_EQ(batches[0].samples(0).collected_at().nanos(), 0);
  EXPECT_EQ(batches[0].samples(0).type(), 7);
  EXPECT_EQ(batches[0].samples(0).oid(), "");
  EXPECT_EQ(batches[0].samples(1).type(), 2);
  EXPECT_EQ(batches[0].samples(2).type(), -1);
  EXPECT_EQ(batches[0].samples(2).value(), 0.0);
}

TEST_F(DrainTest, BatchIdIsTheHighestRowIdPresent) {
  enqueue(10);
  // Rows 2, 3, 6, 7, 8 and 9 remain. The batch id must therefore be 9, neither the count of 6 nor
  // the last id ever given out, and the first sample sent is number 2.
  ASSERT_TRUE(buf_->Delete(base::Context::Background(), {1, 4, 5, 10}).ok());
  connect(env_.ServerOptions());

  const auto [count, err] = drain();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(count, 6);
  const auto batches = batchesSeen();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].batch_id(), 9);
  ASSERT_EQ(batches[0].samples_size(), 6);
  EXPECT_EQ(batches[0].samples(0).collected_at().seconds(), 1700000002);
}

TEST_F(DrainTest, AnEmptyBufferGivesAnEmptyStream) {
  connect(env_.ServerOptions());

  const auto [count, err] = drain();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(count, 0);
  // Even with nothing to send the pass opens a stream and ends it properly, so the control plane
  // counts one stream with no batches in it.
  ASSERT_TRUE(server_->WaitForStreams(1, 10s));
  const auto streams = server_->Streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0].empty());
}

// How the control plane answers, and what the pass then reports and keeps.
TEST_F(DrainTest, AnswersOfTheControlPlane) {
  // Answers the batch with the zero-based index `at` with `ack`. Returning nullopt for the others
  // leaves them to the control plane's ordinary answer.
  const auto ackAt = [](std::int64_t at, StreamAck ack) {
    return [at, ack](const MetricBatch&, std::int64_t index) -> std::optional<StreamAck> {
      if (index == at) return ack;
      return std::nullopt;
    };
  };
  // Left at its defaults it has success false, batch id 0 and no text, which is why the expected
  // error ends right after "batch 0: ".
  StreamAck bare_refusal;
  StreamAck named_refusal;
  named_refusal.set_batch_id(77);
  named_refusal.set_error_message("quota exceeded");
  StreamAck odd_success;
  // No batch sent here has this id. The pass goes by the success flag and still deletes the rows
  // it sent.
  odd_success.set_batch_id(12345);
  odd_success.set_success(true);

  const struct {
    const char* name;
    std::function<void(controlplane::Options&)> script;
    std::int64_t want_count;
    std::string want_error;
    std::int64_t want_first_kept;  // 0: buffer empty
  } kCases[] = {
      {"second batch refused with an empty acknowledgement",
       [&](auto& o) { o.ack_hook = ackAt(1, bare_refusal); }, 200,
       "control plane rejected batch 0: ", 201},
      {"refusal quotes the batch id of the acknowledgement",
       [&](auto& o) { o.ack_hook = ackAt(0, named_refusal); }, 0,
       "control plane rejected batch 77: quota exceeded", 1},
      {"refusals after two batches",
       [](auto& o) {
         // Batches 200 and 400 are accepted and the third, with id 450, is refused, so rows 401 to
         // 450 stay.
         o.reject_after = 2;
         o.reject_message = "full";
       },
       400, "control plane rejected batch 450: full", 401},
      {"success for another batch id still counts",
       [&](auto& o) { o.ack_hook = ackAt(0, odd_success); }, 450, "", 0},
      {"stream ended without acknowledgement", [](auto& o) { o.end_stream_without_ack = true; }, 0,
       "receiving ack: stream ended by the control plane", 1},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case on a buffer file and control plane of its own.
    openBuffer("buffer-" + std::to_string(++n) + ".db");
    enqueue(450);
    auto options = env_.ServerOptions();
    c.script(options);
    connect(options);

    const auto [count, err] = drain();
    EXPECT_EQ(err.Message(), c.want_error);
    // Neither a refusal nor a stream ended without an answer is a gRPC status error, so no code
    // may be attached.
    EXPECT_FALSE(err.GrpcCode().has_value());
    EXPECT_EQ(count, c.want_count);
    const auto rows = pending();
    if (c.want_first_kept == 0) {
      EXPECT_TRUE(rows.empty());
    } else {
      ASSERT_FALSE(rows.empty());
      // First and last id together show that the kept rows are the tail of the queue, from the
      // first batch that was not accepted up to 450.
      EXPECT_EQ(rows.front().ID, c.want_first_kept);
      EXPECT_EQ(rows.back().ID, 450);
    }
    client_->Close();
    server_.reset();
  }
}

TEST_F(DrainTest, AFailedDeletionAfterAnAcknowledgementKeepsTheBatch) {
  enqueue(450);
  {
    // A connection of the test's own makes deletions of the second batch fail.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(env_.dir().File("buffer.db").c_str(), &db), SQLITE_OK);
    // A trigger is stored in the database file, so it also acts on deletions made through the
    // buffer's own connection. Rows 1 to 200 can still go, and the first row to fail is 201.
    const int rc = sqlite3_exec(db,
                                "CREATE TRIGGER keep_second_batch BEFORE DELETE ON pending_metrics "
                                "WHEN OLD.id > 200 BEGIN SELECT RAISE(ABORT, 'row is pinned'); END",
                                nullptr, nullptr, nullptr);
    // Closed before rc is checked, because a failing ASSERT returns at once and would leave the
    // connection open.
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK);
  }
  connect(env_.ServerOptions());

  const auto [count, err] = drain();
  EXPECT_EQ(count, 200);
  EXPECT_TRUE(err.Message().starts_with("clearing acked samples: deleting sample id 201: "))
      << err.Message();
  EXPECT_NE(err.Message().find("row is pinned"), std::string::npos) << err.Message();
  EXPECT_TRUE(err.SqliteCode().has_value());
  const auto rows = pending();
  // The 250 rows are the 200 of the second batch, acknowledged but not deleted, and the 50 that
  // were never sent because the pass stopped at the error.
  ASSERT_EQ(rows.size(), 250u);
  EXPECT_EQ(rows.front().ID, 201);
  EXPECT_EQ(batchesSeen().size(), 2u);  // the second was acknowledged
}

TEST_F(DrainTest, EveryBatchReadsTheMachineIdentityAnew) {
  enqueue(450);
  env_.SetMachineID("before\n");
  auto options = env_.ServerOptions();
  // Replaced while the control plane handles the first batch, before its
  // acknowledgement reaches the agent.
  options.ack_hook = [this](const MetricBatch&, std::int64_t index) -> std::optional<StreamAck> {
    // The first batch was already built with the old identity. The second is sent after this
    // batch's acknowledgement, so it must pick up the new one.
    if (index == 0) env_.SetMachineID("after\n");
    return std::nullopt;
  };
  connect(options);

  const auto [count, err] = drain();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(count, 450);
  const auto batches = batchesSeen();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].agent().machine_id(), "before");
  EXPECT_EQ(batches[1].agent().machine_id(), "after");
  EXPECT_EQ(batches[2].agent().machine_id(), "after");
}

// However the pass's context ends, the pass ends with it and keeps what was
// acknowledged before: cancelled before the pass (nothing is sent),
// cancelled while the agent waits for the second acknowledgement (the
// control plane cancels the pass before it answers), or at the deadline
// while the third acknowledgement never comes.
TEST_F(DrainTest, APassEndsWithItsContextKeepingWhatWasAcknowledged) {
  enum class End { kCancelledBefore, kCancelledDuring, kDeadline };
  const struct {
    const char* name;
    End end;
    std::int64_t shipped;
    std::string message;
    ErrorKind kind;
    int grpc_code;
    std::size_t kept;
  } kCases[] = {
      {"cancelled before", End::kCancelledBefore, 0,
       "opening StreamMetrics stream: rpc error: code = Canceled desc = CANCELLED",
       ErrorKind::kCanceled, 1, 450},
      {"cancelled during", End::kCancelledDuring, 200,
       "receiving ack: rpc error: code = Canceled desc = CANCELLED", ErrorKind::kCanceled, 1, 250},
      {"deadline", End::kDeadline, 400,
       "receiving ack: rpc error: code = DeadlineExceeded desc = Deadline Exceeded",
       ErrorKind::kDeadlineExceeded, 4, 50},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    openBuffer("buffer-" + std::to_string(++n) + ".db");
    enqueue(450);
    // Cancelling the parent also ends the pass context derived from it below, so one setup serves
    // all three ways of ending.
    auto [parent, cancel] = base::WithCancel(base::Context::Background());
    auto options = env_.ServerOptions();
    if (c.end == End::kCancelledDuring) {
      // The hook holds its own copy of cancel, since server_ lives on after this turn of the loop
      // and its local variables have ended.
      options.ack_hook = [cancel = cancel](const MetricBatch&,
                                           std::int64_t index) -> std::optional<StreamAck> {
        if (index == 1) cancel();
        return std::nullopt;
      };
    }
    // Two batches are acknowledged and the third is left without an answer, so 400 samples ship
    // and 50 stay until the deadline strikes.
    if (c.end == End::kDeadline) options.stall_after = 2;
    connect(options);
    // Registration runs on the background context and is already done, so the cancellation meets
    // nothing but the pass.
    if (c.end == End::kCancelledBefore) cancel();
    // Three seconds must suffice for the two answered batches; the rest is spent waiting for the
    // missing acknowledgement.
    const base::ScopedContext pass(parent, c.end == End::kDeadline ? 3s : kPass);

    const auto [count, err] = client_->DrainOnce(pass, *buf_);
    EXPECT_EQ(count, c.shipped);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_TRUE(err.Is(c.kind));
    EXPECT_EQ(err.GrpcCode(), c.grpc_code);
    EXPECT_EQ(pending().size(), c.kept);
  }
}

TEST_F(DrainTest, AControlPlaneThatCannotBeReached) {
  const testutil::RefusingTcpPort port;
  auto dialed = Client::Dial(env_.Config(port.address()), env_.ClientOptions());
  // Dialling succeeds although the port refuses connections, so the failure first shows in the
  // pass. Registration is left out because it would fail before the pass could be tried.
  ASSERT_TRUE(dialed.has_value()) << dialed.error().Message();
  client_ = std::move(dialed).value();

  // Nothing to send: the failed half-close is reported unchanged.
  auto [count, err] = drain();
  EXPECT_EQ(count, 0);
  EXPECT_EQ(err.GrpcCode(), 14) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("rpc error: code = Unavailable desc = ")) << err.Message();

  enqueue(3);
  // With rows queued the same outage surfaces while sending, hence the "sending batch: " prefix
  // that the empty pass lacks.
  std::tie(count, err) = drain();
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(err.Message().starts_with("sending batch: rpc error: code = Unavailable desc = "))
      << err.Message();
  EXPECT_EQ(pending().size(), 3u);
}

TEST_F(DrainTest, TextThatIsNotUTF8IsNotSent) {
  connect(env_.ServerOptions());
  // The bad byte within the first eight, after eight clean ones, and a broken
  // two-byte sequence in the middle of a longer text.
  for (const char* ip : {"10.0.0.\xFF", "10.0.0.10\xFF", "abcdefgh\xC3(ijklmnop"}) {
    SCOPED_TRACE(ip);
    buffer::Sample s = sampleNo(1);
    // In the third text 0xC3 announces a two-byte character, but the parenthesis after it is no
    // continuation byte.
    s.DeviceIP = ip;
    ASSERT_TRUE(buf_->Enqueue(base::Context::Background(), s).ok());

    const auto [count, err] = drain();
    EXPECT_EQ(count, 0);
    EXPECT_EQ(err.Message(),
              "sending batch: rpc error: code = Internal desc = error while marshaling: string "
              "field contains invalid UTF-8");
    const auto rows = pending();
    ASSERT_EQ(rows.size(), 1u);
    // The unsendable row stays queued after the failed pass. Left there it would break the next
    // pass too, and the check for exactly one row.
    ASSERT_TRUE(buf_->Delete(base::Context::Background(), {rows[0].ID}).ok());
  }

  buffer::Sample s = sampleNo(1);
  // The counterpart: valid characters of two, three and four bytes pass the check and are sent, on
  // the same client that reported the failures above.
  s.MetricName = "temp\xC3\xA9rature \xE2\x82\xAC \xF0\x9F\x93\x88 moyenne";
  ASSERT_TRUE(buf_->Enqueue(base::Context::Background(), s).ok());
  const auto [count, err] = drain();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace agent::sync
