#include "agent/cmd/agent/service_notify.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/internal/alert/notifier.h"
#include "agent/internal/buffer/sqlite.h"
#include "agent/internal/health/health.h"
#include "agent/internal/scheduler/scheduler.h"

#include "agent/internal/testutil/datagram_socket.h"
#include "agent/internal/testutil/temp_dir.h"

namespace agent::cmd {
namespace {

using namespace std::chrono_literals;
using testutil::DatagramSocket;

// An environment of the given variables only.
base::Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    const auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

// Each state arrives as exactly one datagram of exactly its bytes, at a
// socket bound to a path and at one bound to an abstract name, whose length
// must match to the byte.
TEST(ServiceNotifyTest, OneDatagramToAPathOrAnAbstractName) {
  testutil::TempDir dir;
  for (const std::string& name :
       {dir.File("notify"), "@vandrel-notify-test-" + std::to_string(getpid())}) {
    SCOPED_TRACE(name);
    DatagramSocket manager(name);
    ASSERT_TRUE(manager.ok());
    for (const char* state : {"READY=1", "STOPPING=1"}) {
      const base::Error err = SendServiceNotification(name, state);
      ASSERT_TRUE(err.ok()) << err.Message();
      EXPECT_EQ(manager.Receive(10s), state);
    }
    EXPECT_TRUE(manager.Queued().empty());
  }
}

TEST(ServiceNotifyTest, UnusableSocketNamesAreErrors) {
  testutil::TempDir dir;
  const std::string missing = dir.File("missing");
  const std::string too_long = "/" + std::string(200, 'x');
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
      {"", "notify socket \"\": not an absolute path or abstract name"},
      {"run/notify", "notify socket \"run/notify\": not an absolute path or abstract name"},
      {"@", "notify socket \"@\": not an absolute path or abstract name"},
      {"vsock:2:1234", "notify socket \"vsock:2:1234\": not an absolute path or abstract name"},
      {too_long, "notify socket \"" + too_long + "\": name too long"},
      {missing, "notify socket \"" + missing + "\": no such file or directory"},
      {"@vandrel-nobody-listens-" + std::to_string(getpid()),
       "notify socket \"@vandrel-nobody-listens-" + std::to_string(getpid()) +
           "\": connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error err = SendServiceNotification(c.name, "READY=1");
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Message(), c.message);
  }
}

// Without $NOTIFY_SOCKET (no service manager waits for a report) nothing is
// sent and nothing fails; with it, the report goes there.
TEST(ServiceNotifyTest, NotifyServiceManagerFollowsTheEnvironment) {
  testutil::TempDir dir;
  DatagramSocket manager(dir.File("notify"));
  ASSERT_TRUE(manager.ok());

  for (const base::Getenv& env : {EnvOf({}), EnvOf({{"NOTIFY_SOCKET", ""}})}) {
    EXPECT_FALSE(ServiceManagerListens(env));
    EXPECT_TRUE(NotifyServiceManager("READY=1", env).ok());
  }
  EXPECT_TRUE(manager.Queued().empty());

  const base::Getenv env = EnvOf({{"NOTIFY_SOCKET", manager.name()}});
  EXPECT_TRUE(ServiceManagerListens(env));
  const base::Error err = NotifyServiceManager("READY=1", env);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(manager.Receive(10s), "READY=1");
}

}  // namespace
}  // namespace agent::cmd

