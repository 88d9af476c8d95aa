// The sync loop over shortened ticks against a control plane on loopback
// with mutual TLS.
#include "agent/cmd/agent/sync_loop.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

#include "agent/internal/base/quote.h"
#include "agent/internal/testutil/in_process_control_plane.h"
#include "agent/internal/testutil/log_capture.h"
#include "agent/internal/testutil/netns.h"
#include "agent/internal/testutil/tinyproxy.h"
#include "agent/internal/testutil/wait.h"

namespace agent::cmd {
namespace {

using namespace std::chrono_literals;

using testutil::WaitFor;

buffer::Sample sample(int i) {
  return buffer::Sample{"10.0.0.1",
                        buffer::Instant(std::chrono::seconds(1700000000 + i)),
                        buffer::kMetricTypeICMP,
                        "icmp_rtt_ms",
                        "",
                        1.5,
                        "ms"};
}

class SyncLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.ok());
    auto opened = buffer::Buffer::Open(env_.dir().File("buffer.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    buf_ = *opened;
  }

  void TearDown() override {
    stop();
    if (buf_) (void)buf_->Close();
  }

  void enqueue(int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(buf_->Enqueue(base::Context::Background(), sample(i)).ok());
  }

  // The loop with the test's machine identity files and `period`.
  SyncLoopOptions options(std::chrono::nanoseconds period) const {
    return {.period = period, .dial = env_.ClientOptions(), .clock = {}};
  }

  void start(config::Config cfg, SyncLoopOptions options) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    returned_ = false;
    thread_ = std::thread([this, cfg, options = std::move(options), ctx = ctx] {
      runSyncLoop(ctx, cfg, *buf_, options, health_.get());
      returned_ = true;
    });
  }
  void start(config::Config cfg, std::chrono::nanoseconds period) {
    start(std::move(cfg), options(period));
  }

  void stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  // Stops the loop; true when it returned within 10 s (joined either way).
  bool stopPromptly() {
    cancel_();
    const bool returned = WaitFor([&] { return returned_.load(); }, 10s);
    if (thread_.joinable()) thread_.join();
    return returned;
  }

  std::vector<std::string> lines() const { return log_.Lines(); }
  std::size_t count(const std::string& prefix) const { return log_.CountLines(prefix); }

  // After stop(): the log is `want`, and at most one line more, the failure
  // of a pass that the stop cancelled. Ticks go on after the state a test
  // waits for, and a stop that lands in a pass ends it with a failure, in
  // whichever step it was, with nothing sent.
  void expectLogEndedByStop(const std::vector<std::string>& want) const {
    std::vector<std::string> got = lines();
    if (got.size() == want.size() + 1) {
      const std::string& last = got.back();
      EXPECT_EQ(last.rfind("WARN sync failed, will retry error=\"", 0), 0u) << last;
      EXPECT_TRUE(last.find("context canceled") != std::string::npos ||
                  last.find("code = Canceled") != std::string::npos)
          << last;
      EXPECT_TRUE(last.ends_with(" samples_sent_before_failure=0")) << last;
      got.pop_back();
    }
    EXPECT_EQ(got, want);
  }

  testutil::InProcessControlPlane env_;
  testutil::LogCapture log_{env_.dir().File("agent.log")};
  std::shared_ptr<buffer::Buffer> buf_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
  std::shared_ptr<health::Health> health_;  // told of the loop's passes when set
};

