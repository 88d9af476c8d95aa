// End-to-end tests of the agent binary: its command line and start-up, its
// reports to a service manager and its log on the journal's stream, the
// poll task filling the buffer from snmpd and hosts in network namespaces,
// alerts to a stand-in for the Telegram Bot API, stops in the middle of a
// cycle, and the sync loop against the reference control plane program,
// also across restarts, crashes, replaced certificates and a full disk.
//
// The tests run the real binaries. Most use the agent built with a 2-second
// sync period; one shows the 30-second first tick of the production build.
// Tests that need namespaces, raw sockets or mounts skip without root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "agent/internal/base/quote.h"
#include "agent/internal/testutil/agent_config.h"
#include "agent/internal/testutil/agent_log.h"
#include "agent/internal/testutil/agent_process.h"
#include "agent/internal/testutil/bot_api_standin.h"
#include "agent/internal/testutil/control_plane_process.h"
#include "agent/internal/testutil/datagram_socket.h"
#include "agent/internal/testutil/log_line.h"
#include "agent/internal/testutil/netns.h"
#include "agent/internal/testutil/process.h"
#include "agent/internal/testutil/prometheus_text.h"
#include "agent/internal/testutil/snmpd.h"
#include "agent/internal/testutil/stored_samples.h"
#include "agent/internal/testutil/temp_dir.h"
#include "agent/internal/testutil/test_certs.h"
#include "agent/internal/testutil/tinyproxy.h"
#include "agent/internal/testutil/tmpfs.h"
#include "agent/internal/testutil/wait.h"
#include "agent/internal/version/version.h"

namespace agent::e2e {
namespace {

using namespace std::chrono_literals;
// The agent's surroundings: processes, namespaces, peers, both databases.
using namespace testutil;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kAgent = VANDREL_AGENT_BIN;
// The agent syncing every 2 s, for tests that wait for sync passes.
const testutil::AgentCommand kFastSyncAgent(VANDREL_AGENT_BIN, {testutil::kFastSyncOption});

// snmpd's port on the loopback of host().
constexpr int kLoopbackSNMPPort = 1161;

constexpr const char* kSysUpTimeOID = ".1.3.6.1.2.1.1.3.0";
constexpr const char* kIfInOID = ".1.3.6.1.2.1.2.2.1.10.1";
constexpr const char* kIfOutOID = ".1.3.6.1.2.1.2.2.1.16.1";

std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n  -config string\n    \tpath to the agent's YAML config file (default "
         "\"agent-config.yaml\")\n";
}

// The line without its time stamp.
std::string Body(const LogLine& l) { return l.raw.size() > 20 ? l.raw.substr(20) : l.raw; }

std::vector<std::string> Messages(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const LogLine& l : lines) out.push_back(l.message);
  return out;
}

// A store that a stop cut short: the stop context cancelled it, interrupted
// its statement, or it came after the buffer was closed.
bool CutShortByStop(const LogLine& l) {
  if (l.message != "enqueue icmp sample failed" && l.message != "enqueue snmp sample failed") {
    return false;
  }
  const std::string err = l.Attr("error");
  return err.rfind("enqueueing sample: ", 0) == 0 &&
         (err.find("canceled") != std::string::npos || err.find("closed") != std::string::npos ||
          err.find("interrupt") != std::string::npos);
}

// The messages of the lines, without stores cut short by the stop.
std::vector<std::string> MessagesBesidesStop(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const LogLine& l : lines) {
    if (!CutShortByStop(l)) out.push_back(l.message);
  }
  return out;
}

// The machine id as the control plane prints it: the first of the two files
// that holds one, trimmed, and "" on a machine that has neither (most
// container images), since the control plane quotes an empty value.
std::string MachineIDField() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id = ReadFile(path);
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.front()))) id.erase(0, 1);
    if (!id.empty()) return base::QuoteIfNeeded(id);
  }
  return "\"\"";
}

class E2ETest : public ::testing::Test {
 protected:
  std::string WriteConfig(const config::Config& cfg, const std::string& name = "agent.yaml") const {
    return testutil::WriteConfig(cfg, dir_.File(name));
  }

  // Polls every second; the control plane address leads nowhere.
  config::Config Config() {
    config::Config cfg = AgentConfig();
    cfg.Buffer.Path = dir_.File("buffer.db");
    return cfg;
  }

  // For tests that account for every sample at the control plane, which
  // tell samples apart by device, metric, second and value. Two cycles a
  // second apart can share a second when the wake-up of one is late; two
  // seconds apart they cannot.
  config::Config SyncConfig(const TlsFiles& tls, const std::string& address) {
    config::Config cfg = Config();
    cfg.PollInterval = 2s;
    UseControlPlane(cfg, tls, address);
    return cfg;
  }

  testutil::TempDir dir_;
};

// Needs root: raw ICMP sockets, network namespaces, mounts.
//
// host() is a network namespace of the test's own, where the agent, the
// snmpd of its device 127.0.0.1 and the control plane run. Its loopback is
// private: a probe of 127.0.0.1 also sees every echo request that other
// programs send to that address, and fails on one that is not its own, so
// agents of tests running side by side must not share it.
class RootE2ETest : public E2ETest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for raw ICMP sockets and namespaces";
    host_ = std::make_unique<Netns>("host");
    ASSERT_TRUE(host_->ok()) << "cannot create a network namespace";
  }

  const std::string& host() const { return host_->name(); }
  const Netns& host_ns() const { return *host_; }

  std::unique_ptr<Netns> host_;
};

// Every sample that the buffer ever committed (its highest id) is either
// still buffered or arrived at the control plane, and nothing else arrived.
// With `exactly_once`, nothing arrived twice and no buffered sample arrived.
void ExpectNothingLost(const BufferContents& buf, const Received& got, bool exactly_once) {
  ASSERT_TRUE(buf.ok) << buf.error;
  ASSERT_TRUE(got.ok) << got.error;
  const std::set<StoredSample> received = got.Distinct();
  std::set<StoredSample> all = received;
  std::size_t pending_and_received = 0;
  for (const StoredSample& s : buf.rows) {
    if (!all.insert(s).second) ++pending_and_received;
  }
  EXPECT_EQ(static_cast<std::int64_t>(all.size()), buf.highest_id)
      << received.size() << " distinct samples received, " << buf.rows.size()
      << " still buffered, highest id " << buf.highest_id;
  if (exactly_once) {
    std::map<StoredSample, std::vector<std::int64_t>> batches;
    for (const StoredSample& s : got.rows) batches[s].push_back(s.id);
    std::ostringstream twice;
    for (const auto& [s, ids] : batches) {
      if (ids.size() < 2) continue;
      twice << "\n  " << s.device_ip << " " << s.metric_name << " at " << s.collected_at << " = "
            << s.value << " in batches";
      for (const std::int64_t id : ids) twice << " " << id;
    }
    EXPECT_EQ(got.rows.size(), received.size()) << "samples arrived more than once:" << twice.str();
    EXPECT_EQ(pending_and_received, 0u) << "buffered samples had already arrived";
  }
}

// ---- command line and start-up ----

struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
  std::vector<LogLine> lines;
};

class CommandLineTest : public E2ETest {
 protected:
  // Runs the production binary in `cwd` to its end.
  Outcome RunAgent(const std::vector<std::string>& args, const std::string& cwd) {
    const std::string n = std::to_string(++runs_);
    std::vector<std::string> argv = {kAgent};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, dir_.File("out-" + n), dir_.File("err-" + n), cwd);
    Outcome o;
    o.status = p.Wait(30s);
    o.out = ReadFile(dir_.File("out-" + n));
    o.err = ReadFile(dir_.File("err-" + n));
    AgentLog log(dir_.File("err-" + n));
    o.lines = log.Lines();
    return o;
  }

  std::string EmptyDir(const std::string& name) {
    const std::string d = dir_.File(name);
    std::filesystem::create_directories(d);
    return d;
  }

  int runs_ = 0;
};

TEST_F(CommandLineTest, HelpAndBadFlagsPrintUsageOnlyAndLogNothing) {
  const std::string usage = Usage(kAgent);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } kCases[] = {
      {{"-h"}, 0, usage},
      {{"--help"}, 0, usage},
      {{"-config", "x.yaml", "-help"}, 0, usage},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n" + usage},
      {{"--bogus=1"}, 2, "flag provided but not defined: -bogus\n" + usage},
      {{"-config"}, 2, "flag needs an argument: -config\n" + usage},
      {{"---config=x"}, 2, "bad flag syntax: ---config=x\n" + usage},
  };
  const std::string cwd = EmptyDir("cwd");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.back());
    const Outcome o = RunAgent(c.args, cwd);
    EXPECT_TRUE(ExitedWith(o.status, c.status)) << DescribeStatus(o.status);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(cwd)) << "a refused command line created files";
}

TEST_F(CommandLineTest, MissingDefaultConfigFileEndsWithStatusOne) {
  const Outcome o = RunAgent({}, EmptyDir("cwd"));
  EXPECT_TRUE(ExitedWith(o.status, 1)) << DescribeStatus(o.status);
  ASSERT_EQ(o.lines.size(), 2u) << o.err;
  EXPECT_EQ(Body(o.lines[0]),
            std::string("INFO starting vandrel agent version=") + agent::version::Version);
  EXPECT_EQ(Body(o.lines[1]),
            "ERROR loading config error=\"reading config file \\\"agent-config.yaml\\\": open "
            "agent-config.yaml: no such file or directory\"");
  for (const LogLine& l : o.lines) EXPECT_EQ(l.error, "") << l.raw;
  EXPECT_EQ(o.out, "");
}

