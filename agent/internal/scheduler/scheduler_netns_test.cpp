// The poll task with the agent's own probes and notifier: hosts in network
// namespaces, each with snmpd on its address, port 161, and a local HTTPS
// endpoint standing in for the Bot API. What scripted probes cannot show:
// that the real ICMP probe's verdict drives the alerts through the real
// notifier, and that v2c and v3 devices, each with its session, are polled
// their own way side by side. Needs root; skips otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/scheduler/probes.h"
#include "agent/internal/scheduler/scheduler.h"
#include "agent/internal/testutil/bot_api_standin.h"
#include "agent/internal/testutil/log_capture.h"
#include "agent/internal/testutil/netns.h"
#include "agent/internal/testutil/snmpd.h"
#include "agent/internal/testutil/temp_dir.h"
#include "agent/internal/testutil/test_certs.h"
#include "agent/internal/testutil/wait.h"

namespace agent::scheduler {
namespace {

using namespace std::chrono_literals;

using testutil::WaitFor;

class SchedulerNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testutil::NetnsHost::Available(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(log_.ok());
    auto opened = buffer::Buffer::Open(dir_.File("buffer.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    buf_ = *opened;
  }

  void TearDown() override {
    stop();
    if (buf_) (void)buf_->Close();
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

  static config::Device v2c(const std::string& ip) {
    return config::Device{ip, "", "public", 0, "", {}};
  }

  std::unique_ptr<Scheduler> make(std::vector<config::Device> devices,
                                  std::chrono::nanoseconds interval, int workers,
                                  base::TickerClock clock = {}) const {
    config::Config cfg;
    cfg.PollInterval = interval;
    cfg.PollWorkers = workers;
    cfg.Devices = std::move(devices);
    // The stand-in is on loopback: no proxy, whatever the environment says.
    auto notifier = alert::NewNotifier(config::Telegram{true, "123:tok", "-100123"},
                                       {.base_url = server_.BaseURL(),
                                        .ca_file = ca_file_,
                                        .library = alert::kCurlLibrary,
                                        .env = [](const char*) -> const char* { return nullptr; }});
    SchedulerOptions options;
    options.icmp = NewICMPProbe();
    options.snmp = NewSNMPProbe();
    options.clock = std::move(clock);
    return std::make_unique<Scheduler>(cfg, buf_, NewNotifierSink(notifier), std::move(options));
  }

  void start(std::vector<config::Device> devices, std::chrono::nanoseconds interval) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([s = std::shared_ptr<Scheduler>(make(std::move(devices), interval, 1)),
                           ctx = ctx] { s->Run(ctx); });
  }

  void stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  // Stored samples of one metric, of one device when `ip` is given.
  int rows(const std::string& metric, const std::string& ip = "") const {
    std::vector<buffer::QueuedSample> all;
    if (!buf_->Pending(base::Context::Background(), -1, &all).ok()) return -1;
    int n = 0;
    for (const auto& s : all)
      n += s.MetricName == metric && (ip.empty() || s.DeviceIP == ip) ? 1 : 0;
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
  base::CancelFunc cancel_;
  std::thread thread_;
};

TEST_F(SchedulerNetnsTest, AlertsOnceOnEachChangeButNeverOnTheFirstProbe) {
  Device dev("sch-a");
  ASSERT_TRUE(dev.ok()) << (dev.snmpd ? dev.snmpd->log() : "no namespace");
  const std::string& ip = dev.host.address();
  start({v2c(ip)}, 300ms);

  ASSERT_TRUE(WaitFor([&] { return rows("icmp_rtt_ms") >= 2; }, 10s));
  EXPECT_TRUE(alertBodies().empty()) << "the first probe never alerts";

  dev.host.SetSilent(true);
  ASSERT_TRUE(WaitFor([&] { return server_.Requests().size() == 1; }, 10s));
  // A further cycle while down: no second alert, and SNMP still polled.
  const int snmp_before = rows("sysUpTime");
  ASSERT_TRUE(WaitFor([&] { return log_.Count("WARN icmp poll failed device=" + ip) >= 2u; }, 10s));
  ASSERT_TRUE(WaitFor([&] { return rows("sysUpTime") > snmp_before; }, 10s));
  EXPECT_EQ(alertBodies(), std::vector<std::string>{body(ip, "DOWN")});

  dev.host.SetSilent(false);
  ASSERT_TRUE(WaitFor([&] { return server_.Requests().size() == 2; }, 10s));
  const int icmp_after_up = rows("icmp_rtt_ms");
  ASSERT_TRUE(WaitFor([&] { return rows("icmp_rtt_ms") >= icmp_after_up + 2; }, 10s));
  stop();
  EXPECT_EQ(alertBodies(), (std::vector<std::string>{body(ip, "DOWN"), body(ip, "UP")}));
  EXPECT_NE(log_.Text().find("WARN icmp poll failed device=" + ip + " error=\"no icmp reply from " +
                             ip + ": "),
            std::string::npos)
      << log_.Text();
  EXPECT_EQ(log_.Count("local alert failed"), 0u);
}

TEST_F(SchedulerNetnsTest, V2cAndV3DevicesPolledSideBySideAreEachPolledTheirWay) {
  // The v2c devices know no SNMPv3 user; the v3 devices answer no community
  // the configuration gives, so each answers only when polled its own way.
  const std::string v3_config =
      "createUser monitor SHA-256 \"authpass123\" AES \"privpass123\"\n"
      "rouser monitor priv\n";
  Device v2c_a("sch-e");
  Device v2c_b("sch-g");
  Device v3_a("sch-f", "readiness-only", v3_config);
  Device v3_b("sch-h", "readiness-only", v3_config);
  std::vector<config::Device> devices;
  for (Device* d : {&v2c_a, &v3_a, &v2c_b, &v3_b}) {
    ASSERT_TRUE(d->ok()) << (d->snmpd ? d->snmpd->log() : "no namespace");
    config::Device c = v2c(d->host.address());
    if (d == &v3_a || d == &v3_b) {
      c.SNMPVersion = "3";
      c.SNMPv3.User = "monitor";
      c.SNMPv3.Auth = config::SNMPAuthProtocol::kSHA256;
      c.SNMPv3.AuthPassphrase = "authpass123";
      c.SNMPv3.Priv = config::SNMPPrivProtocol::kAES128;
      c.SNMPv3.PrivPassphrase = "privpass123";
    }
    devices.push_back(std::move(c));
  }
  // Three cycles, all four devices at once; the v3 sessions learn their
  // engines in the first and keep them.
  base::TickerClock clock;
  clock.wait_until = [waits = 0](const base::Context&, auto) mutable { return ++waits >= 3; };
  make(devices, 1h, 4, std::move(clock))->Run(base::Context::Background());
  for (const auto& d : devices) {
    SCOPED_TRACE(d.IP);
    EXPECT_EQ(rows("icmp_rtt_ms", d.IP), 3);
    EXPECT_EQ(rows("sysUpTime", d.IP), 3);
    EXPECT_EQ(rows("ifInOctets.1", d.IP), 3);
  }
  EXPECT_EQ(log_.Count("poll failed"), 0u) << log_.Text();
}

}  // namespace
}  // namespace agent::scheduler
