// The poll task: its alert rule as a table; the task itself over scripted
// probes and a fake clock with the real buffer file and a local HTTPS
// endpoint standing in for the Bot API; and over the real probes against
// hosts in network namespaces with their own snmpd (needs root; skips
// otherwise).
#include "agent/internal/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "agent/internal/base/log.h"
#include "agent/internal/testutil/bot_api_standin.h"
#include "agent/internal/testutil/fake_clock.h"
#include "agent/internal/testutil/log_capture.h"
#include "agent/internal/testutil/wait.h"
#include "agent/internal/testutil/netns.h"
#include "agent/internal/testutil/snmpd.h"
#include "agent/internal/testutil/temp_dir.h"
#include "agent/internal/testutil/test_certs.h"
#include "agent/internal/testutil/wait.h"

namespace agent::scheduler {
namespace {

using namespace std::chrono_literals;

using testutil::WaitFor;

TEST(AlertRuleTest, TheFirstProbeNeverAlertsAndEachChangeAlertsOnce) {
  const struct {
    std::optional<bool> previous;
    bool up;
    Alert want;
  } kCases[] = {
      {std::nullopt, true, Alert::kNone},  {std::nullopt, false, Alert::kNone},
      {true, true, Alert::kNone},          {false, false, Alert::kNone},
      {true, false, Alert::kDown},         {false, true, Alert::kUp},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.previous) + " then " + (c.up ? "up" : "down"));
    EXPECT_EQ(AlertFor(c.previous, c.up), c.want);
  }
}

// The real buffer file, a local HTTPS endpoint standing in for the Bot API,
// and the log in a file of the test's own.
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

  static std::vector<config::Device> v2cDevices(const std::vector<std::string>& ips) {
    std::vector<config::Device> devices;
    for (const auto& ip : ips) devices.push_back(config::Device{ip, "", "public", 0, "", {}});
    return devices;
  }

  std::unique_ptr<Scheduler> make(std::vector<config::Device> devices,
                                  std::chrono::nanoseconds interval,
                                  SchedulerOptions options = {}) const {
    config::Config cfg;
    cfg.PollInterval = interval;
    cfg.Devices = std::move(devices);
    // The stand-in is on loopback: no proxy, whatever the environment says.
    auto notifier = alert::NewNotifier(config::Telegram{true, "123:tok", "-100123"},
                                       {.base_url = server_.BaseURL(),
                                        .ca_file = ca_file_,
                                        .library = alert::kCurlLibrary,
                                        .env = [](const char*) -> const char* { return nullptr; }});
    return New(cfg, buf_, notifier, std::move(options));
  }

  // Stored samples of one metric, of one device when `ip` is given.
  int rows(const std::string& metric, const std::string& ip = "") const {
    std::vector<buffer::QueuedSample> all;
    if (buf_->Pending(base::Context::Background(), -1, &all)) return -1;
    int n = 0;
    for (const auto& s : all) n += s.MetricName == metric && (ip.empty() || s.DeviceIP == ip) ? 1 : 0;
    return n;
  }

  std::vector<std::string> alertBodies() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.body);
    return out;
  }

  static std::string body(const std::string& ip, const std::string& state) {
    return R"({"chat_id":"-100123","text":"Vandrel: device )" + ip + " is " + state + R"("})";
  }

  testutil::TempDir dir_;
  testutil::LogCapture log_{dir_.File("agent.log")};
  std::shared_ptr<buffer::Buffer> buf_;
  testutil::TestCA ca_;
  testutil::CertPair leaf_ = ca_.Issue("127.0.0.1", {"localhost"}, {"127.0.0.1"});
  testutil::BotApiStandIn server_{leaf_};
  std::string ca_file_ = dir_.Write("ca.pem", ca_.cert_pem());
};

// Probes that answer from a script, on the test's own thread: the n-th ICMP
// probe of a device (n from 0) answers reachable[ip][n], and the SNMP poll
// after it one sample, or fails where snmp_fails[ip] holds n. The stop is
// given during the first ICMP probe of the cycle `last_cycle`, so Run
// returns after that cycle, whose stores and alerts carry the stop and fail.
struct ScriptedProbes {
  std::map<std::string, std::vector<bool>> reachable;
  std::map<std::string, std::set<int>> snmp_fails;
  int last_cycle = 0;
  base::CancelFunc stop;
  std::map<std::string, int> icmp_calls;  // per device
  std::map<std::string, int> snmp_calls;
  // Runs at the start of each ICMP probe with the device and its cycle.
  std::function<void(const std::string& ip, int cycle)> on_icmp;

  static buffer::Sample sample(const std::string& ip, const char* name, buffer::MetricType type) {
    return buffer::Sample{ip, buffer::Instant(std::chrono::seconds(1700000000)), type, name, "",
                          1.5, ""};
  }