TEST_F(CommandLineTest, InvalidConfigIsLoggedOnceWithEveryProblem) {
  const std::string cwd = EmptyDir("cwd");
  {
    SCOPED_TRACE("no tenant_id");
    config::Config cfg = Config();
    cfg.TenantID = "";
    const std::string path = WriteConfig(cfg, "no-tenant.yaml");
    const Outcome o = RunAgent({"-config", path}, cwd);
    EXPECT_TRUE(ExitedWith(o.status, 1)) << DescribeStatus(o.status);
    ASSERT_EQ(o.lines.size(), 2u) << o.err;
    EXPECT_EQ(Body(o.lines[1]), "ERROR loading config error=\"config: tenant_id is required\"");
  }
  {
    SCOPED_TRACE("three type errors");
    const std::string path = dir_.Write("types.yaml",
                                        "tenant_id: t\n"
                                        "agent_id: a\n"
                                        "control_plane:\n"
                                        "  address: \"127.0.0.1:1\"\n"
                                        "poll_interval: 30\n"
                                        "devices:\n"
                                        "  - ip: 10.0.0.1\n"
                                        "    snmp_port: 70000\n"
                                        "alerting:\n"
                                        "  telegram:\n"
                                        "    enabled: \"true\"\n");
    const Outcome o = RunAgent({"--config=" + path}, cwd);
    EXPECT_TRUE(ExitedWith(o.status, 1)) << DescribeStatus(o.status);
    ASSERT_EQ(o.lines.size(), 2u) << o.err;
    const LogLine& l = o.lines[1];
    EXPECT_EQ(l.error, "") << l.raw;
    EXPECT_EQ(l.message, "loading config");
    // One log line; the problems are escaped line feeds inside its value.
    EXPECT_NE(l.raw.find("unmarshal errors:\\n  line 5: "), std::string::npos) << l.raw;
    const std::string head = "parsing config file \"" + path + "\": yaml: unmarshal errors:\n";
    const std::string err = l.Attr("error");
    ASSERT_EQ(err.substr(0, head.size()), head) << err;
    std::vector<std::string> problems;
    std::istringstream rest(err.substr(head.size()));
    for (std::string p; std::getline(rest, p);) problems.push_back(p);
    // Each followed by the name of the expected type, whose wording is the
    // YAML reader's.
    const std::string kExpected[] = {
        "  line 5: cannot unmarshal !!int `30` into ",
        "  line 8: cannot unmarshal !!int `70000` into ",
        "  line 11: cannot unmarshal !!str `true` into ",
    };
    ASSERT_EQ(problems.size(), std::size(kExpected)) << err;
    for (std::size_t i = 0; i < problems.size(); ++i) {
      EXPECT_EQ(problems[i].substr(0, kExpected[i].size()), kExpected[i]);
      EXPECT_GT(problems[i].size(), kExpected[i].size()) << problems[i];
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(cwd));
}

TEST_F(CommandLineTest, BufferInMissingDirectoryEndsAtStartWithoutStopLine) {
  config::Config cfg = Config();
  cfg.Buffer.Path = dir_.File("missing/buffer.db");
  const Outcome o = RunAgent({"-config", WriteConfig(cfg)}, EmptyDir("cwd"));
  EXPECT_TRUE(ExitedWith(o.status, 1)) << DescribeStatus(o.status);
  ASSERT_EQ(o.lines.size(), 2u) << o.err;
  EXPECT_EQ(o.lines[0].message, "starting vandrel agent");
  EXPECT_EQ(o.lines[1].level, "ERROR");
  EXPECT_EQ(o.lines[1].message, "opening local buffer");
  EXPECT_EQ(o.lines[1].Attr("error").rfind("creating pending_metrics table: ", 0), 0u)
      << o.lines[1].raw;
  for (const LogLine& l : o.lines) EXPECT_EQ(l.error, "") << l.raw;
  EXPECT_FALSE(std::filesystem::exists(dir_.File("missing")));
}

// ---- stop signals ----

class StopSignalTest : public E2ETest {};

TEST_F(StopSignalTest, SigtermWhileIdleLogsStopLastAndExitsZero) {
  AgentProcess agent(kAgent, WriteConfig(Config()), dir_.path());
  ASSERT_TRUE(agent.WaitUntilCatchingSignals(20s)) << agent.log().Text();
  agent.process().Signal(SIGTERM);
  const auto status = agent.process().Wait(20s);
  EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
  agent.log().ExpectWellFormed();
  const auto lines = agent.log().Lines();
  EXPECT_EQ(Messages(lines),
            (std::vector<std::string>{"starting vandrel agent", "vandrel agent stopped"}));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Body(lines.back()), "INFO vandrel agent stopped");
  EXPECT_TRUE(std::filesystem::exists(dir_.File("buffer.db")));
}

TEST_F(StopSignalTest, SecondSignalWhileStoppingChangesNothing) {
  const std::string config = WriteConfig(Config());
  // Both signals arrive, as pending ones, once the agent takes stop signals
  // itself and before it has handled the first: it is stopped (SIGSTOP)
  // the moment it blocks them and resumed with both waiting. The second
  // must neither stop it twice nor end the process when the agent gives
  // the signals their default action back. Which of its threads runs first
  // after the resume varies, hence several rounds.
  int killed = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    AgentProcess agent(kAgent, config, dir_.path());
    ASSERT_TRUE(agent.WaitUntilBlockingStopSignals(20s)) << agent.log().Text();
    agent.process().Signal(SIGSTOP);
    agent.process().Signal(round % 2 == 0 ? SIGTERM : SIGINT);
    agent.process().Signal(round % 2 == 0 ? SIGINT : SIGTERM);
    agent.process().Signal(SIGCONT);
    const auto status = agent.process().Wait(20s);
    EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
    killed += status && WIFSIGNALED(*status) ? 1 : 0;
    agent.log().ExpectWellFormed();
    EXPECT_EQ(Messages(agent.log().Lines()),
              (std::vector<std::string>{"starting vandrel agent", "vandrel agent stopped"}));
  }
  std::cout << "[ measure  ] killed by the second signal in " << killed << " of 10 rounds\n";
}

// ---- under a service manager ----

// The agent as systemd runs it with Type=notify: $NOTIFY_SOCKET names a unix
// datagram socket that waits for READY=1 and STOPPING=1, and
// $JOURNAL_STREAM the device and inode of the journal's stream, which
// standard error may or may not be. Here a real datagram socket stands in
// for the manager and a file for the stream.
class ServiceManagerTest : public E2ETest {
 protected:
  void SetUp() override {
    // The agent inherits the test's environment, whose values would come first.
    unsetenv("NOTIFY_SOCKET");
    unsetenv("JOURNAL_STREAM");
  }
};

