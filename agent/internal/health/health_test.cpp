#include "agent/internal/health/health.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/testutil/log_capture.h"
#include "agent/internal/testutil/process.h"
#include "agent/internal/testutil/prometheus_text.h"
#include "agent/internal/testutil/sqlite_db.h"
#include "agent/internal/testutil/temp_dir.h"
#include "agent/internal/version/version.h"

namespace agent::health {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

constexpr std::int64_t kT0 = 1'700'000'000;

config::Config configWith(std::vector<std::string> ips, bool alerting = false) {
  config::Config cfg;
  for (std::string& ip : ips) {
    config::Device d;
    d.IP = std::move(ip);
    cfg.Devices.push_back(std::move(d));
  }
  cfg.Alerting.Telegram.Enabled = alerting;
  return cfg;
}

buffer::Sample sampleAt(std::int64_t seconds) {
  buffer::Sample s;
  s.DeviceIP = "10.0.0.1";
  s.CollectedAt = buffer::Instant(std::chrono::seconds(seconds));
  s.Type = 2;
  s.MetricName = "icmp_rtt_ms";
  s.Value = 1.5;
  s.Unit = "ms";
  return s;
}

std::shared_ptr<buffer::Buffer> openBuffer(const std::string& path) {
  auto opened = buffer::Buffer::Open(path);
  EXPECT_TRUE(opened.has_value()) << opened.error().Message();
  return opened.has_value() ? *opened : nullptr;
}

// The rows of the buffer file and the collected_at of its lowest id, as a
// connection of the test's own reads them.
std::pair<double, double> rowsAndOldest(const std::string& path) {
  testutil::Db db(path);
  const auto count = db.Rows("SELECT count(*) FROM pending_metrics");
  const auto oldest = db.Rows("SELECT collected_at FROM pending_metrics ORDER BY id ASC LIMIT 1");
  return {std::stod(count.at(0)), oldest.empty() ? 0.0 : std::stod(oldest.at(0))};
}

// The file as left after the buffer's close, read by the Python client's
// parser: every family with the type it is documented with, and every
// figure the buffer file and the reports behind it give.
TEST(HealthTest, FileAfterTheCloseAgreesWithTheBufferFileAndParses) {
  testutil::TempDir dir;
  const std::string db_path = dir.File("buffer.db");
  const std::string metrics = dir.File("vandrel.prom");
  // A device text that needs escaping, and one never probed.
  auto buf = openBuffer(db_path);
  ASSERT_TRUE(buf);
  Options options;
  options.metrics_file = metrics;
  options.now = [] {
    return system_clock::time_point(std::chrono::milliseconds(kT0 * 1000 + 250));
  };
  Health h(configWith({"10.0.0.1", "sw\"1\\a", "10.0.0.3"}, true), buf, options);

  for (std::int64_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(buf->Enqueue(base::Context::Background(), sampleAt(kT0 - 600 + i)).ok());
  }
  // Two rows go, and an id that is not there changes nothing.
  ASSERT_TRUE(buf->Delete(base::Context::Background(), {1, 2, 99}).ok());
  h.DeviceProbed("10.0.0.1", true);
  h.DeviceProbed("sw\"1\\a", false);
  h.DeviceProbed("not configured", true);
  h.EnqueueFailed();
  h.AlertEnded({});
  h.AlertEnded(base::Error::New("telegram API returned status 500"));
  h.CycleCompleted(1500ms);
  h.SyncPassEnded(true);
  h.SyncPassEnded(false);
  ASSERT_TRUE(buf->Enqueue(base::Context::Background(), sampleAt(kT0)).ok());
  ASSERT_TRUE(buf->Close().ok());
  // After the close nothing the poll task still does reaches the file.
  h.PublishFinal();
  EXPECT_FALSE(buf->Enqueue(base::Context::Background(), sampleAt(kT0)).ok());
  h.CycleCompleted(1s);

  const testutil::PrometheusText got = testutil::ParsePrometheusFile(metrics);
  ASSERT_EQ(got.error, "");
  const std::map<std::string, std::string> want_types = {
      {"vandrel_build_info", "gauge"},
      {"vandrel_devices", "gauge"},
      {"vandrel_device_up", "gauge"},
      {"vandrel_poll_cycles", "counter"},
      {"vandrel_poll_cycle_duration_seconds", "gauge"},
      {"vandrel_samples_committed", "counter"},
      {"vandrel_enqueue_failures", "counter"},
      {"vandrel_buffer_rows", "gauge"},
      {"vandrel_buffer_oldest_sample_timestamp_seconds", "gauge"},
      {"vandrel_samples_shipped", "counter"},
      {"vandrel_sync_failures", "counter"},
      {"vandrel_last_successful_sync_timestamp_seconds", "gauge"},
      {"vandrel_alerts_sent", "counter"},
      {"vandrel_alert_failures", "counter"},
  };
  EXPECT_EQ(got.types, want_types);
  for (const auto& [name, help] : got.help) EXPECT_NE(help, "\"\"") << name;

  const auto [rows, oldest] = rowsAndOldest(db_path);
  EXPECT_EQ(rows, 4);
  EXPECT_EQ(oldest, static_cast<double>(kT0 - 600 + 2));
  const std::map<std::string, double> want = {
      {std::string("vandrel_build_info{arch=\"") + version::Arch + "\",version=\"" +
           version::Version + "\"}",
       1},
      {"vandrel_devices", 3},
      {"vandrel_device_up{device=\"10.0.0.1\"}", 1},
      {"vandrel_device_up{device=\"sw\\\"1\\\\a\"}", 0},
      {"vandrel_poll_cycles_total", 1},
      {"vandrel_poll_cycle_duration_seconds", 1.5},
      {"vandrel_samples_committed_total", 6},
      {"vandrel_enqueue_failures_total", 1},
      {"vandrel_buffer_rows", rows},
      {"vandrel_buffer_oldest_sample_timestamp_seconds", oldest},
      {"vandrel_samples_shipped_total", 2},
      {"vandrel_sync_failures_total", 1},
      {"vandrel_last_successful_sync_timestamp_seconds", kT0 + 0.25},
      {"vandrel_alerts_sent_total", 1},
      {"vandrel_alert_failures_total", 1},
  };
  EXPECT_EQ(got.samples, want);
}

// The fill counted at open and kept by every insert and delete stays equal
// to what the file holds, through reopening, emptying and refilling.
TEST(HealthTest, BufferFillFollowsTheFileAcrossReopens) {
  testutil::TempDir dir;
  const std::string db_path = dir.File("buffer.db");
  const auto expectFill = [&](buffer::Buffer& b, std::int64_t committed) {
    const buffer::Buffer::Fill f = b.CurrentFill();
    const auto [rows, oldest] = rowsAndOldest(db_path);
    EXPECT_EQ(static_cast<double>(f.rows), rows);
    EXPECT_EQ(static_cast<double>(f.oldest), oldest);
    EXPECT_EQ(f.committed, committed);
  };
  const auto ctx = base::Context::Background();
  {
    auto buf = openBuffer(db_path);
    expectFill(*buf, 0);
    for (std::int64_t i = 0; i < 3; ++i) ASSERT_TRUE(buf->Enqueue(ctx, sampleAt(kT0 + i)).ok());
    expectFill(*buf, 3);
  }
  {
    auto buf = openBuffer(db_path);
    expectFill(*buf, 0);
    ASSERT_TRUE(buf->Delete(ctx, {1, 2, 3}).ok());
    expectFill(*buf, 0);
    ASSERT_TRUE(buf->Enqueue(ctx, sampleAt(kT0 + 50)).ok());
    ASSERT_TRUE(buf->Enqueue(ctx, sampleAt(kT0 + 10)).ok());
    expectFill(*buf, 2);
    ASSERT_TRUE(buf->Delete(ctx, {4}).ok());
    expectFill(*buf, 2);
    EXPECT_EQ(buf->CurrentFill().deleted, 4);
  }
}

// A reader that reads the file over and over while it is rewritten with a
// length that changes every time sees every time one whole file, no other
// "*.prom" file ever shows in the folder, and the file is readable by all
// under the strictest umask.
TEST(HealthTest, ReaderInALoopAlwaysSeesOneWholeFile) {
  testutil::TempDir dir;
  auto buf = openBuffer(dir.File("buffer.db"));
  std::vector<std::string> ips;
  for (int i = 0; i < 200; ++i) ips.push_back("10.1.0." + std::to_string(i));
  Options options;
  options.metrics_file = dir.File("metrics/vandrel.prom");
  std::filesystem::create_directory(dir.File("metrics"));
  Health h(configWith(ips), buf, options);

  const mode_t old_umask = ::umask(077);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; round < 400; ++round) {
      const auto stride = static_cast<std::size_t>(1 + round % 7);
      for (std::size_t i = 0; i < ips.size(); i += stride) h.DeviceProbed(ips[i], round % 2 == 0);
      h.CycleCompleted(std::chrono::milliseconds(round));
    }
    done = true;
  });
  int reads = 0;
  std::vector<std::string> problems;
  while (!done && problems.size() < 5) {
    const std::string text = testutil::ReadFile(options.metrics_file);
    if (text.empty()) continue;
    ++reads;
    const std::string last = "vandrel_alert_failures_total 0\n";
    if (text.rfind("# HELP vandrel_build_info ", 0) != 0 || text.size() < last.size() ||
        text.compare(text.size() - last.size(), last.size(), last) != 0) {
      problems.push_back(text.substr(0, 80) + " ... " +
                         text.substr(text.size() > 80 ? text.size() - 80 : 0));
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("metrics"))) {
      const std::string name = entry.path().filename();
      if (name != "vandrel.prom" && entry.path().extension() == ".prom") {
        problems.push_back("stray file " + name);
      }
    }
  }
  writer.join();
  ::umask(old_umask);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(problems, std::vector<std::string>{});

  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("metrics"))) {
    left.push_back(entry.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{"vandrel.prom"});
  struct stat st{};
  ASSERT_EQ(::stat(options.metrics_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A write that fails is logged at WARN once for each cause in a row, again
// after a write that succeeded, and leaves no temporary file behind.
TEST(HealthTest, FailedWriteIsLoggedOncePerCause) {
  testutil::TempDir dir;
  testutil::LogCapture log(dir.File("log"));
  ASSERT_TRUE(log.ok());
  auto buf = openBuffer(dir.File("buffer.db"));
  const std::string folder = dir.File("metrics");
  const std::string path = folder + "/vandrel.prom";
  std::filesystem::create_directory(folder);
  Options options;
  options.metrics_file = path;
  Health h(configWith({"10.0.0.1"}), buf, options);
  const std::string warn = "WARN writing metrics file failed path=" + path + " error=";
  const std::string tmp = folder + "/.vandrel.prom.tmp";

  const struct {
    const char* name;
    std::function<void()> setup;
    std::string cause;  // empty: the write succeeds
  } steps[] = {
      {"folder gone", [&] { std::filesystem::remove_all(folder); },
       "\"creating \\\"" + tmp + "\\\": no such file or directory\""},
      {"a folder where the file goes", [&] { std::filesystem::create_directories(path + "/x"); },
       "\"renaming \\\"" + tmp + "\\\" to \\\"" + path + "\\\": is a directory\""},
      {"mended", [&] { std::filesystem::remove_all(path); }, ""},
      {"folder gone again", [&] { std::filesystem::remove_all(folder); },
       "\"creating \\\"" + tmp + "\\\": no such file or directory\""},
  };
  std::size_t warnings = 0;
  std::map<std::string, std::size_t> per_cause;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.setup();
    for (int i = 0; i < 3; ++i) h.CycleCompleted(1s);
    if (!s.cause.empty()) ++warnings, ++per_cause[s.cause];
    EXPECT_EQ(log.CountLines("WARN writing metrics file failed"), warnings) << log.Text();
    if (!s.cause.empty()) {
      EXPECT_EQ(log.Count(warn + s.cause + "\n"), per_cause[s.cause]) << log.Text();
    }
    EXPECT_FALSE(std::filesystem::exists(tmp));
  }
}

// A task is alive within its step's limit and grace, and no longer; a step
// as long as the longest poll interval (centuries) does not wrap around.
TEST(HealthTest, TaskIsAliveUntilItsStepOutlastsItsLimit) {
  const struct {
    const char* name;
    Clock::duration limit;
    Clock::duration later;
    bool alive;
  } cases[] = {
      {"within the limit", 13s, 13s, true},
      {"within the grace", 13s, 13s + kStepGrace - 100ms, true},
      {"past the grace", 13s, 13s + kStepGrace + 100ms, false},
      {"centuries", std::chrono::hours(24 * 365 * 290), std::chrono::hours(24 * 365), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task t;
    EXPECT_TRUE(t.AliveAt(Clock::now() + std::chrono::hours(24 * 365 * 100)));  // before any step
    const Clock::time_point start = Clock::now();
    t.Step(c.limit);
    EXPECT_EQ(t.AliveAt(start + c.later), c.alive);
  }
  // Steps of one task taken side by side: a short one taken while a long one
  // runs does not bring the deadline forward; taken one after the other, it
  // does.
  Task alongside;
  Task after;
  const Clock::time_point start = Clock::now();
  alongside.StepAlongside(kEnqueueLimit);
  alongside.StepAlongside(kProbeLimit);
  after.Step(kEnqueueLimit);
  after.Step(kProbeLimit);
  EXPECT_TRUE(alongside.AliveAt(start + kEnqueueLimit));
  EXPECT_FALSE(after.AliveAt(start + kEnqueueLimit));
  EXPECT_FALSE(alongside.AliveAt(start + kEnqueueLimit + kStepGrace + 1s));
}

TEST(HealthTest, StatusLineCountsDevicesSamplesAndAges) {
  testutil::TempDir dir;
  const std::string db_path = dir.File("buffer.db");
  openBuffer(db_path).reset();
  {
    testutil::Db db(db_path);
    ASSERT_EQ(db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                      "WHERE i < 1204) INSERT INTO pending_metrics (device_ip, collected_at, "
                      "metric_type, metric_name, value) SELECT '10.0.0.1', " +
                      std::to_string(kT0) + " + i, 2, 'm', 1 FROM n"),
              "");
  }
  auto full = openBuffer(db_path);
  auto empty = openBuffer(dir.File("empty.db"));
  std::vector<std::string> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back("10.2.0." + std::to_string(i));

  const struct {
    const char* name;
    std::shared_ptr<buffer::Buffer> buf;
    std::vector<std::string> devices;
    int down;
    std::int64_t now;                  // seconds after kT0
    std::optional<std::int64_t> sync;  // seconds after kT0
    std::string want;
  } cases[] = {
      {"nothing yet",
       empty,
       {"10.0.0.1"},
       0,
       0,
       std::nullopt,
       "1 device (0 down), 0 samples buffered, no sync yet"},
      {"minutes and seconds", full, hundred, 3, 1 + 245, 1 + 233,
       "100 devices (3 down), 1,204 samples buffered (oldest 4 min), last sync 12 s ago"},
      {"hours and days", full, hundred, 0, 1 + 3 * 3600 + 59, -3 * 86400,
       "100 devices (0 down), 1,204 samples buffered (oldest 3 h), last sync 3 d ago"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t now = kT0;
    Options options;
    options.now = [&now] { return system_clock::time_point(std::chrono::seconds(now)); };
    Health h(configWith(c.devices), c.buf, options);
    for (int i = 0; i < c.down; ++i) h.DeviceProbed(c.devices[static_cast<std::size_t>(i)], false);
    h.DeviceProbed(c.devices.back(), true);
    if (c.sync) {
      now = kT0 + *c.sync;
      h.SyncPassEnded(true);
    }
    now = kT0 + c.now;
    EXPECT_EQ(h.StatusLine(), c.want);
  }
}

}  // namespace
}  // namespace agent::health
