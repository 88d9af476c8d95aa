// The poll task over scripted probes and a recording alert sink, with the
// real buffer file and the log in a file of the test's own: its alert rule,
// its cycles on a fake clock, and devices polled one after the other or
// side by side. No root and no network.
#include "agent/internal/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/internal/testutil/fake_clock.h"
#include "agent/internal/testutil/log_capture.h"
#include "agent/internal/testutil/on_exit.h"
#include "agent/internal/testutil/sqlite_db.h"
#include "agent/internal/testutil/temp_dir.h"
#include "agent/internal/testutil/wait.h"

namespace agent::scheduler {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 10s;  // the longest any scripted wait lasts before it gives up
constexpr auto kFirstWave = 100ms;

TEST(AlertRuleTest, TheFirstProbeNeverAlertsAndEachChangeAlertsOnce) {
  const struct {
    std::optional<bool> previous;
    bool up;
    Alert want;
  } kCases[] = {
      {std::nullopt, true, Alert::kNone}, {std::nullopt, false, Alert::kNone},
      {true, true, Alert::kNone},         {false, false, Alert::kNone},
      {true, false, Alert::kDown},        {false, true, Alert::kUp},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.previous) + " then " + (c.up ? "up" : "down"));
    EXPECT_EQ(AlertFor(c.previous, c.up), c.want);
  }
}

buffer::Sample sampleOf(const std::string& ip, const char* name, buffer::MetricType type) {
  return buffer::Sample{ip, buffer::Instant(std::chrono::seconds(1700000000)), type, name, "", 1.5,
                        ""};
}

// A probe that answers from `answer(ip, n)`, n counting the calls for that
// address from 0. The answer runs outside the probe's lock and may block.
class ScriptedProbe final : public Probe {
 public:
  using Answer = std::function<Samples(const std::string& ip, int n)>;

  explicit ScriptedProbe(Answer answer) : answer_(std::move(answer)) {}

  // The agent's probes' shapes: one ICMP sample, or one SNMP sample.
  static std::shared_ptr<ScriptedProbe> Icmp(std::function<bool(const std::string&, int)> up) {
    return std::make_shared<ScriptedProbe>([up](const std::string& ip, int n) -> Samples {
      if (!up(ip, n)) return base::Error::New("no icmp reply from " + ip + ": i/o timeout");
      return std::vector<buffer::Sample>{sampleOf(ip, "icmp_rtt_ms", buffer::kMetricTypeICMP)};
    });
  }
  static std::shared_ptr<ScriptedProbe> SNMP(std::function<bool(const std::string&, int)> fails) {
    return std::make_shared<ScriptedProbe>([fails](const std::string& ip, int n) -> Samples {
      if (fails(ip, n)) {
        return base::Error::New("snmp get on " + ip + ": request timeout (after 1 retries)");
      }
      return std::vector<buffer::Sample>{sampleOf(ip, "sysUpTime", buffer::kMetricTypeSNMP)};
    });
  }

  Samples Poll(const config::Device& device, DeviceState*) override {
    int n = 0;
    {
      std::lock_guard lock(mu_);
      n = calls_[device.IP]++;
    }
    return answer_(device.IP, n);
  }

  std::map<std::string, int> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  const Answer answer_;
  mutable std::mutex mu_;  // guards calls_
  std::map<std::string, int> calls_;
};

// Keeps every alert text in the order the scheduler sent them; fails each
// with `failure` when one is given.
class RecordingSink final : public AlertSink {
 public:
  explicit RecordingSink(std::optional<std::string> failure = std::nullopt)
      : failure_(std::move(failure)) {}

  base::Error Notify(const base::Context&, const std::string& text) override {
    std::lock_guard lock(mu_);
    texts_.push_back(text);
    return failure_ ? base::Error::New(*failure_) : base::Error{};
  }

  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  const std::optional<std::string> failure_;
  mutable std::mutex mu_;  // guards texts_
  std::vector<std::string> texts_;
};

std::string alertText(const std::string& ip, const char* state) {
  return "Vandrel: device " + ip + " is " + state;
}