// "DEVICE:INODE" of the file at `path`, as systemd writes $JOURNAL_STREAM.
std::string StreamOf(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST_F(ServiceManagerTest, ReadyOnceStartedStoppingAtTheStopAndPrioritiesOnlyOnTheJournal) {
  enum class Notify { kNone, kPath, kAbstract };
  enum class Journal { kNone, kStderr, kStdout };
  const struct {
    const char* name;
    Notify notify;
    Journal journal;  // the stream that $JOURNAL_STREAM names
    bool loadable;    // the configuration
  } cases[] = {
      {"systemd, stderr to the journal", Notify::kPath, Journal::kStderr, true},
      {"systemd, abstract socket, stderr to a file", Notify::kAbstract, Journal::kStdout, true},
      {"outside systemd", Notify::kNone, Journal::kNone, true},
      {"systemd, configuration not loadable", Notify::kPath, Journal::kStderr, false},
      {"outside systemd, configuration not loadable", Notify::kNone, Journal::kNone, false},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(++run);
    const std::string out_path = dir_.Write("out-" + n, "");
    const std::string err_path = dir_.Write("err-" + n, "");
    std::unique_ptr<testutil::DatagramSocket> manager;
    std::vector<std::string> env;
    if (c.notify != Notify::kNone) {
      manager = std::make_unique<testutil::DatagramSocket>(
          c.notify == Notify::kPath ? dir_.File("notify-" + n)
                                    : "@vandrel-e2e-notify-" + std::to_string(getpid()) + "-" + n);
      ASSERT_TRUE(manager->ok());
      env.push_back("NOTIFY_SOCKET=" + manager->name());
    }
    if (c.journal != Journal::kNone) {
      env.push_back("JOURNAL_STREAM=" +
                    StreamOf(c.journal == Journal::kStderr ? err_path : out_path));
    }
    config::Config cfg = Config();
    if (!c.loadable) cfg.TenantID = "";
    Process agent(kFastSyncAgent.Argv(WriteConfig(cfg, "agent-" + n + ".yaml")), out_path, err_path,
                  dir_.path(), env);

    std::vector<std::string> want_messages = {"starting vandrel agent", "loading config"};
    std::vector<std::string> want_reports;
    std::vector<std::string> reports;
    if (c.loadable) {
      if (manager) {
        // Ready means started: the start line is out, and a stop signal
        // from now on stops the agent cleanly.
        const auto ready = manager->Receive(20s);
        ASSERT_TRUE(ready) << "no report within 20 s; " << ReadFile(err_path);
        reports.push_back(*ready);
        EXPECT_NE(ReadFile(err_path).find("INFO starting vandrel agent"), std::string::npos);
      }
      // The first sync tick, 2 s after start, fails to dial (no TLS files).
      const auto dial_failed = [&] {
        return ReadFile(err_path).find(" WARN dialing control plane failed") != std::string::npos;
      };
      ASSERT_TRUE(testutil::WaitFor(dial_failed, 20s)) << ReadFile(err_path);
      agent.Signal(SIGTERM);
      const auto status = agent.Wait(20s);
      EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
      want_messages = {"starting vandrel agent", "dialing control plane failed, will retry",
                       "vandrel agent stopped"};
      want_reports = {"READY=1", "STOPPING=1"};
    } else {
      const auto status = agent.Wait(20s);
      EXPECT_TRUE(ExitedWith(status, 1)) << DescribeStatus(status);
    }
    // The process has ended: whatever it sent is queued. Status lines come
    // after every cycle and sync pass, between the two reports.
    if (manager) {
      for (std::string& r : manager->Queued()) reports.push_back(std::move(r));
      int statuses = 0;
      std::erase_if(reports, [&statuses](const std::string& r) {
        const bool status = r == "STATUS=0 devices (0 down), 0 samples buffered, no sync yet";
        statuses += status ? 1 : 0;
        return status;
      });
      EXPECT_EQ(reports, want_reports);
      if (c.loadable) {
        EXPECT_GE(statuses, 2);  // the first cycle and the failed dial
      }
    }

    // Each line is the log format exactly, led by its priority when and only
    // when standard error is the stream that $JOURNAL_STREAM names.
    const bool prefixed = c.journal == Journal::kStderr;
    std::vector<std::string> messages;
    std::istringstream text(ReadFile(err_path));
    for (std::string line; std::getline(text, line);) {
      std::string plain = line;
      if (prefixed) {
        ASSERT_GE(line.size(), 3u) << line;
        plain = line.substr(3);
      }
      const LogLine parsed = ParseLogLine(plain);
      EXPECT_EQ(parsed.error, "") << line;
      if (prefixed) {
        const std::string want = parsed.level == "WARN"    ? "<4>"
                                 : parsed.level == "ERROR" ? "<3>"
                                                           : "<6>";
        EXPECT_EQ(line.substr(0, 3), want) << line;
      }
      messages.push_back(parsed.message);
    }
    EXPECT_EQ(messages, want_messages);
  }
}

// ---- the agent's own health ----

class AgentHealthTest : public RootE2ETest {};

// Under a stand-in for systemd that asks for a 2-second watchdog, twice on
// one buffer: the agent reports ready, a status line after every cycle and
// watchdog pings; and the metrics file it leaves at the stop, read by the
// Python client's parser, tells exactly what the buffer file holds.
TEST_F(AgentHealthTest, MetricsFileAtTheStopAgreesWithTheBufferAndTheManagerHearsStatusAndPings) {
  Snmpd local(dir_.path(), "127.0.0.1", kLoopbackSNMPPort, "public", host());
  ASSERT_TRUE(local.ok()) << "snmpd on loopback did not come up";
  config::Config cfg = Config();
  // 192.0.2.1 has no route in the namespace: both probes fail at once.
  cfg.Devices = {SNMPDevice("127.0.0.1", local.port()), SNMPDevice("192.0.2.1")};
  std::filesystem::create_directory(dir_.File("textfile"));
  cfg.MetricsFile = dir_.File("textfile/vandrel.prom");
  const std::string config = WriteConfig(cfg);

  std::int64_t committed_before = 0;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string n = std::to_string(run);
    DatagramSocket manager(dir_.File("notify-" + n));
    ASSERT_TRUE(manager.ok());
    Process agent(ExecIn(host(), {kAgent, "-config", config}), "", dir_.File("err-" + n),
                  dir_.path(), {"NOTIFY_SOCKET=" + manager.name(), "WATCHDOG_USEC=2000000"});
    std::vector<std::string> got;
    const auto until = Clock::now() + 4s;
    while (Clock::now() < until) {
      if (auto d = manager.Receive(100ms)) got.push_back(std::move(*d));
    }
    agent.Signal(SIGTERM);
    const auto status = agent.Wait(20s);
    ASSERT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status) << ReadFile(dir_.File("err-" + n));
    for (std::string& d : manager.Queued()) got.push_back(std::move(d));

    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "READY=1");
    // A cycle that the stop found running still ends, with its status line.
    EXPECT_EQ(std::count(got.begin(), got.end(), "STOPPING=1"), 1);
    int pings = 0;
    int statuses = 0;
    for (const std::string& d : got) {
      if (d == "WATCHDOG=1") ++pings;
      if (d.rfind("STATUS=", 0) != 0) continue;
      ++statuses;
      EXPECT_EQ(d.rfind("STATUS=2 devices (1 down), ", 0), 0u) << d;
      EXPECT_NE(d.find(" samples buffered (oldest "), std::string::npos) << d;
      EXPECT_NE(d.find("), no sync yet"), std::string::npos) << d;
    }
    // A cycle at once and then every second; pings every half second.
    EXPECT_GE(statuses, 3);
    EXPECT_GE(pings, 5);

    const BufferContents buf = ReadBuffer(cfg.Buffer.Path);
    ASSERT_TRUE(buf.ok) << buf.error;
    ASSERT_FALSE(buf.rows.empty());
    const PrometheusText file = ParsePrometheusFile(cfg.MetricsFile);
    ASSERT_EQ(file.error, "");
    EXPECT_EQ(file.Value("vandrel_buffer_rows"), static_cast<double>(buf.rows.size()));
    EXPECT_EQ(file.Value("vandrel_buffer_oldest_sample_timestamp_seconds"),
              static_cast<double>(buf.rows.front().collected_at));
    EXPECT_EQ(file.Value("vandrel_samples_committed_total"),
              static_cast<double>(buf.highest_id - committed_before));
    EXPECT_EQ(file.Value("vandrel_samples_shipped_total"), 0);
    EXPECT_EQ(file.Value("vandrel_devices"), 2);
    EXPECT_EQ(file.Value("vandrel_device_up{device=\"127.0.0.1\"}"), 1);
    EXPECT_EQ(file.Value("vandrel_device_up{device=\"192.0.2.1\"}"), 0);
    EXPECT_GE(file.Value("vandrel_poll_cycles_total"), 3);
    EXPECT_EQ(file.Value("vandrel_last_successful_sync_timestamp_seconds"), 0);
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_.File("textfile"))) {
      files.push_back(e.path().filename());
    }
    EXPECT_EQ(files, std::vector<std::string>{"vandrel.prom"});
    committed_before = buf.highest_id;
  }
}

// ---- polling into the buffer ----

class PollingTest : public RootE2ETest {};

TEST_F(PollingTest, EveryIntervalStoresOneRttAndThreeSNMPRowsPerDeviceInOrder) {
  Netns device_ns("poll");
  ASSERT_TRUE(device_ns.ok());
  VethLink link(&host_ns(), &device_ns, 0);
  ASSERT_TRUE(link.ok());
  Snmpd local(dir_.path(), "127.0.0.1", kLoopbackSNMPPort, "public", host());
  ASSERT_TRUE(local.ok()) << "snmpd on loopback did not come up";
  Snmpd remote(dir_.path(), link.b_ip(), 161, "public", device_ns.name());
  ASSERT_TRUE(remote.ok()) << "snmpd in " << device_ns.name() << " did not come up";

  config::Config cfg = Config();
  // The namespace device relies on the default SNMP port.
  cfg.Devices = {SNMPDevice("127.0.0.1", local.port()), SNMPDevice(link.b_ip())};
  const std::string config = WriteConfig(cfg);

  // One cycle of both devices, in configuration order, as the rows of the
  // buffer show it.
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> cycle = {
      {"127.0.0.1", "icmp_rtt_ms"}, {"127.0.0.1", "sysUpTime"},
      {"127.0.0.1", "ifInOctets.1"}, {"127.0.0.1", "ifOutOctets.1"},
      {link.b_ip(), "icmp_rtt_ms"}, {link.b_ip(), "sysUpTime"},
      {link.b_ip(), "ifInOctets.1"}, {link.b_ip(), "ifOutOctets.1"},
  };
  // clang-format on

  BufferContents first;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    AgentProcess agent(kAgent, config, dir_.path(), host());
    ASSERT_TRUE(agent.WaitUntilCatchingSignals(20s)) << agent.log().Text();
    const auto started = Clock::now();
    std::this_thread::sleep_for(run == 0 ? 4500ms : 2500ms);
    const double ran = std::chrono::duration<double>(Clock::now() - started).count();
    const auto status = agent.Stop();
    ASSERT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
    agent.log().ExpectWellFormed();
    EXPECT_EQ(MessagesBesidesStop(agent.log().Lines()),
              (std::vector<std::string>{"starting vandrel agent", "vandrel agent stopped"}))
        << agent.log().Text();

    const BufferContents buf = ReadBuffer(cfg.Buffer.Path);
    ASSERT_TRUE(buf.ok) << buf.error;
    // Rows of this run, after those of the run before, which are unchanged.
    ASSERT_GE(buf.rows.size(), first.rows.size());
    for (std::size_t i = 0; i < first.rows.size(); ++i) {
      EXPECT_EQ(buf.rows[i].id, first.rows[i].id);
      EXPECT_FALSE(buf.rows[i] < first.rows[i] || first.rows[i] < buf.rows[i]) << "row " << i;
    }
    const std::vector<StoredSample> rows(buf.rows.begin() + static_cast<long>(first.rows.size()),
                                         buf.rows.end());
    EXPECT_EQ(buf.highest_id, static_cast<std::int64_t>(buf.rows.size()));

    // Cycles at start and then once a second; a stop during a cycle may cut
    // its last device short.
    const std::size_t cycles = rows.size() / cycle.size();
    EXPECT_GE(static_cast<double>(cycles), ran - 1.0) << rows.size() << " rows in " << ran << " s";
    EXPECT_LE(static_cast<double>(cycles), ran + 2.0) << rows.size() << " rows in " << ran << " s";
    std::map<std::string, std::vector<std::int64_t>> rtt_seconds;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const StoredSample& s = rows[i];
      SCOPED_TRACE("row id " + std::to_string(s.id));
      EXPECT_EQ(s.id, (i == 0 ? first.highest_id : rows[i - 1].id) + 1);
      const auto& [device, metric] = cycle[i % cycle.size()];
      EXPECT_EQ(s.device_ip, device);
      EXPECT_EQ(s.metric_name, metric);
      if (metric == "icmp_rtt_ms") {
        EXPECT_EQ(s.type, 2);
        EXPECT_EQ(s.oid, "");
        EXPECT_EQ(s.unit, "ms");
        EXPECT_GE(s.value, 0.0);
        EXPECT_LT(s.value, 3000.0);
        rtt_seconds[device].push_back(s.collected_at);
      } else {
        EXPECT_EQ(s.type, 1);
        EXPECT_EQ(s.oid, metric == "sysUpTime"      ? kSysUpTimeOID
                         : metric == "ifInOctets.1" ? kIfInOID
                                                    : kIfOutOID);
        EXPECT_EQ(s.unit, metric == "sysUpTime" ? "ticks" : "bytes");
      }
    }
    // One probe per device and interval: consecutive probes a second apart
    // (two when the wake-up straddles a second boundary).
    for (const auto& [device, seconds] : rtt_seconds) {
      for (std::size_t i = 1; i < seconds.size(); ++i) {
        EXPECT_GE(seconds[i] - seconds[i - 1], 0) << device;
        EXPECT_LE(seconds[i] - seconds[i - 1], 2) << device;
      }
    }
    first = buf;
  }
}

