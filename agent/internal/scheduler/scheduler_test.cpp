// The poll task against real peers: hosts in network namespaces with their
// own snmpd, the real buffer file, and a local HTTPS endpoint standing in
// for the Bot API. Needs root; skips otherwise.
#include "agent/internal/scheduler/scheduler.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "agent/internal/base/log.h"
#include "agent/internal/testutil/bot_api_standin.h"
#include "agent/internal/testutil/wait.h"
#include "agent/internal/testutil/netns.h"
#include "agent/internal/testutil/snmpd.h"
#include "agent/internal/testutil/temp_dir.h"
#include "agent/internal/testutil/test_certs.h"

namespace agent::scheduler {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testutil::WaitFor;

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testutil::NetnsHost::Available(&why)) GTEST_SKIP() << why;
    setenv("no_proxy", "*", 1);
    auto opened = buffer::Buffer::Open(dir_.File("buffer.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    buf_ = *opened;
    log_fd_ = ::open(dir_.File("agent.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(log_fd_, 0);
    old_log_fd_ = base::SetLogFdForTest(log_fd_);
  }

  void TearDown() override {
    stop();
    if (log_fd_ >= 0) {
      base::SetLogFdForTest(old_log_fd_);
      ::close(log_fd_);
    }
    if (buf_) (void)buf_->Close();
  }

  // A host in a namespace with snmpd on its address, port 161.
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

  void start(const std::vector<std::string>& ips, std::chrono::nanoseconds interval) {
    std::vector<config::Device> devices;
    for (const auto& ip : ips) devices.push_back(config::Device{ip, "", "public", 0, "", {}});
    start(std::move(devices), interval);
  }

  void start(std::vector<config::Device> devices, std::chrono::nanoseconds interval) {
    config::Config cfg;
    cfg.PollInterval = interval;
    cfg.Devices = std::move(devices);
    auto notifier = alert::NewNotifier(config::Telegram{true, "123:tok", "-100123"},
                                       {.base_url = server_.BaseURL(),
                                        .ca_file = ca_file_,
                                        .library = alert::kCurlLibrary});
    auto sched = New(cfg, buf_, notifier);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([s = std::shared_ptr<Scheduler>(std::move(sched)), ctx = ctx] { s->Run(ctx); });
  }

  void stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  // Stored samples of one metric, of one device when `ip` is given.
  int rows(const std::string& metric, const std::string& ip = "") const {
    std::vector<buffer::QueuedSample> all;
    if (buf_->Pending(base::Context::Background(), -1, &all)) return -1;
    int n = 0;
    for (const auto& s : all) n += s.MetricName == metric && (ip.empty() || s.DeviceIP == ip) ? 1 : 0;
    return n;
  }

  std::string log() const {
    std::ifstream in(dir_.File("agent.log"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  int logCount(const std::string& needle) const {
    const std::string text = log();
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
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
  std::shared_ptr<buffer::Buffer> buf_;
  testutil::TestCA ca_;
  testutil::CertPair leaf_ = ca_.Issue("127.0.0.1", {"localhost"}, {"127.0.0.1"});
  testutil::BotApiStandIn server_{leaf_};
  std::string ca_file_ = dir_.Write("ca.pem", ca_.cert_pem());
  int log_fd_ = -1;
  int old_log_fd_ = 2;
  base::CancelFunc cancel_;
  std::thread thread_;
};

TEST_F(SchedulerTest, AlertsOnceOnEachChangeButNeverOnTheFirstProbe) {
  Device dev("sch-a");
  ASSERT_TRUE(dev.ok()) << (dev.snmpd ? dev.snmpd->log() : "no namespace");
  const std::string& ip = dev.host.address();
  start({ip}, 300ms);

  ASSERT_TRUE(WaitFor([&] { return rows("icmp_rtt_ms") >= 2; }, 10s));
  EXPECT_TRUE(alertBodies().empty()) << "the first probe never alerts";

  dev.host.SetSilent(true);
  ASSERT_TRUE(WaitFor([&] { return server_.Requests().size() == 1; }, 10s));
  // A further cycle while down: no second alert, and SNMP still polled.
  const int snmp_before = rows("sysUpTime");
  ASSERT_TRUE(WaitFor([&] { return logCount("WARN icmp poll failed device=" + ip) >= 2; }, 10s));
  ASSERT_TRUE(WaitFor([&] { return rows("sysUpTime") > snmp_before; }, 10s));
  EXPECT_EQ(alertBodies(), std::vector<std::string>{body(ip, "DOWN")});

  dev.host.SetSilent(false);
  ASSERT_TRUE(WaitFor([&] { return server_.Requests().size() == 2; }, 10s));
  const int icmp_after_up = rows("icmp_rtt_ms");
  ASSERT_TRUE(WaitFor([&] { return rows("icmp_rtt_ms") >= icmp_after_up + 2; }, 10s));
  stop();
  EXPECT_EQ(alertBodies(), (std::vector<std::string>{body(ip, "DOWN"), body(ip, "UP")}));
  EXPECT_NE(log().find("WARN icmp poll failed device=" + ip + " error=\"no icmp reply from " + ip +
                       ": "),
            std::string::npos)
      << log();
  EXPECT_EQ(logCount("local alert failed"), 0);
}

TEST_F(SchedulerTest, AFailedAlertIsLoggedOnceAndNotRetried) {
  Device dev("sch-b");
  ASSERT_TRUE(dev.ok());
  const std::string& ip = dev.host.address();
  server_.SetStatus(500);
  start({ip}, 300ms);
  ASSERT_TRUE(WaitFor([&] { return rows("icmp_rtt_ms") >= 1; }, 10s));
  dev.host.SetSilent(true);
  ASSERT_TRUE(WaitFor([&] { return logCount("WARN icmp poll failed") >= 2; }, 15s));
  stop();
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(logCount("ERROR local alert failed device=" + ip +
                     " error=\"telegram API returned status 500\"\n"),
            1)
      << log();
}

TEST_F(SchedulerTest, ADeviceDownAtStartIsLoggedNotAlertedAndItsSnmpStillStored) {
  Device dev("sch-c");
  ASSERT_TRUE(dev.ok());
  dev.host.SetSilent(true);
  start({dev.host.address()}, 1h);
  ASSERT_TRUE(WaitFor([&] { return rows("ifOutOctets.1") == 1; }, 15s));
  stop();
  EXPECT_EQ(rows("icmp_rtt_ms"), 0);
  EXPECT_EQ(rows("sysUpTime"), 1);
  EXPECT_EQ(rows("ifInOctets.1"), 1);
  EXPECT_EQ(logCount("WARN icmp poll failed"), 1);
  EXPECT_EQ(logCount("snmp poll failed"), 0);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(SchedulerTest, ALongCycleIsFollowedAtOnceByOneMoreWithoutPilingUpTicks) {
  Device dev("sch-d");
  ASSERT_TRUE(dev.ok());
  dev.host.SetSilent(true);  // each cycle waits 3 s for the echo: longer than the 1 s interval
  start({dev.host.address()}, 1s);

  // The second cycle starts as soon as the first ends, not at the next tick.
  Clock::time_point first, second;
  ASSERT_TRUE(WaitFor([&] { return rows("sysUpTime") >= 1; }, 10s));
  first = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return rows("sysUpTime") >= 2; }, 10s));
  second = Clock::now();
  EXPECT_LT(second - first, 3600ms);
  EXPECT_GT(second - first, 2500ms);

  // Short cycles again: the ticks missed during the long ones were dropped,
  // so at most one cycle follows at once and the rest keep to the interval.
  dev.host.SetSilent(false);
  ASSERT_TRUE(WaitFor([&] { return rows("icmp_rtt_ms") >= 1; }, 10s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(rows("icmp_rtt_ms"), 3);
}

TEST_F(SchedulerTest, AV2cDeviceAndAV3DeviceAreEachPolledTheirWay) {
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
  start({config::Device{v2c.host.address(), "", "public", 0, "", {}}, second}, 300ms);
  ASSERT_TRUE(WaitFor([&] { return rows("sysUpTime", v3.host.address()) >= 3; }, 15s)) << log();
  ASSERT_TRUE(WaitFor([&] { return rows("sysUpTime", v2c.host.address()) >= 3; }, 15s)) << log();
  stop();
  for (const auto* ip : {&v2c.host.address(), &v3.host.address()}) {
    EXPECT_EQ(rows("ifInOctets.1", *ip), rows("sysUpTime", *ip));
  }
  EXPECT_EQ(logCount("snmp poll failed"), 0) << log();
}

}  // namespace
}  // namespace agent::scheduler