// A clock under which Run makes `cycles` cycles and then returns as if
// stopped, each tick due at once; time moves only when the test moves it.
base::TickerClock cyclesOf(testutil::FakeClock& fake, int cycles) {
  base::TickerClock clock = fake.clock();
  clock.wait_until = [inner = clock.wait_until, cycles, waits = 0](
                         const base::Context& ctx,
                         base::TickerClock::Clock::time_point until) mutable {
    return ++waits >= cycles || inner(ctx, until);
  };
  return clock;
}

// Options by assignment: a field added later keeps its default here.
SchedulerOptions optionsOf(std::shared_ptr<Probe> icmp, std::shared_ptr<Probe> snmp,
                           base::TickerClock clock = {}) {
  SchedulerOptions o;
  o.icmp = std::move(icmp);
  o.snmp = std::move(snmp);
  o.clock = std::move(clock);
  return o;
}

std::vector<std::string> addresses(int count, const std::string& prefix = "10.0.0.") {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.ok());
    auto opened = buffer::Buffer::Open(dir_.File("buffer.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    buf_ = *opened;
  }

  void TearDown() override {
    if (buf_) (void)buf_->Close();
  }

  std::unique_ptr<Scheduler> make(const std::vector<std::string>& ips, int workers,
                                  SchedulerOptions options,
                                  std::chrono::nanoseconds interval = 1s) const {
    config::Config cfg;
    cfg.PollInterval = interval;
    cfg.PollWorkers = workers;
    for (const auto& ip : ips) cfg.Devices.push_back(config::Device{ip, "", "public", 0, "", {}});
    return std::make_unique<Scheduler>(cfg, buf_, sink_, std::move(options));
  }

  // Stored samples of one metric, of one device when `ip` is given. Safe
  // from a probe's thread while the scheduler runs.
  int rows(const std::string& metric, const std::string& ip = "") const {
    std::vector<buffer::QueuedSample> all;
    if (!buf_->Pending(base::Context::Background(), -1, &all).ok()) return -1;
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const auto& s) {
      return s.MetricName == metric && (ip.empty() || s.DeviceIP == ip);
    }));
  }

  testutil::TempDir dir_;
  testutil::LogCapture log_{dir_.File("agent.log")};
  std::shared_ptr<buffer::Buffer> buf_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  testutil::FakeClock clock_;
};

// One after the other: the stop comes while the first device of the last
// cycle is probed; that cycle still runs to its end, its stores failing.
TEST_F(SchedulerTest, AlertsOncePerChangeNeverOnTheFirstProbeAndOnlyOnIcmp) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const std::map<std::string, std::vector<bool>> reachable = {
      {"10.0.0.1", {true, true, false, false, true, true}},
      {"10.0.0.2", {false, false, true, true, true, true}}};
  auto icmp = ScriptedProbe::Icmp([&, stop = cancel](const std::string& ip, int n) {
    if (n == 5 && ip == "10.0.0.1") stop();
    return reachable.at(ip).at(static_cast<std::size_t>(n));
  });
  // SNMP failures have no effect on the state.
  auto snmp = ScriptedProbe::SNMP(
      [](const std::string& ip, int n) { return ip == "10.0.0.2" && (n == 1 || n == 3); });
  make({"10.0.0.1", "10.0.0.2"}, 1, optionsOf(icmp, snmp, clock_.clock()))->Run(ctx);

  const std::map<std::string, int> six_each{{"10.0.0.1", 6}, {"10.0.0.2", 6}};
  EXPECT_EQ(icmp->calls(), six_each);
  EXPECT_EQ(snmp->calls(), six_each);
  for (const char* line : {"ERROR enqueue icmp sample failed device=10.0.0.2 error=",
                           "ERROR enqueue snmp sample failed device=10.0.0.2 error="}) {
    EXPECT_EQ(log_.Count(line), 1u) << log_.Text();
  }
  EXPECT_EQ(sink_->texts(),
            (std::vector<std::string>{alertText("10.0.0.1", "DOWN"), alertText("10.0.0.2", "UP"),
                                      alertText("10.0.0.1", "UP")}));
  EXPECT_EQ(rows("icmp_rtt_ms", "10.0.0.1"), 3);
  EXPECT_EQ(rows("icmp_rtt_ms", "10.0.0.2"), 3);
  EXPECT_EQ(rows("sysUpTime", "10.0.0.1"), 5);
  EXPECT_EQ(rows("sysUpTime", "10.0.0.2"), 3);
  EXPECT_EQ(log_.Count("WARN icmp poll failed device=10.0.0.1 error=\"no icmp reply from "
                       "10.0.0.1: i/o timeout\"\n"),
            2u)
      << log_.Text();
  EXPECT_EQ(log_.Count("WARN snmp poll failed device=10.0.0.2 error=\"snmp get on 10.0.0.2: "
                       "request timeout (after 1 retries)\"\n"),
            2u)
      << log_.Text();
  EXPECT_EQ(log_.Count("local alert failed"), 0u);
}