// ---- alerts ----

class AlertTest : public RootE2ETest {};

TEST_F(AlertTest, LinkDownAndUpSendOneAlertEachToTheBotApi) {
  Netns agent_ns("agt");
  Netns device_ns("dev");
  ASSERT_TRUE(agent_ns.ok() && device_ns.ok());
  VethLink link(&agent_ns, &device_ns, 0);
  ASSERT_TRUE(link.ok());
  Snmpd device(dir_.path(), link.b_ip(), 161, "public", device_ns.name());
  ASSERT_TRUE(device.ok());
  BotApiInNetns bot_api(agent_ns, dir_.path());
  ASSERT_TRUE(bot_api.ok()) << ReadFile(dir_.File("botapi/server.out"));

  const std::string token = "123456789:AAE2e-test_Token";
  const std::string chat = "-1001234567890";
  config::Config cfg = Config();
  cfg.Devices = {SNMPDevice(link.b_ip())};
  cfg.Alerting.Telegram.Enabled = true;
  cfg.Alerting.Telegram.BotToken = token;
  cfg.Alerting.Telegram.ChatID = chat;
  AgentProcess agent(kAgent, WriteConfig(cfg), dir_.path(), agent_ns.name());
  const AgentLog& log = agent.log();
  ASSERT_TRUE(agent.WaitUntilCatchingSignals(20s)) << log.Text();

  // Up from the first probe on: the first probe never alerts.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(bot_api.Requests().size(), 0u);
  EXPECT_EQ(log.Count("icmp poll failed"), 0u) << log.Text();
  // No HTTP library in the process until an alert is sent.
  const std::string maps = "/proc/" + std::to_string(agent.pid()) + "/maps";
  EXPECT_EQ(ReadFile(maps).find("libcurl"), std::string::npos);

  ASSERT_TRUE(link.SetBUp(false));
  ASSERT_TRUE(bot_api.WaitForRequests(1, 20s)) << log.Text();
  EXPECT_NE(ReadFile(maps).find("/libcurl.so.4"), std::string::npos);
  // Two failing cycles: the second sends nothing.
  ASSERT_TRUE(log.WaitFor("icmp poll failed", 2, 40s)) << log.Text();
  EXPECT_EQ(bot_api.Requests().size(), 1u);

  ASSERT_TRUE(link.SetBUp(true));
  ASSERT_TRUE(bot_api.WaitForRequests(2, 30s)) << log.Text();
  // A few more cycles up: nothing more.
  std::this_thread::sleep_for(3000ms);

  const auto requests = bot_api.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const char* kStates[] = {"DOWN", "UP"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].Path(), "/bot" + token + "/sendMessage");
    EXPECT_EQ(requests[i].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[i].body, "{\"chat_id\":\"" + chat + "\",\"text\":\"Vandrel: device " +
                                    link.b_ip() + " is " + kStates[i] + "\"}");
  }

  const auto status = agent.Stop();
  EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
  log.ExpectWellFormed();
  for (const LogLine& l : log.WithMessage("icmp poll failed")) {
    EXPECT_EQ(l.Attr("device"), link.b_ip());
    EXPECT_EQ(l.Attr("error").rfind("no icmp reply from " + link.b_ip() + ": ", 0), 0u) << l.raw;
  }
  EXPECT_GE(log.Count("snmp poll failed"), 1u);
  EXPECT_EQ(log.Count("local alert failed"), 0u) << log.Text();
  EXPECT_EQ(log.Text().find(token), std::string::npos) << "the bot token reached the log";

  // A device that is down when the agent starts: its first probe fails and
  // sends nothing either.
  ASSERT_TRUE(link.SetBUp(false));
  AgentProcess restarted(kAgent, WriteConfig(cfg), dir_.path(), agent_ns.name());
  ASSERT_TRUE(restarted.WaitUntilCatchingSignals(20s)) << restarted.log().Text();
  ASSERT_TRUE(restarted.log().WaitFor("icmp poll failed", 1, 20s)) << restarted.log().Text();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(bot_api.Requests().size(), 2u);
  const auto restarted_status = restarted.Stop();
  EXPECT_TRUE(ExitedWith(restarted_status, 0)) << DescribeStatus(restarted_status);
  restarted.log().ExpectWellFormed();
}

// A proxy setting with a password, in each form that once reached a log
// line: neither the failed dials nor the failed alerts show four bytes of
// the password in a row. The control plane's address has no route, and the
// proxy (port 9 on the agent's loopback) is not there.
TEST_F(AlertTest, NoPieceOfAProxyPasswordReachesStandardError) {
  Netns agent_ns("agt");
  Netns device_ns("dev");
  ASSERT_TRUE(agent_ns.ok() && device_ns.ok());
  VethLink link(&agent_ns, &device_ns, 0);
  ASSERT_TRUE(link.ok());
  BotApiInNetns bot_api(agent_ns, dir_.path());
  ASSERT_TRUE(bot_api.ok()) << ReadFile(dir_.File("botapi/server.out"));
  TlsFiles tls(dir_.File("tls"));

  config::Config cfg = SyncConfig(tls, "10.255.255.1:443");
  cfg.PollInterval = 1s;
  cfg.Devices = {SNMPDevice(link.b_ip())};
  cfg.Alerting.Telegram.Enabled = true;
  cfg.Alerting.Telegram.BotToken = "123456789:AAE2e-proxy_Token";
  cfg.Alerting.Telegram.ChatID = "42";
  const std::string config = WriteConfig(cfg);
  const struct {
    const char* variable;
    const char* value;
    std::string password;
    const char* sync_failure;  // the log line of a failed dial or registration
    bool alert_fails;
  } kCases[] = {
      {"https_proxy", "http://alice:s3cr3t%2Fx@127.0.0.1:9", "s3cr3t/x",
       "registering with control plane failed, will retry", true},
      {"https_proxy", "http://alice:s3cr3t/x@127.0.0.1:9", "s3cr3t/x",
       "dialing control plane failed, will retry", true},
      {"https_proxy", "http://alice:secret", "secret", "dialing control plane failed, will retry",
       true},
      {"HTTPS_PROXY", "alice:pw://x@127.0.0.1:9", "pw://x",
       "dialing control plane failed, will retry", true},
      {"https_proxy", "socks9://alice:s3cr3t@127.0.0.1:9", "s3cr3t",
       "dialing control plane failed, will retry", true},
      // Alerts go through a SOCKS proxy, which the control plane cannot use.
      {"https_proxy", "socks5h://alice:s3cr3t-pw@127.0.0.1:9", "s3cr3t-pw",
       "dialing control plane failed, will retry", true},
      // all_proxy is the alert sender's alone: the control plane goes direct.
      {"all_proxy", "socks5h://alice:s3cr3t-pw@127.0.0.1:9", "s3cr3t-pw",
       "registering with control plane failed, will retry", true},
      // Not a setting for HTTPS: both go direct, the alert reaches the Bot API.
      {"http_proxy", "http://alice:s3cr3t-pw@127.0.0.1:9", "s3cr3t-pw",
       "registering with control plane failed, will retry", false},
  };
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy",
                           "ALL_PROXY", "http_proxy", "HTTP_PROXY", "grpc_proxy"}) {
    ::unsetenv(name);
  }
  std::size_t alerts = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    ASSERT_TRUE(link.SetBUp(true));
    // The agent takes the test's environment.
    ::setenv(c.variable, c.value, 1);
    AgentProcess agent(kFastSyncAgent, config, dir_.path(), agent_ns.name());
    ::unsetenv(c.variable);
    const AgentLog& log = agent.log();
    ASSERT_TRUE(agent.WaitUntilCatchingSignals(20s)) << log.Text();
    ASSERT_TRUE(log.WaitFor("snmp poll failed", 1, 20s)) << log.Text();  // probed up first
    ASSERT_TRUE(link.SetBUp(false));
    if (c.alert_fails) {
      ASSERT_TRUE(log.WaitFor("local alert failed", 1, 30s)) << log.Text();
    } else {
      ASSERT_TRUE(bot_api.WaitForRequests(++alerts, 30s)) << log.Text();
    }
    ASSERT_TRUE(log.WaitFor(c.sync_failure, 1, 30s)) << log.Text();
    const auto status = agent.Stop();
    EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
    log.ExpectWellFormed();
    const std::string text = log.Text();
    for (std::size_t i = 0; i + 4 <= c.password.size(); ++i) {
      EXPECT_EQ(text.find(c.password.substr(i, 4)), std::string::npos)
          << "\"" << c.password.substr(i, 4) << "\" in:\n"
          << text;
    }
  }
}

// ---- stop in the middle of a cycle ----

class StopDuringCycleTest : public RootE2ETest {};