  Probes probes() {
    Probes p;
    p.icmp = [this](const std::string& ip) -> base::Result<buffer::Sample> {
      const int n = icmp_calls[ip]++;
      if (on_icmp) on_icmp(ip, n);
      if (n == last_cycle && ip == reachable.begin()->first) stop();
      const std::vector<bool>& script = reachable.at(ip);
      if (!script.at(static_cast<std::size_t>(n))) {
        return base::Error::New("no icmp reply from " + ip + ": i/o timeout");
      }
      return sample(ip, "icmp_rtt_ms", buffer::kMetricTypeICMP);
    };
    p.snmp = [this](const std::string& ip, const std::string&, std::uint16_t) -> Probes::Samples {
      const int n = snmp_calls[ip]++;
      if (snmp_fails[ip].contains(n)) {
        return base::Error::New("snmp get on " + ip + ": request timeout (after 1 retries)");
      }
      return std::vector<buffer::Sample>{sample(ip, "sysUpTime", buffer::kMetricTypeSNMP)};
    };
    p.snmp_v3 = [](const std::string& ip, std::uint16_t,
                   collector::SnmpV3Session&) -> Probes::Samples {
      return base::Error::New("no SNMPv3 device in this script: " + ip);
    };
    return p;
  }
};

TEST_F(SchedulerTest, AlertsOncePerChangeNeverOnTheFirstProbeAndOnlyOnIcmp) {
  testutil::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ScriptedProbes script;
  script.reachable = {{"10.0.0.1", {true, true, false, false, true, true}},
                      {"10.0.0.2", {false, false, true, true, true, true}}};
  script.snmp_fails = {{"10.0.0.2", {1, 3}}};  // no effect on the state
  script.last_cycle = 5;
  script.stop = cancel;
  make(v2cDevices({"10.0.0.1", "10.0.0.2"}), 1s,
       {.probes = script.probes(), .clock = clock.clock()})
      ->Run(ctx);

  // The stop came while the first device of the last cycle was probed: the
  // cycle still ran to its end, its stores failing with the stop.
  const std::map<std::string, int> six_each{{"10.0.0.1", 6}, {"10.0.0.2", 6}};
  EXPECT_EQ(script.icmp_calls, six_each);
  EXPECT_EQ(script.snmp_calls, six_each);
  for (const char* line : {"ERROR enqueue icmp sample failed device=10.0.0.2 error=",
                           "ERROR enqueue snmp sample failed device=10.0.0.2 error="}) {
    EXPECT_EQ(log_.Count(line), 1u) << log_.Text();
  }
  EXPECT_EQ(alertBodies(), (std::vector<std::string>{body("10.0.0.1", "DOWN"),
                                                      body("10.0.0.2", "UP"),
                                                      body("10.0.0.1", "UP")}));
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
  testutil::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ScriptedProbes script;
  script.reachable = {{"10.0.0.1", {true, false, false}}};
  script.last_cycle = 2;
  script.stop = cancel;
  server_.SetStatus(500);
  make(v2cDevices({"10.0.0.1"}), 1s, {.probes = script.probes(), .clock = clock.clock()})->Run(ctx);
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(log_.Count("ERROR local alert failed device=10.0.0.1 "
                       "error=\"telegram API returned status 500\"\n"),
            1u)
      << log_.Text();
}

// Cycles start at once and then on the ticks of the interval. A cycle longer
// than the interval is followed at once by one more; the ticks it missed are
// dropped, so short cycles keep to the interval again without a burst.
TEST_F(SchedulerTest, ALongCycleIsFollowedAtOnceByOneMoreWithoutPilingUpTicks) {
  testutil::FakeClock clock;
  const auto start = clock.now();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ScriptedProbes script;
  script.reachable = {{"10.0.0.1", std::vector<bool>(6, true)}};
  script.last_cycle = 5;
  script.stop = cancel;
  std::vector<std::chrono::milliseconds> began;
  script.on_icmp = [&](const std::string&, int cycle) {
    began.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start));
    if (cycle < 2) clock.Advance(3s);  // the first two cycles take 3 s each
  };
  make(v2cDevices({"10.0.0.1"}), 1s, {.probes = script.probes(), .clock = clock.clock()})->Run(ctx);
  EXPECT_EQ(began, (std::vector<std::chrono::milliseconds>{0s, 3s, 6s, 7s, 8s, 9s}));
}

// The real probes: hosts in network namespaces, each with snmpd on its
// address, port 161, and the scheduler on a thread of its own.
class SchedulerNetnsTest : public SchedulerTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!testutil::NetnsHost::Available(&why)) GTEST_SKIP() << why;
    SchedulerTest::SetUp();
  }

  void TearDown() override {
    stop();
    SchedulerTest::TearDown();
  }

  struct Device {
    explicit Device(const std::string& tag, const std::string& community = "public",
                    const std::string& extra_config = "")
        : host(tag) {
      if (host.ok()) {
        snmpd = std::make_unique<testutil::Snmpd>("", host.address(), 161, community, host.name(),
                                                  extra_config);
      }
    }
    bool ok() const { return host.ok() && snmpd && snmpd->ok(); }
    testutil::NetnsHost host;
    std::unique_ptr<testutil::Snmpd> snmpd;
  };

  void start(std::vector<config::Device> devices, std::chrono::nanoseconds interval) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([s = std::shared_ptr<Scheduler>(make(std::move(devices), interval)),
                           ctx = ctx] { s->Run(ctx); });
  }

  void stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  base::CancelFunc cancel_;
  std::thread thread_;
};