TEST_F(SchedulerTest, AFailedAlertIsLoggedOnceAndNotRetried) {
  sink_ = std::make_shared<RecordingSink>("telegram API returned status 500");
  auto icmp = ScriptedProbe::Icmp([](const std::string&, int n) { return n == 0; });
  auto snmp = ScriptedProbe::SNMP([](const std::string&, int) { return false; });
  make({"10.0.0.1"}, 1, optionsOf(icmp, snmp, cyclesOf(clock_, 3)))
      ->Run(base::Context::Background());
  EXPECT_EQ(sink_->texts(), std::vector<std::string>{alertText("10.0.0.1", "DOWN")});
  EXPECT_EQ(log_.Count("ERROR local alert failed device=10.0.0.1 "
                       "error=\"telegram API returned status 500\"\n"),
            1u)
      << log_.Text();
}

// Two entries of the list with one address are one device to the state:
// each of its changes alerts once, however the two entries' probes fall,
// one after the other or side by side.
TEST_F(SchedulerTest, EntriesWithOneAddressShareTheStateAndAlertOncePerChange) {
  for (const int workers : {1, 2}) {
    SCOPED_TRACE("poll_concurrency " + std::to_string(workers));
    sink_ = std::make_shared<RecordingSink>();
    // Both entries' probes of a cycle agree: up, down, up, down.
    auto icmp = ScriptedProbe::Icmp([](const std::string&, int n) { return n / 2 % 2 == 0; });
    auto snmp = ScriptedProbe::SNMP([](const std::string&, int) { return false; });
    make({"10.0.0.1", "10.0.0.1"}, workers, optionsOf(icmp, snmp, cyclesOf(clock_, 4)))
        ->Run(base::Context::Background());
    EXPECT_EQ(icmp->calls(), (std::map<std::string, int>{{"10.0.0.1", 8}}));
    EXPECT_EQ(sink_->texts(),
              (std::vector<std::string>{alertText("10.0.0.1", "DOWN"), alertText("10.0.0.1", "UP"),
                                        alertText("10.0.0.1", "DOWN")}));
  }
}

// Cycles start at once and then on the ticks of the interval. A cycle longer
// than the interval is followed at once by one more; the ticks it missed are
// dropped, so short cycles keep to the interval again without a burst.
TEST_F(SchedulerTest, ALongCycleIsFollowedAtOnceByOneMoreWithoutPilingUpTicks) {
  const auto start = clock_.now();
  std::vector<std::chrono::milliseconds> began;
  auto icmp = ScriptedProbe::Icmp([&](const std::string&, int cycle) {
    began.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start));
    if (cycle < 2) clock_.Advance(3s);  // the first two cycles take 3 s each
    return true;
  });
  auto snmp = ScriptedProbe::SNMP([](const std::string&, int) { return false; });
  make({"10.0.0.1"}, 1, optionsOf(icmp, snmp, cyclesOf(clock_, 6)))
      ->Run(base::Context::Background());
  EXPECT_EQ(began, (std::vector<std::chrono::milliseconds>{0s, 3s, 6s, 7s, 8s, 9s}));
}

// Every probe call of a cycle waits until as many calls are under way as
// the workers could make (the width, or fewer for the devices left), so a
// scheduler that polls fewer at once never gets them past the wait, and one
// that polls more is seen above the width.
class Flight {
 public:
  Flight(int width, int devices) : width_(width), unfinished_(devices) {}