TEST_F(StopDuringCycleTest, SigtermDuringSilentDeviceProbesExitsAtOnce) {
  Netns silent_ns("sil");
  ASSERT_TRUE(silent_ns.ok());
  VethLink link(nullptr, &silent_ns, 0);
  ASSERT_TRUE(link.ok());
  ASSERT_EQ(RunCommand(silent_ns.Exec({"sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"})),
            0);
  // snmpd that knows another community: the agent's requests get silence,
  // as from a device that is not there, and each SNMP poll waits out both
  // attempts. A cycle takes about 13 s.
  Snmpd snmpd(dir_.path(), link.b_ip(), 161, "not-public", silent_ns.name());
  ASSERT_TRUE(snmpd.ok());

  config::Config cfg = Config();
  cfg.Devices = {SNMPDevice(link.b_ip())};
  const std::string config = WriteConfig(cfg);
  const struct {
    const char* when;
    std::chrono::milliseconds after;
  } kMoments[] = {
      {"in the ICMP wait", 700ms},
      {"in the first SNMP attempt", 5000ms},
      {"in the second SNMP attempt", 10000ms},
  };
  for (const auto& m : kMoments) {
    SCOPED_TRACE(m.when);
    AgentProcess agent(kAgent, config, dir_.path());
    ASSERT_TRUE(agent.WaitUntilCatchingSignals(20s)) << agent.log().Text();
    std::this_thread::sleep_for(m.after);
    const auto signalled = Clock::now();
    agent.process().Signal(SIGTERM);
    const auto status = agent.process().Wait(20s);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - signalled);
    RecordProperty(std::string("exit_ms_") + std::to_string(m.after.count()),
                   static_cast<int>(took.count()));
    std::cout << "[ measure  ] stop " << m.when << ": exit after " << took.count() << " ms\n";
    EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
    // Not waiting for the probe that is running: far less than its 3 s or
    // 5 s wait.
    EXPECT_LT(took, 2000ms);
    agent.log().ExpectWellFormed();
    const auto lines = agent.log().Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().message, "vandrel agent stopped") << agent.log().Text();
    EXPECT_EQ(agent.log().Count("vandrel agent stopped"), 1u);
    EXPECT_EQ(agent.log().Count("icmp poll failed"), m.after > 3500ms ? 1u : 0u)
        << agent.log().Text();
  }
}

TEST_F(StopDuringCycleTest, SigtermDuringEnqueueHeavyCyclesExitsCleanly) {
  Snmpd snmpd(dir_.path(), "127.0.0.1", kLoopbackSNMPPort, "public", host());
  ASSERT_TRUE(snmpd.ok());
  config::Config cfg = Config();
  cfg.Devices.assign(50, SNMPDevice("127.0.0.1", snmpd.port()));
  const std::string config = WriteConfig(cfg);

  std::random_device seed_source;
  const unsigned seed = seed_source();
  RecordProperty("seed", static_cast<int>(seed & 0x7fffffff));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_ms(200, 3000);
  for (int round = 0; round < 4; ++round) {
    const int delay = delay_ms(rng);
    SCOPED_TRACE("round " + std::to_string(round) + ", stop after " + std::to_string(delay) +
                 " ms, seed " + std::to_string(seed));
    AgentProcess agent(kAgent, config, dir_.path(), host());
    ASSERT_TRUE(agent.WaitUntilCatchingSignals(20s)) << agent.log().Text();
    std::this_thread::sleep_for(milliseconds(delay));
    const auto signalled = Clock::now();
    agent.process().Signal(SIGTERM);
    const auto status = agent.process().Wait(20s);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - signalled);
    std::size_t cut_short = 0;
    for (const LogLine& l : agent.log().Lines()) cut_short += CutShortByStop(l) ? 1u : 0u;
    std::cout << "[ measure  ] stop after " << delay << " ms of busy cycles: exit after "
              << took.count() << " ms, " << cut_short << " stores cut short\n";
    EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
    EXPECT_LT(took, 2000ms);
    agent.log().ExpectWellFormed();
    EXPECT_EQ(agent.log().Count("vandrel agent stopped"), 1u);
    // What a stop may cut short is a store, with the cancellation or the
    // closed buffer as the reason; nothing else fails.
    for (const LogLine& l : agent.log().Lines()) {
      if (l.level != "INFO") {
        EXPECT_TRUE(CutShortByStop(l)) << l.raw;
      }
    }
  }
  // Whatever the stops interrupted, the buffer holds every committed row.
  const BufferContents buf = ReadBuffer(cfg.Buffer.Path);
  ASSERT_TRUE(buf.ok) << buf.error;
  EXPECT_GT(buf.highest_id, 0);
  EXPECT_EQ(static_cast<std::int64_t>(buf.rows.size()), buf.highest_id);
  std::cout << "[ measure  ] " << buf.highest_id << " samples stored in all rounds\n";
}

// ---- sync with the control plane ----

// What the control plane prints for the agent's registration.
std::string RegistrationLine() {
  return std::string("registered tenant=tenant-e2e agent=agent-e2e version=") +
         agent::version::Version + " host=edge-gw-e2e machine=" + MachineIDField() +
         " os=linux arch=" VANDREL_ARCH;
}

class SyncTest : public E2ETest {};
class SyncWithDevicesTest : public RootE2ETest {};

TEST_F(SyncWithDevicesTest, ShipsEverySampleOnceAcrossAControlPlaneRestart) {
  TlsFiles tls(dir_.File("tls"));
  Snmpd snmpd(dir_.path(), "127.0.0.1", kLoopbackSNMPPort, "public", host());
  ASSERT_TRUE(snmpd.ok());
  const std::string cp_db = dir_.File("cp.db");
  auto cp = std::make_unique<ControlPlaneProcess>(tls, cp_db, dir_.File("cp1.out"),
                                                  std::vector<std::string>{}, 0, host());
  ASSERT_TRUE(cp->ok());
  const int port = cp->port();

  config::Config cfg = SyncConfig(tls, cp->address());
  cfg.Devices = {SNMPDevice("127.0.0.1", snmpd.port())};
  AgentProcess agent(kFastSyncAgent, WriteConfig(cfg), dir_.path(), host());
  const AgentLog& log = agent.log();
  ASSERT_TRUE(agent.WaitUntilCatchingSignals(20s)) << log.Text();

  // The first tick registers and drains in the same tick.
  ASSERT_TRUE(log.WaitFor("synced buffered samples", 2, 20s)) << log.Text();
  const auto outputs = cp->OutputLines();
  ASSERT_GE(outputs.size(), 3u);
  EXPECT_EQ(outputs[1], RegistrationLine());
  EXPECT_EQ(outputs[2].rfind("batch agent=agent-e2e batch_id=", 0), 0u) << outputs[2];
  EXPECT_EQ(cp->Count("registered "), 1u);
  // The ticks go on: the lines up to the second pass, whatever came after.
  std::vector<std::string> sync_lines;
  for (const LogLine& l : log.Lines()) {
    if (l.message != "starting vandrel agent") sync_lines.push_back(l.message);
  }
  ASSERT_GE(sync_lines.size(), 3u) << log.Text();
  sync_lines.resize(3);
  EXPECT_EQ(sync_lines,
            (std::vector<std::string>{"registered with control plane", "synced buffered samples",
                                      "synced buffered samples"}));

  // Stopped right after a pass, the control plane misses no answer.
  const std::size_t passes = log.Count("synced buffered samples");
  ASSERT_TRUE(log.WaitFor("synced buffered samples", passes + 1, 10s));
  ASSERT_TRUE(ExitedWith(cp->Stop(), 0));
  const std::int64_t down_at = UnixNow();
  ASSERT_TRUE(log.WaitFor("registering with control plane failed, will retry", 2, 20s))
      << log.Text();
  // The registered client fails its next pass; later ticks fail to register.
  const auto failed = log.WithMessage("sync failed, will retry");
  ASSERT_EQ(failed.size(), 1u) << log.Text();
  EXPECT_EQ(failed[0].Attr("samples_sent_before_failure"), "0");
  for (const LogLine& l : log.WithMessage("registering with control plane failed, will retry")) {
    EXPECT_EQ(l.Attr("error").rfind("registering agent: rpc error: code = Unavailable desc = ", 0),
              0u)
        << l.raw;
  }

  const std::int64_t up_at = UnixNow();
  cp = std::make_unique<ControlPlaneProcess>(tls, cp_db, dir_.File("cp2.out"),
                                             std::vector<std::string>{}, port, host());
  ASSERT_TRUE(cp->ok()) << "control plane did not come back on port " << port;
  const std::size_t before_restart = log.Count("synced buffered samples");
  ASSERT_TRUE(log.WaitFor("synced buffered samples", before_restart + 2, 20s)) << log.Text();
  EXPECT_EQ(log.Count("registered with control plane"), 2u);

  const auto status = agent.Stop();
  EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
  log.ExpectWellFormed();
  ASSERT_TRUE(ExitedWith(cp->Stop(), 0));

  const BufferContents buf = ReadBuffer(cfg.Buffer.Path);
  const Received got = ReadReceived(cp_db);
  ExpectNothingLost(buf, got, /*exactly_once=*/true);
  std::size_t collected_while_down = 0;
  for (const StoredSample& s : got.rows) {
    collected_while_down += s.collected_at > down_at && s.collected_at < up_at ? 1 : 0;
  }
  EXPECT_GT(collected_while_down, 0u) << "nothing collected while the control plane was down";
  std::cout << "[ measure  ] " << got.rows.size() << " samples shipped, " << buf.rows.size()
            << " still buffered, " << collected_while_down << " collected while down\n";
}