namespace agent::cmd {
namespace {

using namespace std::chrono_literals;

// The watchdog is asked for by $WATCHDOG_USEC, and only of the process that
// $WATCHDOG_PID names when it is set.
TEST(WatchdogTest, TimeoutFollowsTheEnvironment) {
  const std::string me = std::to_string(getpid());
  const struct {
    const char* usec;  // nullptr: unset
    std::string pid;   // empty: unset
    std::optional<std::chrono::microseconds> want;
  } cases[] = {
      {nullptr, "", std::nullopt},
      {"30000000", "", 30s},
      {"30000000", me, 30s},
      {"30000000", std::to_string(getpid() + 1), std::nullopt},
      {"30000000", me + "x", std::nullopt},
      {"0", "", std::nullopt},
      {"", "", std::nullopt},
      {"-5", "", std::nullopt},
      {"30s", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + c.pid);
    std::map<std::string, std::string> vars;
    if (c.usec) vars["WATCHDOG_USEC"] = c.usec;
    if (!c.pid.empty()) vars["WATCHDOG_PID"] = c.pid;
    EXPECT_EQ(WatchdogTimeout(EnvOf(std::move(vars))), c.want);
  }
  EXPECT_LE(WatchdogPingPeriod(30s), 15s);
}

// The agent's poll task with its scripted probes, the health it reports to
// and the watchdog, all sending to a socket that stands in for systemd. The
// second ICMP probe is held: while it is within its limit the pings go on;
// past it they stop, so the manager would end the agent; once the probe
// returns they come back. Every cycle sends its status line.
TEST(WatchdogTest, APollTaskHeldInAProbePastItsLimitStopsThePings) {
  testutil::TempDir dir;
  DatagramSocket manager(dir.File("notify"));
  ASSERT_TRUE(manager.ok());
  const base::Getenv env = EnvOf({{"NOTIFY_SOCKET", manager.name()}});

  auto opened = buffer::Buffer::Open(dir.File("buffer.db"));
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<buffer::Buffer> buf = *opened;
  config::Config cfg;
  cfg.PollInterval = 1s;
  cfg.Devices.push_back(config::Device{"10.0.0.1", "", "public", 0, "", {}});
  health::Options health_options;
  health_options.status = [&env](const std::string& line) {
    (void)NotifyServiceManager("STATUS=" + line, env);
  };
  auto health = std::make_shared<health::Health>(cfg, buf, health_options);

  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> held_since{0};
  std::atomic<bool> release{false};
  // The ICMP probe holds its second call until released; SNMP gives nothing.
  class HeldProbe final : public scheduler::Probe {
   public:
    HeldProbe(std::atomic<Clock::rep>& held_since, std::atomic<bool>& release)
        : held_since_(held_since), release_(release) {}
    Samples Poll(const config::Device& device, scheduler::DeviceState*) override {
      if (++calls_ == 2) {
        held_since_ = Clock::now().time_since_epoch().count();
        for (int i = 0; i < 600 && !release_; ++i) std::this_thread::sleep_for(100ms);
      }
      return std::vector<buffer::Sample>{buffer::Sample{device.IP, std::chrono::system_clock::now(),
                                                        buffer::kMetricTypeICMP, "icmp_rtt_ms", "",
                                                        1.5, "ms"}};
    }

   private:
    std::atomic<Clock::rep>& held_since_;
    std::atomic<bool>& release_;
    int calls_ = 0;
  };
  class NoSamples final : public scheduler::Probe {
   public:
    Samples Poll(const config::Device&, scheduler::DeviceState*) override {
      return std::vector<buffer::Sample>{};
    }
  };
  class NoAlerts final : public scheduler::AlertSink {
   public:
    base::Error Notify(const base::Context&, const std::string&) override { return {}; }
  };
  scheduler::SchedulerOptions options;
  options.icmp = std::make_shared<HeldProbe>(held_since, release);
  options.snmp = std::make_shared<NoSamples>();
  auto sched = std::make_unique<scheduler::Scheduler>(cfg, buf, std::make_shared<NoAlerts>(),
                                                      std::move(options));
  sched->ReportTo(health);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread poll([&, ctx = ctx] { sched->Run(ctx); });
  std::thread watchdog(
      [&, ctx = ctx] { RunWatchdog(ctx, 400ms, [&] { return health->Alive(); }, env); });

  // Every datagram with the time it came, until 4 s past the held probe's
  // limit (and its grace).
  const auto limit = health::kProbeLimit + health::kStepGrace;
  std::vector<std::pair<Clock::time_point, std::string>> got;
  for (int i = 0; i < 400; ++i) {
    const auto held = held_since.load();
    if (held != 0 && Clock::now() > Clock::time_point(Clock::duration(held)) + limit + 4s) break;
    if (auto d = manager.Receive(100ms)) got.emplace_back(Clock::now(), std::move(*d));
  }
  release = true;
  const auto held = Clock::time_point(Clock::duration(held_since.load()));
  ASSERT_NE(held.time_since_epoch().count(), 0);
  std::optional<Clock::time_point> last_ping;
  int pings_while_held = 0;
  int statuses = 0;
  for (const auto& [at, d] : got) {
    if (d == "WATCHDOG=1") {
      last_ping = at;
      if (at > held + 1s) ++pings_while_held;
    } else {
      ++statuses;
      EXPECT_EQ(d.rfind("STATUS=1 device (0 down), 1 sample buffered (oldest ", 0), 0u) << d;
    }
  }
  EXPECT_EQ(statuses, 1);
  EXPECT_GT(pings_while_held, 10) << "the pings stopped while the probe was within its limit";
  ASSERT_TRUE(last_ping);
  EXPECT_GT(*last_ping, held + limit - 1s);
  EXPECT_LT(*last_ping, held + limit + 1s) << "pings went on past the probe's limit";

  // The probe returns: the cycle ends, and the pings resume.
  bool resumed = false;
  for (int i = 0; i < 100 && !resumed; ++i) resumed = manager.Receive(100ms) == "WATCHDOG=1";
  EXPECT_TRUE(resumed);
  cancel();
  poll.join();
  watchdog.join();
  (void)buf->Close();
}

}  // namespace
}  // namespace agent::cmd