TEST_F(SchedulerNetnsTest, AlertsOnceOnEachChangeButNeverOnTheFirstProbe) {
  Device dev("sch-a");
  ASSERT_TRUE(dev.ok()) << (dev.snmpd ? dev.snmpd->log() : "no namespace");
  const std::string& ip = dev.host.address();
  start(v2cDevices({ip}), 300ms);

  ASSERT_TRUE(WaitFor([&] { return rows("icmp_rtt_ms") >= 2; }, 10s));
  EXPECT_TRUE(alertBodies().empty()) << "the first probe never alerts";

  dev.host.SetSilent(true);
  ASSERT_TRUE(WaitFor([&] { return server_.Requests().size() == 1; }, 10s));
  // A further cycle while down: no second alert, and SNMP still polled.
  const int snmp_before = rows("sysUpTime");
  ASSERT_TRUE(
      WaitFor([&] { return log_.Count("WARN icmp poll failed device=" + ip) >= 2u; }, 10s));
  ASSERT_TRUE(WaitFor([&] { return rows("sysUpTime") > snmp_before; }, 10s));
  EXPECT_EQ(alertBodies(), std::vector<std::string>{body(ip, "DOWN")});

  dev.host.SetSilent(false);
  ASSERT_TRUE(WaitFor([&] { return server_.Requests().size() == 2; }, 10s));
  const int icmp_after_up = rows("icmp_rtt_ms");
  ASSERT_TRUE(WaitFor([&] { return rows("icmp_rtt_ms") >= icmp_after_up + 2; }, 10s));
  stop();
  EXPECT_EQ(alertBodies(), (std::vector<std::string>{body(ip, "DOWN"), body(ip, "UP")}));
  EXPECT_NE(log_.Text().find("WARN icmp poll failed device=" + ip +
                             " error=\"no icmp reply from " + ip + ": "),
            std::string::npos)
      << log_.Text();
  EXPECT_EQ(log_.Count("local alert failed"), 0u);
}

TEST_F(SchedulerNetnsTest, ADeviceDownAtStartIsLoggedNotAlertedAndItsSnmpStillStored) {
  Device dev("sch-c");
  ASSERT_TRUE(dev.ok());
  dev.host.SetSilent(true);
  start(v2cDevices({dev.host.address()}), 1h);
  ASSERT_TRUE(WaitFor([&] { return rows("ifOutOctets.1") == 1; }, 15s));
  stop();
  EXPECT_EQ(rows("icmp_rtt_ms"), 0);
  EXPECT_EQ(rows("sysUpTime"), 1);
  EXPECT_EQ(rows("ifInOctets.1"), 1);
  EXPECT_EQ(log_.Count("WARN icmp poll failed"), 1u);
  EXPECT_EQ(log_.Count("snmp poll failed"), 0u);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(SchedulerNetnsTest, AV2cDeviceAndAV3DeviceAreEachPolledTheirWay) {
  // The v2c device knows no SNMPv3 user; the v3 device answers no community
  // the configuration gives, so each answers only when polled its own way.
  Device v2c("sch-e");
  Device v3("sch-f", "readiness-only",
            "createUser monitor SHA-256 \"authpass123\" AES \"privpass123\"\n"
            "rouser monitor priv\n");
  ASSERT_TRUE(v2c.ok());
  ASSERT_TRUE(v3.ok()) << (v3.snmpd ? v3.snmpd->log() : "no namespace");
  config::Device second{v3.host.address(), "", "public", 0, "3", {}};
  second.SNMPv3.User = "monitor";
  second.SNMPv3.Auth = config::SNMPAuthProtocol::kSHA256;
  second.SNMPv3.AuthPassphrase = "authpass123";
  second.SNMPv3.Priv = config::SNMPPrivProtocol::kAES128;
  second.SNMPv3.PrivPassphrase = "privpass123";
  // The real probes; the stop comes with the fourth cycle, whose stores fail,
  // so three whole cycles are stored.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  SchedulerOptions options;
  options.probes.icmp = [&, cycle = 0](const std::string& ip) mutable {
    if (ip == v2c.host.address() && ++cycle == 4) cancel();
    return collector::PollICMP(ip);
  };
  make({config::Device{v2c.host.address(), "", "public", 0, "", {}}, second}, 300ms,
       std::move(options))
      ->Run(ctx);
  for (const auto* ip : {&v2c.host.address(), &v3.host.address()}) {
    SCOPED_TRACE(*ip);
    EXPECT_EQ(rows("sysUpTime", *ip), 3);
    EXPECT_EQ(rows("ifInOctets.1", *ip), 3);
  }
  EXPECT_EQ(log_.Count("snmp poll failed"), 0u) << log_.Text();
}

}  // namespace
}  // namespace agent::scheduler