TEST_F(SyncTest, UnreadableCaFileFailsEveryDial) {
  TlsFiles tls(dir_.File("tls"));
  ControlPlaneProcess cp(tls, dir_.File("cp.db"), dir_.File("cp.out"));
  ASSERT_TRUE(cp.ok());
  config::Config cfg = SyncConfig(tls, cp.address());
  cfg.ControlPlane.TLS.CACert = dir_.File("tls/missing-ca.pem");
  AgentProcess agent(kFastSyncAgent, WriteConfig(cfg), dir_.path());
  const AgentLog& log = agent.log();
  ASSERT_TRUE(agent.WaitUntilCatchingSignals(20s)) << log.Text();
  ASSERT_TRUE(log.WaitFor("dialing control plane failed, will retry", 3, 20s)) << log.Text();
  const auto status = agent.Stop();
  EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
  log.ExpectWellFormed();

  for (const LogLine& l : log.Lines()) {
    if (l.message == "starting vandrel agent" || l.message == "vandrel agent stopped") continue;
    EXPECT_EQ(l.message, "dialing control plane failed, will retry");
    EXPECT_EQ(l.Attr("error").rfind("loading tls credentials: reading CA cert \"" +
                                        cfg.ControlPlane.TLS.CACert + "\": ",
                                    0),
              0u)
        << l.raw;
  }
  EXPECT_EQ(cp.Count("registered "), 0u);
}

// HTTPS_PROXY set, and both peers of the agent on a namespace address that
// only the proxy reaches: the control plane, and a stand-in for the Bot API
// under its own name (the name resolves to that address in the agent's
// namespace too, so only the route is missing). The agent registers, and a
// device whose link goes down and up brings one alert each, through the
// proxy's tunnels.
TEST_F(SyncTest, RegistersAndAlertsThroughAnHttpsProxy) {
  std::string why;
  if (!testutil::NetnsAvailable(&why)) GTEST_SKIP() << why;
  Netns agent_ns("agt");
  Netns device_ns("dev");
  ASSERT_TRUE(agent_ns.ok() && device_ns.ok());
  VethLink device(&agent_ns, &device_ns);
  ASSERT_TRUE(device.ok()) << device.error();
  testutil::ProxiedNetwork net({.client = &agent_ns, .destination_names = {"api.telegram.org"}});
  ASSERT_TRUE(net.ok()) << net.error();
  TlsFiles tls(dir_.File("tls"), {net.destination_address()});
  ControlPlaneProcess cp(tls, dir_.File("cp.db"), dir_.File("cp.out"), {}, 0,
                         net.destination().name(), net.destination_address());
  ASSERT_TRUE(cp.ok()) << ReadFile(dir_.File("cp.out.stderr"));
  BotApiInNetns bot_api(net.destination(), agent_ns, dir_.path());
  ASSERT_TRUE(bot_api.ok()) << ReadFile(dir_.File("botapi/server.out"));
  const auto proxy = net.StartProxy({443, cp.port()});
  ASSERT_TRUE(proxy->ok()) << proxy->log();

  const std::string token = "123456789:AAE2e-proxy_Token";
  const std::string chat = "-1001234567890";
  config::Config cfg = SyncConfig(tls, cp.address());
  cfg.PollInterval = 1s;
  cfg.Devices = {SNMPDevice(device.b_ip())};
  cfg.Alerting.Telegram.Enabled = true;
  cfg.Alerting.Telegram.BotToken = token;
  cfg.Alerting.Telegram.ChatID = chat;
  // The agent takes the test's environment.
  ::setenv("HTTPS_PROXY", proxy->url().c_str(), 1);
  AgentProcess agent(kFastSyncAgent, WriteConfig(cfg), dir_.path(), agent_ns.name());
  ::unsetenv("HTTPS_PROXY");
  const AgentLog& log = agent.log();
  ASSERT_TRUE(agent.WaitUntilCatchingSignals(20s)) << log.Text();
  ASSERT_TRUE(log.WaitFor("registered with control plane", 1, 20s)) << log.Text();
  // The device was up at the first probe (it runs no SNMP agent).
  ASSERT_TRUE(log.WaitFor("snmp poll failed", 1, 20s)) << log.Text();
  EXPECT_EQ(log.Count("icmp poll failed"), 0u) << log.Text();

  ASSERT_TRUE(device.SetBUp(false));
  ASSERT_TRUE(bot_api.WaitForRequests(1, 20s)) << log.Text() << proxy->log();
  ASSERT_TRUE(device.SetBUp(true));
  ASSERT_TRUE(bot_api.WaitForRequests(2, 30s)) << log.Text() << proxy->log();
  // The stand-in records a request before it answers: let the alert's
  // cycle end (its SNMP poll comes after the alert) before the stop.
  const std::size_t polls = log.Count("snmp poll failed");
  ASSERT_TRUE(log.WaitFor("snmp poll failed", polls + 1, 20s)) << log.Text();

  const auto status = agent.Stop();
  EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
  log.ExpectWellFormed();
  EXPECT_EQ(log.Count("registering with control plane failed, will retry"), 0u) << log.Text();
  EXPECT_EQ(log.Count("local alert failed"), 0u) << log.Text();
  EXPECT_GE(cp.Count("registered "), 1u);

  const auto requests = bot_api.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const char* kStates[] = {"DOWN", "UP"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].Path(), "/bot" + token + "/sendMessage");
    EXPECT_EQ(requests[i].body, "{\"chat_id\":\"" + chat + "\",\"text\":\"Vandrel: device " +
                                    device.b_ip() + " is " + kStates[i] + "\"}");
  }
  // Every connection went through a tunnel: one per alert, one per dial.
  const std::string proxy_log = proxy->log();
  std::size_t to_bot_api = 0, to_cp = 0;
  for (std::size_t at = 0; (at = proxy_log.find("): CONNECT ", at)) != std::string::npos; ++at) {
    const std::string target = proxy_log.substr(at + 11, proxy_log.find(' ', at + 11) - at - 11);
    if (target == "api.telegram.org:443") ++to_bot_api;
    if (target == cp.address()) ++to_cp;
  }
  EXPECT_EQ(to_bot_api, 2u) << proxy_log;
  EXPECT_GE(to_cp, 1u) << proxy_log;
  EXPECT_EQ(to_bot_api + to_cp, static_cast<std::size_t>(proxy->ConnectRequests())) << proxy_log;
}

TEST_F(SyncTest, ControlPlaneDownFailsEveryRegistration) {
  TlsFiles tls(dir_.File("tls"));
  RefusingTcpPort refusing;
  ASSERT_NE(refusing.port(), 0);
  AgentProcess agent(kFastSyncAgent,
                     WriteConfig(SyncConfig(tls, "127.0.0.1:" + std::to_string(refusing.port()))),
                     dir_.path());
  const AgentLog& log = agent.log();
  ASSERT_TRUE(agent.WaitUntilCatchingSignals(20s)) << log.Text();
  ASSERT_TRUE(log.WaitFor("registering with control plane failed, will retry", 3, 30s))
      << log.Text();
  const auto status = agent.Stop();
  EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
  log.ExpectWellFormed();
  for (const LogLine& l : log.Lines()) {
    if (l.message == "starting vandrel agent" || l.message == "vandrel agent stopped") continue;
    EXPECT_EQ(l.message, "registering with control plane failed, will retry");
    EXPECT_EQ(l.Attr("error").rfind("registering agent: rpc error: code = Unavailable desc = ", 0),
              0u)
        << l.raw;
  }
}

TEST_F(SyncWithDevicesTest, ProductionAgentFirstReachesTheControlPlaneAfterThirtySeconds) {
  TlsFiles tls(dir_.File("tls"));
  Snmpd snmpd(dir_.path(), "127.0.0.1", kLoopbackSNMPPort, "public", host());
  ASSERT_TRUE(snmpd.ok());
  ControlPlaneProcess cp(tls, dir_.File("cp.db"), dir_.File("cp.out"), {}, 0, host());
  ASSERT_TRUE(cp.ok());
  config::Config cfg = SyncConfig(tls, cp.address());
  cfg.Devices = {SNMPDevice("127.0.0.1", snmpd.port())};

  const auto started = Clock::now();
  AgentProcess agent(kAgent, WriteConfig(cfg), dir_.path(), host());
  const AgentLog& log = agent.log();
  ASSERT_TRUE(agent.WaitUntilCatchingSignals(20s)) << log.Text();

  std::this_thread::sleep_until(started + 29s);
  EXPECT_EQ(cp.OutputLines().size(), 1u) << "the control plane heard from the agent early";
  EXPECT_EQ(Messages(log.Lines()), std::vector<std::string>{"starting vandrel agent"});

  ASSERT_TRUE(cp.WaitFor("registered ", 1, 20s));
  const auto registered_after =
      std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
  RecordProperty("registered_after_ms", static_cast<int>(registered_after));
  std::cout << "[ measure  ] production agent registered " << registered_after
            << " ms after its start\n";
  EXPECT_EQ(cp.OutputLines()[1], RegistrationLine());
  ASSERT_TRUE(log.WaitFor("synced buffered samples", 1, 20s)) << log.Text();
  EXPECT_EQ(Messages(log.Lines()),
            (std::vector<std::string>{"starting vandrel agent", "registered with control plane",
                                      "synced buffered samples"}));
  const auto status = agent.Stop();
  EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
  log.ExpectWellFormed();
  ASSERT_TRUE(ExitedWith(cp.Stop(), 0));

  // The first pass shipped the backlog of the first 30 seconds.
  const Received got = ReadReceived(dir_.File("cp.db"));
  ExpectNothingLost(ReadBuffer(cfg.Buffer.Path), got, /*exactly_once=*/true);
  ASSERT_FALSE(got.rows.empty());
  const auto [earliest, latest] = std::minmax_element(
      got.rows.begin(), got.rows.end(),
      [](const StoredSample& a, const StoredSample& b) { return a.collected_at < b.collected_at; });
  EXPECT_GE(latest->collected_at - earliest->collected_at, 27);
}

// ---- crashes ----

class CrashTest : public RootE2ETest {};