TEST_F(SyncLoopTest, RegistersShipsAndReconnectsAfterAFailure) {
  // One batch is rejected: the first that arrives once `reject` is set, and
  // only once the three samples below are all buffered, so that the pass
  // after it ships all three whichever tick the first of them met.
  std::atomic<bool> reject{false};
  testutil::Notification enqueued;
  std::atomic<std::int64_t> rejected_id{0};
  auto options = env_.ServerOptions();
  options.ack_hook = [&](const telemetry::v1::MetricBatch& batch,
                         std::int64_t) -> std::optional<telemetry::v1::StreamAck> {
    if (!reject.load()) return std::nullopt;
    (void)enqueued.WaitFor(10s);
    if (!reject.exchange(false)) return std::nullopt;
    rejected_id = batch.batch_id();
    telemetry::v1::StreamAck ack;
    ack.set_batch_id(batch.batch_id());
    ack.set_error_message("full");
    return ack;
  };
  auto server = env_.StartServer(options);
  enqueue(250);
  start(env_.Config(server->address()), 200ms);

  ASSERT_TRUE(WaitFor([&] { return count("INFO synced buffered samples") == 1; }, 10s));
  // Empty ticks log nothing, but the control plane sees an empty stream each time.
  const std::size_t streams = server->Streams().size();
  ASSERT_TRUE(server->WaitForStreams(streams + 2, 5000ms));
  reject = true;
  enqueue(3);
  enqueued.Notify();
  ASSERT_TRUE(WaitFor([&] { return count("INFO synced buffered samples count=3") == 1; }, 10s));
  stop();

  // The rejected batch ends with the first, second or third new sample.
  EXPECT_GE(rejected_id.load(), 251);
  EXPECT_LE(rejected_id.load(), 253);
  expectLogEndedByStop({
      "INFO registered with control plane",
      "INFO synced buffered samples count=250",
      "WARN sync failed, will retry error=\"control plane rejected batch " +
          std::to_string(rejected_id.load()) + ": full\" samples_sent_before_failure=0",
      "INFO registered with control plane",
      "INFO synced buffered samples count=3",
  });
  EXPECT_EQ(server->Registrations().size(), 2u);
}

// Each pass is reported: a pass that shipped sets the time of the last
// success and shows in the shipped rows, a registration that fails counts
// as a failed pass, and the loop stays alive throughout.
TEST_F(SyncLoopTest, PassesAreReportedToTheAgentsHealth) {
  const auto has = [this](const std::string& line) {
    return health_->Exposition().find("\n" + line + "\n") != std::string::npos;
  };
  auto server = env_.StartServer(env_.ServerOptions());
  const std::string address = server->address();
  health_ = std::make_shared<health::Health>(config::Config{}, buf_);
  enqueue(250);
  EXPECT_TRUE(has("vandrel_last_successful_sync_timestamp_seconds 0"));
  start(env_.Config(address), 100ms);
  ASSERT_TRUE(WaitFor([&] { return count("INFO synced buffered samples") == 1; }, 10s));
  ASSERT_TRUE(WaitFor([&] { return has("vandrel_samples_shipped_total 250"); }, 10s));
  EXPECT_TRUE(has("vandrel_buffer_rows 0"));
  EXPECT_TRUE(has("vandrel_sync_failures_total 0"));
  EXPECT_FALSE(has("vandrel_last_successful_sync_timestamp_seconds 0"));
  EXPECT_TRUE(health_->Alive());
  server.reset();
  ASSERT_TRUE(
      WaitFor([&] { return count("WARN registering with control plane failed") >= 2; }, 20s));
  EXPECT_FALSE(has("vandrel_sync_failures_total 0"));
  EXPECT_TRUE(health_->Alive());
  stop();
}

TEST_F(SyncLoopTest, EveryTickRetriesAFailedDialOrRegistration) {
  // Nothing listens on this port: the dial succeeds without traffic and the
  // registration fails.
  auto server = env_.StartServer(env_.ServerOptions());
  const std::string address = server->address();
  server.reset();
  start(env_.Config(address), 100ms);
  ASSERT_TRUE(
      WaitFor([&] { return count("WARN registering with control plane failed") >= 2; }, 20s));
  stop();
  const auto logged = lines();
  for (std::size_t i = 0; i < logged.size(); ++i) {
    // The stop may catch the last registration on its way.
    const std::string code =
        i + 1 == logged.size() && logged[i].find("code = Canceled") != std::string::npos
            ? "Canceled"
            : "Unavailable";
    EXPECT_EQ(logged[i].rfind("WARN registering with control plane failed, will retry "
                              "error=\"registering agent: rpc error: code = " +
                                  code + " desc = ",
                              0),
              0u)
        << logged[i];
  }

  // An unreadable CA file: every tick fails to dial instead.
  config::Config cfg = env_.Config(address);
  cfg.ControlPlane.TLS.CACert = env_.dir().File("missing-ca.pem");
  start(cfg, 100ms);
  ASSERT_TRUE(WaitFor([&] { return count("WARN dialing control plane failed") >= 2; }, 10s));
  stop();
  const std::string& ca = cfg.ControlPlane.TLS.CACert;
  EXPECT_EQ(lines().back(),
            "WARN dialing control plane failed, will retry error=" +
                base::Quote("loading tls credentials: reading CA cert " + base::Quote(ca) +
                            ": open " + ca + ": no such file or directory"));
}