  void Enter(const std::string& ip) {
    std::unique_lock lock(mu_);
    in_flight_.insert(ip);
    most_ = std::max(most_, static_cast<int>(in_flight_.size()));
    if (first_full_.empty() && static_cast<int>(in_flight_.size()) == width_) {
      first_full_ = in_flight_;
    }
    cv_.notify_all();
    if (gave_up_) return;
    const auto full = [&] {
      return static_cast<int>(in_flight_.size()) >= std::min(width_, unfinished_);
    };
    if (!cv_.wait_for(lock, kBound, full)) gave_up_ = true;
    // The first wave stays a moment more: a worker beyond the width,
    // started with the others, would join it now. (A correct scheduler
    // passes however short the moment; a wrong one shows more surely the
    // longer it is.)
    if (first_full_.contains(ip) && !settled_) {
      (void)cv_.wait_for(lock, kFirstWave, [&] { return settled_; });
      settled_ = true;
      cv_.notify_all();
    }
  }

  void Leave(const std::string& ip, bool device_done) {
    std::lock_guard lock(mu_);
    in_flight_.erase(in_flight_.find(ip));
    if (device_done) --unfinished_;
    cv_.notify_all();
  }

  int most() const {
    std::lock_guard lock(mu_);
    return most_;
  }
  bool gave_up() const {
    std::lock_guard lock(mu_);
    return gave_up_;
  }
  std::multiset<std::string> first_full() const {
    std::lock_guard lock(mu_);
    return first_full_;
  }

 private:
  const int width_;
  mutable std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  int unfinished_;  // devices whose SNMP call has not returned yet
  std::multiset<std::string> in_flight_;
  std::multiset<std::string> first_full_;  // the calls under way when the width was first reached
  int most_ = 0;
  bool gave_up_ = false;
  bool settled_ = false;  // the first wave has had its moment
};

TEST_F(SchedulerTest, PollsAsManyDevicesAtOnceAsConfiguredAndNeverMore) {
  constexpr int kDevices = 20;
  const std::vector<std::string> ips = addresses(kDevices);
  for (const int width : {1, 3, 8, 20}) {
    SCOPED_TRACE("poll_concurrency " + std::to_string(width));
    Flight flight(width, kDevices);
    auto call = [&](const std::string& ip, bool snmp) -> Probe::Samples {
      flight.Enter(ip);
      flight.Leave(ip, snmp);
      return std::vector<buffer::Sample>{};
    };
    auto icmp = std::make_shared<ScriptedProbe>(
        [&](const std::string& ip, int) { return call(ip, false); });
    auto snmp =
        std::make_shared<ScriptedProbe>([&](const std::string& ip, int) { return call(ip, true); });
    make(ips, width, optionsOf(icmp, snmp, cyclesOf(clock_, 1)))->Run(base::Context::Background());
    EXPECT_FALSE(flight.gave_up()) << "fewer devices were polled at once than configured";
    EXPECT_EQ(flight.most(), width);
    // Handed out in configuration order: the first devices were the first
    // under way together.
    EXPECT_EQ(flight.first_full(), std::multiset<std::string>(ips.begin(), ips.begin() + width));
    std::map<std::string, int> once;
    for (const auto& ip : ips) once[ip] = 1;
    EXPECT_EQ(icmp->calls(), once);
    EXPECT_EQ(snmp->calls(), once);
  }
}