TEST_F(CrashTest, KilledAtRandomMomentsLosesNoCommittedSample) {
  TlsFiles tls(dir_.File("tls"));
  Snmpd snmpd(dir_.path(), "127.0.0.1", kLoopbackSNMPPort, "public", host());
  ASSERT_TRUE(snmpd.ok());
  const std::string cp_db = dir_.File("cp.db");
  ControlPlaneProcess cp(tls, cp_db, dir_.File("cp.out"), {}, 0, host());
  ASSERT_TRUE(cp.ok());
  config::Config cfg = SyncConfig(tls, cp.address());
  cfg.Devices = {SNMPDevice("127.0.0.1", snmpd.port())};
  const std::string polling = WriteConfig(cfg, "polling.yaml");
  cfg.Devices.clear();
  const std::string draining = WriteConfig(cfg, "draining.yaml");

  std::random_device seed_source;
  const unsigned seed = seed_source();
  RecordProperty("seed", static_cast<int>(seed & 0x7fffffff));
  std::mt19937 rng(seed);
  // Ticks of the sync loop fall at 2 s and 4 s: kills land while polling,
  // while draining, and in between.
  std::uniform_int_distribution<int> delay_ms(300, 4800);
  for (int round = 0; round < 6; ++round) {
    const int delay = delay_ms(rng);
    SCOPED_TRACE("round " + std::to_string(round) + ", kill after " + std::to_string(delay) +
                 " ms, seed " + std::to_string(seed));
    AgentProcess agent(kFastSyncAgent, polling, dir_.path(), host());
    ASSERT_TRUE(agent.WaitUntilCatchingSignals(20s)) << agent.log().Text();
    std::this_thread::sleep_for(milliseconds(delay));
    agent.process().Signal(SIGKILL);
    const auto status = agent.process().Wait(20s);
    ASSERT_TRUE(status && WIFSIGNALED(*status)) << DescribeStatus(status);
    agent.log().ExpectWellFormed();
    // Samples of the next run start in a later second than this run's.
    std::this_thread::sleep_for(1200ms);
  }

  // A last run without devices empties the buffer.
  AgentProcess agent(kFastSyncAgent, draining, dir_.path(), host());
  const AgentLog& log = agent.log();
  ASSERT_TRUE(agent.WaitUntilCatchingSignals(20s)) << log.Text();
  ASSERT_TRUE(log.WaitFor("registered with control plane", 1, 20s)) << log.Text();
  std::this_thread::sleep_for(4500ms);  // two more ticks
  const auto status = agent.Stop();
  EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
  log.ExpectWellFormed();
  EXPECT_EQ(log.Count("sync failed, will retry"), 0u) << log.Text();
  ASSERT_TRUE(ExitedWith(cp.Stop(), 0));

  const BufferContents buf = ReadBuffer(cfg.Buffer.Path);
  const Received got = ReadReceived(cp_db);
  ASSERT_TRUE(buf.ok) << buf.error;
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_GT(buf.highest_id, 0);
  EXPECT_TRUE(buf.rows.empty()) << buf.rows.size() << " samples left in the buffer";
  EXPECT_EQ(static_cast<std::int64_t>(got.Distinct().size()), buf.highest_id);
  std::cout << "[ measure  ] " << buf.highest_id << " samples committed, " << got.rows.size()
            << " received, " << got.rows.size() - got.Distinct().size() << " of them twice\n";
}

// ---- the control plane and the disk under the agent ----

class RecoveryTest : public RootE2ETest {};

TEST_F(RecoveryTest, ControlPlaneKilledInTheMiddleOfAStreamThenRestarted) {
  TlsFiles tls(dir_.File("tls"));
  Snmpd snmpd(dir_.path(), "127.0.0.1", kLoopbackSNMPPort, "public", host());
  ASSERT_TRUE(snmpd.ok());
  const std::string cp_db = dir_.File("cp.db");
  // Every answer waits 3 s, so the first stream stays open with its batch
  // unanswered when the control plane dies.
  auto cp = std::make_unique<ControlPlaneProcess>(
      tls, cp_db, dir_.File("cp1.out"), std::vector<std::string>{"--ack-delay", "3s"}, 0, host());
  ASSERT_TRUE(cp->ok());
  const int port = cp->port();
  config::Config cfg = SyncConfig(tls, cp->address());
  cfg.Devices = {SNMPDevice("127.0.0.1", snmpd.port())};
  AgentProcess agent(kFastSyncAgent, WriteConfig(cfg), dir_.path(), host());
  const AgentLog& log = agent.log();
  ASSERT_TRUE(agent.WaitUntilCatchingSignals(20s)) << log.Text();

  ASSERT_TRUE(cp->WaitFor("registered ", 1, 30s));
  std::this_thread::sleep_for(1000ms);
  cp->Kill();
  ASSERT_TRUE(log.WaitFor("sync failed, will retry", 1, 20s)) << log.Text();
  const auto failed = log.WithMessage("sync failed, will retry");
  EXPECT_EQ(failed[0].Attr("samples_sent_before_failure"), "0");
  EXPECT_EQ(cp->Count("batch "), 0u);

  cp = std::make_unique<ControlPlaneProcess>(tls, cp_db, dir_.File("cp2.out"),
                                             std::vector<std::string>{}, port, host());
  ASSERT_TRUE(cp->ok()) << "control plane did not come back on port " << port;
  ASSERT_TRUE(log.WaitFor("synced buffered samples", 2, 30s)) << log.Text();
  EXPECT_EQ(log.Count("registered with control plane"), 2u) << log.Text();

  const auto status = agent.Stop();
  EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
  log.ExpectWellFormed();
  ASSERT_TRUE(ExitedWith(cp->Stop(), 0));
  // The killed control plane stored nothing, so nothing arrived twice.
  ExpectNothingLost(ReadBuffer(cfg.Buffer.Path), ReadReceived(cp_db), /*exactly_once=*/true);
}

TEST_F(RecoveryTest, ReplacedTlsFilesTakeEffectAtTheNextDial) {
  TlsFiles tls(dir_.File("tls"));
  Snmpd snmpd(dir_.path(), "127.0.0.1", kLoopbackSNMPPort, "public", host());
  ASSERT_TRUE(snmpd.ok());
  const std::string cp_db = dir_.File("cp.db");
  auto cp = std::make_unique<ControlPlaneProcess>(tls, cp_db, dir_.File("cp1.out"),
                                                  std::vector<std::string>{}, 0, host());
  ASSERT_TRUE(cp->ok());
  const int port = cp->port();
  config::Config cfg = SyncConfig(tls, cp->address());
  cfg.Devices = {SNMPDevice("127.0.0.1", snmpd.port())};
  AgentProcess agent(kFastSyncAgent, WriteConfig(cfg), dir_.path(), host());
  const AgentLog& log = agent.log();
  ASSERT_TRUE(agent.WaitUntilCatchingSignals(20s)) << log.Text();
  ASSERT_TRUE(log.WaitFor("synced buffered samples", 1, 20s)) << log.Text();

  // Right after a pass: a new CA with new certificates for both ends, and a
  // control plane that trusts only the new CA. The agent's open connection
  // fails; its next dial reads the new files.
  ASSERT_TRUE(log.WaitFor("synced buffered samples", 2, 10s)) << log.Text();
  tls.Reissue();
  ASSERT_TRUE(ExitedWith(cp->Stop(), 0));
  cp = std::make_unique<ControlPlaneProcess>(tls, cp_db, dir_.File("cp2.out"),
                                             std::vector<std::string>{}, port, host());
  ASSERT_TRUE(cp->ok()) << "control plane did not come back on port " << port;
  ASSERT_TRUE(cp->WaitFor("registered ", 1, 20s)) << log.Text();
  const std::size_t passes = log.Count("synced buffered samples");
  ASSERT_TRUE(log.WaitFor("synced buffered samples", passes + 1, 20s)) << log.Text();
  EXPECT_EQ(log.Count("registered with control plane"), 2u);
  EXPECT_EQ(log.Count("dialing control plane failed, will retry"), 0u) << log.Text();

  const auto status = agent.Stop();
  EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
  log.ExpectWellFormed();
  ASSERT_TRUE(ExitedWith(cp->Stop(), 0));
  ExpectNothingLost(ReadBuffer(cfg.Buffer.Path), ReadReceived(cp_db), /*exactly_once=*/true);
}

