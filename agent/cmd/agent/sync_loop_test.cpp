// The sync loop over shortened ticks against a control plane on loopback
// with mutual TLS.
#include "agent/cmd/agent/sync_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "agent/internal/base/log.h"
#include "agent/internal/base/quote.h"
#include "agent/internal/testutil/in_process_control_plane.h"
#include "agent/internal/testutil/netns.h"
#include "agent/internal/testutil/tinyproxy.h"
#include "agent/internal/testutil/wait.h"

namespace agent::cmd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testutil::WaitFor;

buffer::Sample sample(int i) {
  return buffer::Sample{"10.0.0.1", buffer::Instant(std::chrono::seconds(1700000000 + i)),
                        buffer::kMetricTypeICMP, "icmp_rtt_ms", "", 1.5, "ms"};
}

class SyncLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = buffer::Buffer::Open(env_.dir().File("buffer.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    buf_ = *opened;
    log_fd_ = ::open(env_.dir().File("agent.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    old_log_fd_ = base::SetLogFdForTest(log_fd_);
  }

  void TearDown() override {
    stop();
    base::SetLogFdForTest(old_log_fd_);
    ::close(log_fd_);
    (void)buf_->Close();
  }

  void enqueue(int n) {
    for (int i = 0; i < n; ++i) ASSERT_FALSE(buf_->Enqueue(base::Context::Background(), sample(i)));
  }

  void start(config::Config cfg, std::chrono::nanoseconds period) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, cfg, period, ctx = ctx] {
      runSyncLoop(ctx, cfg, *buf_, SyncLoopOptions{period});
      returned_ = true;
    });
  }

  void stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  // The log without time stamps, one entry per line.
  std::vector<std::string> lines() const {
    std::ifstream in(env_.dir().File("agent.log"));
    std::vector<std::string> out;
    static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    for (std::string line; std::getline(in, line);) out.push_back(std::regex_replace(line, kStamp, ""));
    return out;
  }

  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& l : lines()) if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }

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
  std::shared_ptr<buffer::Buffer> buf_;
  int log_fd_ = -1;
  int old_log_fd_ = 2;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
};

TEST_F(SyncLoopTest, RegistersShipsAndReconnectsAfterAFailure) {
  // One batch is rejected: the first that arrives once `reject` is set, and
  // only once the three samples below are all buffered, so that the pass
  // after it ships all three whichever tick the first of them met.
  std::atomic<bool> reject{false};
  std::atomic<bool> enqueued{false};
  std::atomic<std::int64_t> rejected_id{0};
  auto options = env_.ServerOptions();
  options.ack_hook = [&](const telemetry::v1::MetricBatch& batch,
                         std::int64_t) -> std::optional<telemetry::v1::StreamAck> {
    if (!reject.load()) return std::nullopt;
    for (int i = 0; i < 1000 && !enqueued.load(); ++i) std::this_thread::sleep_for(10ms);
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
  enqueued = true;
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

TEST_F(SyncLoopTest, EveryTickRetriesAFailedDialOrRegistration) {
  // Nothing listens on this port: the dial succeeds without traffic and the
  // registration fails.
  auto server = env_.StartServer(env_.ServerOptions());
  const std::string address = server->address();
  server.reset();
  start(env_.Config(address), 100ms);
  ASSERT_TRUE(WaitFor([&] { return count("WARN registering with control plane failed") >= 2; }, 20s));
  stop();
  const auto logged = lines();
  for (std::size_t i = 0; i < logged.size(); ++i) {
    // The stop may catch the last registration on its way.
    const std::string code = i + 1 == logged.size() &&
                                     logged[i].find("code = Canceled") != std::string::npos
                                 ? "Canceled"
                                 : "Unavailable";
    EXPECT_EQ(logged[i].rfind("WARN registering with control plane failed, will retry "
                              "error=\"registering agent: rpc error: code = " + code + " desc = ",
                              0),
              0u)
        << logged[i];
  }

  // An unreadable CA file: every tick fails to dial instead.
  config::Config cfg = env_.Config(address);
  cfg.ControlPlane.TLS.CACert = env_.dir().File("missing-ca.pem");
  returned_ = false;
  start(cfg, 100ms);
  ASSERT_TRUE(WaitFor([&] { return count("WARN dialing control plane failed") >= 2; }, 10s));
  stop();
  const std::string& ca = cfg.ControlPlane.TLS.CACert;
  EXPECT_EQ(lines().back(), "WARN dialing control plane failed, will retry error=" +
                                base::Quote("loading tls credentials: reading CA cert " +
                                            base::Quote(ca) + ": open " + ca +
                                            ": no such file or directory"));
}

TEST_F(SyncLoopTest, AStopWhileWaitingEndsAtOnceWithoutLogging) {
  auto server = env_.StartServer(env_.ServerOptions());
  start(env_.Config(server->address()), 1h);
  std::this_thread::sleep_for(50ms);
  const auto before = Clock::now();
  stop();
  EXPECT_LT(Clock::now() - before, 2s);
  EXPECT_TRUE(returned_.load());
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(server->Registrations().empty());
}

TEST_F(SyncLoopTest, AStopDuringADrainPassIsLoggedAsAFailure) {
  // Registrations are answered; the first batch is held unanswered until the
  // agent's stop (30 s at most), so the pass waits for its acknowledgement.
  std::atomic<bool> received{false};
  std::atomic<bool> stopped{false};
  auto options = env_.ServerOptions();
  options.ack_hook = [&](const telemetry::v1::MetricBatch&,
                         std::int64_t) -> std::optional<telemetry::v1::StreamAck> {
    received = true;
    for (int i = 0; i < 3000 && !stopped.load(); ++i) std::this_thread::sleep_for(10ms);
    return std::nullopt;
  };
  auto server = env_.StartServer(options);
  enqueue(5);
  start(env_.Config(server->address()), 100ms);
  const bool waiting = WaitFor([&] { return received.load(); }, 10s);
  const auto before = Clock::now();
  stop();
  const auto took = Clock::now() - before;
  stopped = true;
  ASSERT_TRUE(waiting);
  EXPECT_LT(took, 5s);
  const auto all = lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].rfind("WARN sync failed, will retry error=\"receiving ack: ", 0), 0u) << all[1];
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
  ::setenv("HTTPS_PROXY", proxy->url().c_str(), 1);
  start(env_.Config(net.destination_address() + ":443"), 100ms);
  const bool logged = WaitFor([&] { return count("WARN registering") >= 2; }, 20s);
  stop();
  ::unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(logged);
  const std::string want =
      "WARN registering with control plane failed, will retry error=\"registering agent: rpc "
      "error: code = Unavailable desc = failed to connect to all addresses; last error: UNKNOWN: "
      "ipv4:" + proxy->address() + ": HTTP proxy returned response code 403\"";
  const auto got = lines();
  // The stop may catch the last registration on its way.
  for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], want);
}

}  // namespace
}  // namespace agent::cmd