TEST_F(SyncLoopTest, AStopWhileWaitingEndsTheLoopWithoutLogging) {
  auto server = env_.StartServer(env_.ServerOptions());
  // The steady clock's wait, announced as it begins.
  testutil::Notification waiting;
  SyncLoopOptions loop = options(1h);
  loop.clock.wait_until = [&waiting](const base::Context& ctx,
                                     base::TickerClock::Clock::time_point until) {
    waiting.Notify();
    return ctx.WaitUntil(until);
  };
  start(env_.Config(server->address()), std::move(loop));
  ASSERT_TRUE(waiting.WaitFor(10s));
  EXPECT_TRUE(stopPromptly()) << "the hour-long wait ends with the stop";
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(server->Registrations().empty());
}

TEST_F(SyncLoopTest, AStopDuringADrainPassIsLoggedAsAFailure) {
  // Registrations are answered; the first batch is held unanswered until the
  // agent's stop (30 s at most). The stop comes as soon as the control plane
  // has the batch: the pass is then finishing its send or waiting for the
  // acknowledgement.
  testutil::Notification received;
  testutil::Notification stopped;
  auto options = env_.ServerOptions();
  options.ack_hook = [&](const telemetry::v1::MetricBatch&,
                         std::int64_t) -> std::optional<telemetry::v1::StreamAck> {
    received.Notify();
    (void)stopped.WaitFor(30s);
    return std::nullopt;
  };
  auto server = env_.StartServer(options);
  enqueue(5);
  start(env_.Config(server->address()), 100ms);
  const bool waiting = received.WaitFor(10s);
  // Within the pass's own 20 s limit, so the stop is what ends it.
  const bool prompt = stopPromptly();
  stopped.Notify();
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(prompt);
  const auto all = lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[1].starts_with("WARN sync failed, will retry error=\"receiving ack: ") ||
              all[1].starts_with("WARN sync failed, will retry error=\"sending batch: "))
      << all[1];
  EXPECT_TRUE(all[1].find("context canceled") != std::string::npos ||
              all[1].find("code = Canceled") != std::string::npos)
      << all[1];
  EXPECT_NE(all[1].find("samples_sent_before_failure=0"), std::string::npos);
}

// A control plane that only an HTTPS proxy reaches, and the proxy refuses
// the tunnel: every tick logs the failed registration with the proxy's
// answer.
TEST_F(SyncLoopTest, AProxyThatRefusesTheTunnelFailsEveryRegistration) {
  std::string why;
  if (!testutil::NetnsAvailable(&why)) GTEST_SKIP() << why;
  if (::access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
  testutil::ProxiedNetwork net({.client = nullptr, .destination_names = {}});
  ASSERT_TRUE(net.ok()) << net.error();
  const auto proxy = net.StartProxy({});
  ASSERT_TRUE(proxy->ok()) << proxy->log();
  const std::string url = proxy->url();
  SyncLoopOptions loop = options(100ms);
  loop.dial.env = [&url](const char* name) {
    return std::string_view(name) == "HTTPS_PROXY" ? url.c_str() : nullptr;
  };
  start(env_.Config(net.destination_address() + ":443"), std::move(loop));
  const bool logged = WaitFor([&] { return count("WARN registering") >= 2; }, 20s);
  stop();
  ASSERT_TRUE(logged);
  const std::string want =
      "WARN registering with control plane failed, will retry error=\"registering agent: rpc "
      "error: code = Unavailable desc = failed to connect to all addresses; last error: UNKNOWN: "
      "ipv4:" +
      proxy->address() + ": HTTP proxy returned response code 403\"";
  const auto got = lines();
  // The stop may catch the last registration on its way.
  for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], want);
}

}  // namespace
}  // namespace agent::cmd