// Sixteen devices, eight at once, five cycles; four patterns, and up to
// twelve devices change in the same cycle. Within each device the steps
// keep their order: by the time its SNMP poll starts, its state is decided,
// its alert sent and its ICMP sample stored; by the time its next ICMP probe
// starts, its SNMP sample of the cycle before is stored.
TEST_F(SchedulerTest, ManyDevicesAtOnceKeepTheirStepsInOrderAndAlertOncePerChange) {
  constexpr int kCycles = 5;
  const std::vector<std::string> ips = addresses(16);
  const std::vector<std::vector<bool>> kPatterns = {{true, false, false, true, true},
                                                    {false, true, true, false, false},
                                                    {true, true, true, true, true},
                                                    {false, false, true, false, true}};
  std::map<std::string, const std::vector<bool>*> pattern;
  for (std::size_t i = 0; i < ips.size(); ++i) pattern[ips[i]] = &kPatterns[i % kPatterns.size()];
  const auto up = [&](const std::string& ip, int cycle) {
    return pattern.at(ip)->at(static_cast<std::size_t>(cycle));
  };
  // What the device's alerts and stores should be once its state for
  // `cycle` is decided.
  const auto alertsUpTo = [&](const std::string& ip, int cycle) {
    std::vector<std::string> out;
    for (int c = 1; c <= cycle; ++c) {
      if (up(ip, c) != up(ip, c - 1)) out.push_back(alertText(ip, up(ip, c) ? "UP" : "DOWN"));
    }
    return out;
  };
  const auto upsUpTo = [&](const std::string& ip, int cycle) {
    int n = 0;
    for (int c = 0; c <= cycle; ++c) n += up(ip, c) ? 1 : 0;
    return n;
  };
  const auto alertsOf = [&](const std::string& ip) {
    std::vector<std::string> out;
    for (const auto& t : sink_->texts()) {
      if (t.starts_with("Vandrel: device " + ip + " ")) out.push_back(t);
    }
    return out;
  };

  std::mutex mu;  // guards out_of_order
  std::vector<std::string> out_of_order;
  const auto check = [&](bool ok, const std::string& what) {
    if (ok) return;
    std::lock_guard lock(mu);
    out_of_order.push_back(what);
  };
  auto icmp = ScriptedProbe::Icmp([&](const std::string& ip, int cycle) {
    check(rows("sysUpTime", ip) == cycle,
          ip + ": SNMP of the cycle before " + std::to_string(cycle) + " not stored");
    return up(ip, cycle);
  });
  auto snmp = ScriptedProbe::SNMP([&](const std::string& ip, int cycle) {
    const std::string at = ip + " in cycle " + std::to_string(cycle) + ": ";
    check(alertsOf(ip) == alertsUpTo(ip, cycle), at + "alerts not sent before SNMP");
    check(rows("icmp_rtt_ms", ip) == upsUpTo(ip, cycle), at + "ICMP not stored before SNMP");
    return false;
  });
  make(ips, 8, optionsOf(icmp, snmp, cyclesOf(clock_, kCycles)))->Run(base::Context::Background());

  EXPECT_EQ(out_of_order, std::vector<std::string>{});
  std::map<std::string, int> each;
  for (const auto& ip : ips) each[ip] = kCycles;
  EXPECT_EQ(icmp->calls(), each);
  EXPECT_EQ(snmp->calls(), each);
  for (const auto& ip : ips) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(alertsOf(ip), alertsUpTo(ip, kCycles - 1));
    EXPECT_EQ(rows("sysUpTime", ip), kCycles);
    EXPECT_EQ(log_.Count("WARN icmp poll failed device=" + ip + " "),
              static_cast<std::size_t>(kCycles - upsUpTo(ip, kCycles - 1)));
  }
  EXPECT_EQ(sink_->texts().size(), 28u);  // four devices of each pattern: 2, 2, 0 and 3 alerts
  EXPECT_EQ(log_.Count("ERROR "), 0u) << log_.Text();
}