TEST_F(RecoveryTest, FullDiskFailsEnqueuesUntilSpaceReturns) {
  TlsFiles tls(dir_.File("tls"));
  Snmpd snmpd(dir_.path(), "127.0.0.1", kLoopbackSNMPPort, "public", host());
  ASSERT_TRUE(snmpd.ok());
  const std::string cp_db = dir_.File("cp.db");
  ControlPlaneProcess cp(tls, cp_db, dir_.File("cp.out"), {}, 0, host());
  ASSERT_TRUE(cp.ok());
  // Declared before the agent, so that the agent is gone before the
  // unmount.
  TmpfsMount small(dir_.File("small"), "512k");
  ASSERT_TRUE(small.ok()) << "cannot mount a tmpfs";
  config::Config cfg = SyncConfig(tls, cp.address());
  cfg.Buffer.Path = dir_.File("small/buffer.db");
  cfg.Devices = {SNMPDevice("127.0.0.1", snmpd.port())};
  AgentProcess agent(kFastSyncAgent, WriteConfig(cfg), dir_.path(), host());
  const AgentLog& log = agent.log();
  ASSERT_TRUE(agent.WaitUntilCatchingSignals(20s)) << log.Text();
  ASSERT_TRUE(log.WaitFor("synced buffered samples", 1, 20s)) << log.Text();

  const std::string filler = dir_.File("small/filler");
  ASSERT_GT(FillUp(filler), 0);
  ASSERT_TRUE(log.WaitFor("enqueue icmp sample failed", 2, 20s)) << log.Text();
  ASSERT_TRUE(log.WaitFor("enqueue snmp sample failed", 6, 20s)) << log.Text();
  for (const char* message : {"enqueue icmp sample failed", "enqueue snmp sample failed"}) {
    for (const LogLine& l : log.WithMessage(message)) {
      EXPECT_EQ(l.Attr("device"), "127.0.0.1");
      const std::string err = l.Attr("error");
      EXPECT_EQ(err.rfind("enqueueing sample: ", 0), 0u) << l.raw;
      EXPECT_NE(err.find("database or disk is full"), std::string::npos) << l.raw;
    }
  }
  ASSERT_TRUE(agent.process().Running());

  std::filesystem::remove(filler);
  const std::int64_t freed_at = UnixNow();
  // From the next cycle on, samples are stored again and shipped.
  std::this_thread::sleep_for(2000ms);
  const std::size_t icmp_failures = log.Count("enqueue icmp sample failed");
  const std::size_t snmp_failures = log.Count("enqueue snmp sample failed");
  const std::size_t passes = log.Count("synced buffered samples");
  ASSERT_TRUE(log.WaitFor("synced buffered samples", passes + 2, 20s)) << log.Text();
  EXPECT_EQ(log.Count("enqueue icmp sample failed"), icmp_failures) << log.Text();
  EXPECT_EQ(log.Count("enqueue snmp sample failed"), snmp_failures) << log.Text();

  const auto status = agent.Stop();
  EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
  log.ExpectWellFormed();
  ASSERT_TRUE(ExitedWith(cp.Stop(), 0));

  const BufferContents buf = ReadBuffer(cfg.Buffer.Path);
  const Received got = ReadReceived(cp_db);
  // Deletes that failed for lack of space send their batch again: at least
  // once, not exactly once.
  ExpectNothingLost(buf, got, /*exactly_once=*/false);
  std::size_t after_freeing = 0;
  for (const StoredSample& s : got.rows) after_freeing += s.collected_at > freed_at ? 1 : 0;
  EXPECT_GT(after_freeing, 0u) << "nothing collected after the disk had space again arrived";
  std::cout << "[ measure  ] " << icmp_failures << " icmp and " << snmp_failures
            << " snmp enqueues failed on the full disk; " << got.rows.size() - got.Distinct().size()
            << " samples received twice\n";
}

// ---- credential files that are no regular files ----

// Resident memory of a process in KiB; -1 when it cannot be read.
long ResidentKiB(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A FIFO that nobody writes to would hold the sync loop in open(2) for
// ever, and /dev/zero would fill its memory: either way a stop would never
// be seen. Both are refused at every dial, and SIGTERM stops the agent.
TEST_F(SyncTest, ClientKeyThatIsAFifoOrADeviceFailsEveryDialAndTheAgentStops) {
  TlsFiles tls(dir_.File("tls"));
  const std::string fifo = dir_.File("client-key.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string key;
    std::string cause;
  } kCases[] = {
      {fifo, "read " + fifo + ": not a regular file (FIFO)"},
      {"/dev/zero", "read /dev/zero: not a regular file (character device)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    config::Config cfg = SyncConfig(tls, "127.0.0.1:1");
    cfg.ControlPlane.TLS.ClientKey = c.key;
    cfg.Buffer.Path = dir_.File("buffer-" + std::to_string(c.key.size()) + ".db");
    AgentProcess agent(kFastSyncAgent, WriteConfig(cfg), dir_.path());
    const AgentLog& log = agent.log();
    ASSERT_TRUE(agent.WaitUntilCatchingSignals(20s)) << log.Text();
    // Two dials, 2 s apart; memory stays that of an idle agent meanwhile.
    long peak_kib = 0;
    for (int i = 0; i < 200 && log.Count("dialing control plane failed, will retry") < 2; ++i) {
      peak_kib = std::max(peak_kib, ResidentKiB(agent.pid()));
      if (peak_kib > 512 * 1024) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_LT(peak_kib, 512 * 1024) << "resident memory grew to " << peak_kib << " KiB";
    EXPECT_GE(log.Count("dialing control plane failed, will retry"), 2u) << log.Text();
    const auto status = agent.Stop(10s);
    EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
    log.ExpectWellFormed();
    const auto lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Body(lines.back()), "INFO vandrel agent stopped");
    for (const LogLine& l : log.WithMessage("dialing control plane failed, will retry")) {
      EXPECT_EQ(l.Attr("error"), "loading tls credentials: loading client cert/key: " + c.cause);
    }
    const BufferContents buf = ReadBuffer(cfg.Buffer.Path);
    EXPECT_TRUE(buf.ok) << buf.error;
    EXPECT_FALSE(std::filesystem::exists(cfg.Buffer.Path + "-journal"));
  }
}

// ---- a closed standard error ----

class ClosedStderrTest : public RootE2ETest {};

// The reader of the agent's standard error goes away, as `agent 2>&1 | head
// -n 1` or a restarted log shipper does. The log lines that follow are lost;
// the agent goes on polling and, on SIGTERM, closes the buffer and exits 0.
TEST_F(ClosedStderrTest, AgentKeepsPollingAfterItsLogReaderLeavesAndStopsCleanly) {
  Snmpd snmpd(dir_.path(), "127.0.0.1", kLoopbackSNMPPort, "public", host());
  ASSERT_TRUE(snmpd.ok());
  config::Config cfg = Config();
  cfg.Devices = {SNMPDevice("127.0.0.1", snmpd.port())};
  // No TLS files: every sync tick (2 s) logs a failed dial, into the pipe.
  const std::string pipe = dir_.File("stderr.fifo");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  AgentProcess agent(kFastSyncAgent, WriteConfig(cfg), dir_.path(), host(), pipe);
  // Like head -n 1: read the start line, then leave.
  std::string first;
  for (int i = 0; i < 2000 && first.find('\n') == std::string::npos; ++i) {
    char c[256];
    const ssize_t n = ::read(reader, c, sizeof c);
    if (n > 0) first.append(c, static_cast<std::size_t>(n));
    if (n <= 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(first.find("INFO starting vandrel agent"), std::string::npos) << first;
  ASSERT_TRUE(agent.WaitUntilCatchingSignals(20s));
  ::close(reader);
  const std::int64_t closed_at = UnixNow();

  // Several failed dials, and so failed log writes, later.
  for (int i = 0; i < 100 && agent.process().Running() && UnixNow() < closed_at + 6; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(agent.process().Running())
      << "the agent ended " << DescribeStatus(agent.process().Wait(0ms));
  const auto status = agent.Stop();
  EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);

  const BufferContents buf = ReadBuffer(cfg.Buffer.Path);
  ASSERT_TRUE(buf.ok) << buf.error;
  EXPECT_EQ(static_cast<std::int64_t>(buf.rows.size()), buf.highest_id);
  std::size_t after_close = 0;
  for (const StoredSample& s : buf.rows) after_close += s.collected_at > closed_at + 2 ? 1 : 0;
  // Polls once a second, four samples each.
  EXPECT_GE(after_close, 8u) << "polling stopped when standard error went away";
  EXPECT_FALSE(std::filesystem::exists(cfg.Buffer.Path + "-journal"));
}

// ---- time at the limits ----

// User and system CPU time of a process so far, in clock ticks; -1 when it
// cannot be read.
long CpuTicks(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name, which ends with the last ')'.
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(paren + 1));
  std::string field;
  long utime = -1;
  long stime = -1;
  // Field 3 (state) comes first; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stol(field);
    if (n == 15) stime = std::stol(field);
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

class HugeIntervalTest : public RootE2ETest {};

// The longest intervals a signed 64-bit nanosecond count holds: added to the
// clock's present time (the time since boot) they leave the clock's range,
// 2562047h once the host has been up for 47 minutes, the largest value
// always. The agent polls once and then waits, idle, until it is stopped.
TEST_F(HugeIntervalTest, LongestPollIntervalsPollOnceThenIdle) {
  Snmpd snmpd(dir_.path(), "127.0.0.1", kLoopbackSNMPPort, "public", host());
  ASSERT_TRUE(snmpd.ok());
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  for (const std::chrono::nanoseconds interval :
       {std::chrono::nanoseconds::max(), std::chrono::nanoseconds(std::chrono::hours(2562047))}) {
    SCOPED_TRACE(interval.count());
    config::Config cfg = Config();
    cfg.PollInterval = interval;
    cfg.Buffer.Path = dir_.File("buffer-" + std::to_string(interval.count()) + ".db");
    cfg.Devices = {SNMPDevice("127.0.0.1", snmpd.port())};
    AgentProcess agent(kAgent, WriteConfig(cfg), dir_.path(), host());
    ASSERT_TRUE(agent.WaitUntilCatchingSignals(20s)) << agent.log().Text();
    std::this_thread::sleep_for(1s);  // the first cycle: well under a second
    const long before = CpuTicks(agent.pid());
    std::this_thread::sleep_for(3s);
    const long after = CpuTicks(agent.pid());
    ASSERT_GE(before, 0);
    ASSERT_GE(after, before);
    // Idle, the agent uses a tick or two in 3 s, if any; a loop that runs
    // back to back spends its time in probes and SQLite commits, tens of
    // ticks.
    EXPECT_LT(after - before, ticks_per_second / 10)
        << "CPU ticks over 3 s: " << after - before << " of " << 3 * ticks_per_second;
    const auto status = agent.Stop();
    EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
    agent.log().ExpectWellFormed();
    EXPECT_EQ(Messages(agent.log().Lines()),
              (std::vector<std::string>{"starting vandrel agent", "vandrel agent stopped"}));

    const BufferContents buf = ReadBuffer(cfg.Buffer.Path);
    ASSERT_TRUE(buf.ok) << buf.error;
    EXPECT_EQ(buf.highest_id, 4) << "one cycle is one RTT and three SNMP samples";
    std::cout << "[ measure  ] " << interval.count() << "ns: " << after - before
              << " CPU ticks in 3 s (" << ticks_per_second << " a second)\n";
  }
}

}  // namespace
}  // namespace agent::e2e