// Devices that do not answer stand first in the list. With workers to spare
// beyond them, a dead device's probe lasts until the live devices are all
// done, as its seconds of waiting outlast their milliseconds; a scheduler
// that made the live ones wait would never get it past that wait. One after
// the other, the live devices come only after the dead ones.
TEST_F(SchedulerTest, DeadDevicesListedFirstDelayTheLiveOnesOnlyWhenPolledOneAfterTheOther) {
  const std::vector<std::string> dead = addresses(3, "10.0.1.");
  const std::vector<std::string> live = addresses(5, "10.0.2.");
  std::vector<std::string> ips = dead;
  ips.insert(ips.end(), live.begin(), live.end());
  const struct {
    int workers;
    bool live_first;  // the live devices were done before the dead devices' probes ended
  } kCases[] = {{1, false}, {4, true}, {8, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE("poll_concurrency " + std::to_string(c.workers));
    std::mutex mu;  // guards live_done, dead_saw
    std::condition_variable cv;
    int live_done = 0;
    std::vector<int> dead_saw;  // live devices done when each dead probe ended
    auto icmp = ScriptedProbe::Icmp([&](const std::string& ip, int) {
      if (ip.starts_with("10.0.2.")) return true;
      std::unique_lock lock(mu);
      // One after the other nothing else runs meanwhile: no wait.
      if (c.workers > 1) cv.wait_for(lock, kBound, [&] { return live_done == 5; });
      dead_saw.push_back(live_done);
      return false;
    });
    auto snmp = std::make_shared<ScriptedProbe>([&](const std::string& ip, int) -> Probe::Samples {
      if (ip.starts_with("10.0.1.")) return base::Error::New("snmp get on " + ip + ": timeout");
      std::lock_guard lock(mu);
      ++live_done;
      cv.notify_all();
      return std::vector<buffer::Sample>{};
    });
    const int stored = rows("icmp_rtt_ms");
    make(ips, c.workers, optionsOf(icmp, snmp, cyclesOf(clock_, 1)))
        ->Run(base::Context::Background());
    EXPECT_EQ(dead_saw, std::vector<int>(3, c.live_first ? 5 : 0));
    EXPECT_EQ(rows("icmp_rtt_ms"), stored + 5);
  }
}

// Side by side, a stop during a cycle still lets every device of it be
// polled; the devices still to come when it arrived fail their stores.
TEST_F(SchedulerTest, AStopDuringACycleLetsEveryDeviceOfItBePolled) {
  const std::vector<std::string> ips = addresses(6);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  testutil::Notification stopped;
  auto icmp = ScriptedProbe::Icmp([&, stop = cancel](const std::string& ip, int cycle) {
    if (cycle == 1 && ip == "10.0.0.1") {
      stop();
      stopped.Notify();
    } else if (cycle == 1) {
      // The others of the first three wait for the stop, so that devices
      // 4 to 6 are handed out after it.
      (void)stopped.WaitFor(kBound);
    }
    return true;
  });
  auto snmp = ScriptedProbe::SNMP([](const std::string&, int) { return false; });
  make(ips, 3, optionsOf(icmp, snmp, clock_.clock()))->Run(ctx);

  std::map<std::string, int> twice;
  for (const auto& ip : ips) twice[ip] = 2;
  EXPECT_EQ(icmp->calls(), twice);
  EXPECT_EQ(snmp->calls(), twice);
  EXPECT_EQ(rows("icmp_rtt_ms"), 6);
  EXPECT_EQ(rows("sysUpTime"), 6);
  EXPECT_EQ(log_.Count("ERROR enqueue icmp sample failed device="), 6u) << log_.Text();
  EXPECT_EQ(log_.Count("ERROR enqueue snmp sample failed device="), 6u) << log_.Text();
}

// The agent stops as the entry does it: the stop context is cancelled and
// the buffer closed right after, without waiting for the poll task. Here the
// stop finds the devices' first stores waiting behind a drain that holds the
// connection, or inside the shared commit they make once it lets go. Stores
// that wait fail with the stop's cancellation, like every store after it,
// never with the closed database; a shared commit under way is not cut
// short by the close, and its rows are kept.
TEST_F(SchedulerTest, AStopFollowedAtOnceByTheCloseKeepsTheSharedCommitUnderWay) {
  const struct {
    const char* name;
    int workers;
    bool in_commit;  // the stop comes during the shared commit, else while they wait
  } kCases[] = {
      {"one at a time, waiting", 1, false},
      {"eight at once, waiting", 8, false},
      {"eight at once, in their shared commit", 8, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t log_from = log_.Text().size();
    const auto logged = [&](const std::string& needle) {
      const std::string text = log_.Text().substr(log_from);
      std::size_t n = 0;
      for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
      }
      return n;
    };
    const std::string path = dir_.File(std::string(c.name) + ".db");
    std::atomic<int> waits{0};
    std::function<void()> in_commit;  // run once, by the first shared commit
    auto opened = buffer::Buffer::Open(path, {.on_wait_for_test = [&] { ++waits; },
                                              .on_commit_for_test =
                                                  [&](std::size_t) {
                                                    if (in_commit) std::exchange(in_commit, {})();
                                                  }});
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    buf_ = *opened;
    // Row 1, whose deletion holds the connection until it is interrupted.
    ASSERT_TRUE(buf_->Enqueue(base::Context::Background(),
                              sampleOf("10.9.9.9", "held", buffer::kMetricTypeICMP))
                    .ok());
    testutil::Db side(path);
    ASSERT_EQ(side.Exec("CREATE TABLE side (x); CREATE TABLE big (x);"
                        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c"
                        "  WHERE x < 1000) INSERT INTO big SELECT x FROM c;"
                        "CREATE TRIGGER hang BEFORE DELETE ON pending_metrics WHEN OLD.id = 1"
                        "  BEGIN INSERT INTO side VALUES (1);"
                        "  SELECT count(*) FROM big a, big b, big c; END;"),
              "");

    auto [stop, cancel_stop] = base::WithCancel(base::Context::Background());
    auto [drain, cancel_drain] = base::WithCancel(base::Context::Background());
    std::jthread closer;
    testutil::Notification stopped;
    if (c.in_commit) {
      in_commit = [&, cancel = cancel_stop] {
        cancel();
        closer = std::jthread([&] { (void)buf_->Close(); });
        // Returns once the close has begun: the connection, held by this
        // commit, cannot be had before.
        std::vector<buffer::QueuedSample> none;
        std::jthread([&] { (void)buf_->Pending(base::Context::Background(), 0, &none); }).join();
        stopped.Notify();
      };
    }
    auto icmp = ScriptedProbe::Icmp([](const std::string&, int) { return true; });
    auto snmp = ScriptedProbe::SNMP([](const std::string&, int) { return false; });
    const std::unique_ptr<Scheduler> sched =
        make(addresses(c.workers), c.workers, optionsOf(icmp, snmp, clock_.clock()));
    {
      std::jthread drainer([&, ctx = drain] { (void)buf_->Delete(ctx, {1}); });
      std::jthread poll;
      const testutil::OnExit release{[stop = cancel_stop, drain = cancel_drain] {
        stop();
        drain();
      }};
      ASSERT_TRUE(
          testutil::WaitFor([&] { return std::filesystem::exists(path + "-journal"); }, kBound));
      poll = std::jthread([&, ctx = stop] { sched->Run(ctx); });
      ASSERT_TRUE(testutil::WaitFor([&] { return waits.load() == c.workers; }, kBound));
      if (c.in_commit) {
        cancel_drain();  // the waiting stores go in together, and the stop comes
        ASSERT_TRUE(stopped.WaitFor(kBound));
      } else {
        cancel_stop();
        (void)buf_->Close();
        cancel_drain();
      }
    }
    if (closer.joinable()) closer.join();

    const std::size_t kept = c.in_commit ? 8 : 0;
    const std::size_t failed = 2 * static_cast<std::size_t>(c.workers) - kept;
    testutil::Db after(path);
    EXPECT_EQ(after.Rows("SELECT count(*) FROM pending_metrics WHERE metric_name = 'icmp_rtt_ms'"),
              std::vector<std::string>{std::to_string(kept)});
    EXPECT_EQ(logged("database is closed"), 0u) << log_.Text();
    EXPECT_EQ(logged(" sample failed device="), failed) << log_.Text();
    EXPECT_EQ(logged(" error=\"enqueueing sample: context canceled\"\n"), failed) << log_.Text();
  }
}

TEST_F(SchedulerTest, ASchedulerWithoutAProbeOrASinkStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto icmp = ScriptedProbe::Icmp([](const std::string&, int) { return true; });
  auto snmp = ScriptedProbe::SNMP([](const std::string&, int) { return false; });
  const struct {
    const char* name;
    std::shared_ptr<AlertSink> sink;
    SchedulerOptions options;
  } kCases[] = {
      {"icmp probe", sink_, optionsOf(nullptr, snmp)},
      {"snmp probe", sink_, optionsOf(icmp, nullptr)},
      {"alert sink", nullptr, optionsOf(icmp, snmp)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.PollInterval = 1s;
    EXPECT_DEATH((void)Scheduler(cfg, buf_, c.sink, c.options),
                 std::string("scheduler: no ") + c.name + " given");
  }
}

}  // namespace
}  // namespace agent::scheduler
