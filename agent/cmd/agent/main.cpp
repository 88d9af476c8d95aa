// vandrel agent: polls the configured devices, buffers their samples and
// ships them to the control plane until SIGINT or SIGTERM.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/cmd/agent/flags.h"
#include "agent/cmd/agent/service_notify.h"
#include "agent/cmd/agent/signal_watch.h"
#include "agent/cmd/agent/sync_loop.h"
#include "agent/internal/alert/notifier.h"
#include "agent/internal/base/log.h"
#include "agent/internal/base/sys.h"
#include "agent/internal/buffer/sqlite.h"
#include "agent/internal/config/config.h"
#include "agent/internal/health/health.h"
#include "agent/internal/scheduler/probes.h"
#include "agent/internal/scheduler/scheduler.h"
#include "agent/internal/version/version.h"

int main(int argc, char** argv) {
  using namespace agent;

  // A write to a pipe whose reader has gone (standard error piped into
  // `head`, a log shipper that restarts) fails with EPIPE instead of ending
  // the process; the logger drops the line and the agent carries on. Set
  // before any thread starts, so that every thread has it.
  ::signal(SIGPIPE, SIG_IGN);

  // One malloc arena for all threads: the agent's threads mostly wait, and
  // an arena per thread would keep each one's freed memory to itself.
  ::mallopt(M_ARENA_MAX, 1);
  buffer::ConfigureSqliteForProcess();

  const std::string program = argc > 0 ? argv[0] : "agent";
  const cmd::CommandLine cl = cmd::ParseCommandLine(
      program, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (cl.outcome != cmd::CommandLine::Outcome::kRun) {
    (void)base::WriteAll(STDERR_FILENO, cl.output);
    return cl.outcome == cmd::CommandLine::Outcome::kHelp ? 0 : 2;
  }

  base::LogInfo("starting vandrel agent", {base::StrAttr("version", version::Version)});

  auto cfg = config::Load(cl.config_path);
  if (!cfg.has_value()) {
    base::LogError("loading config", {base::ErrAttr("error", cfg.error())});
    _exit(1);
  }

  auto opened = buffer::Buffer::Open(cfg->Buffer.Path);
  if (!opened.has_value()) {
    base::LogError("opening local buffer", {base::ErrAttr("error", opened.error())});
    _exit(1);
  }
  // Closed last, below; the poll task keeps its own reference, and every
  // operation after the close fails without touching the file.
  std::shared_ptr<buffer::Buffer> buf = *opened;

  std::shared_ptr<alert::Notifier> notifier = alert::NewNotifier(cfg->Alerting.Telegram);

  // From here on SIGINT and SIGTERM cancel the stop context instead of
  // ending the process. No other thread exists yet, so all inherit the mask.
  cmd::SignalWatch watch;

  // The agent's own health: the metrics file, when configured, and the
  // status line for the service manager, after every poll cycle and sync
  // pass.
  health::Options health_options;
  health_options.metrics_file = cfg->MetricsFile;
  if (cmd::ServiceManagerListens()) {
    health_options.status = [](const std::string& line) {
      (void)cmd::NotifyServiceManager("STATUS=" + line);
    };
  }
  auto health = std::make_shared<health::Health>(*cfg, buf, std::move(health_options));

  scheduler::SchedulerOptions poll;
  poll.icmp = scheduler::NewICMPProbe();
  poll.snmp = scheduler::NewSNMPProbe();
  std::shared_ptr<scheduler::Scheduler> sched = std::make_unique<scheduler::Scheduler>(
      *cfg, buf, scheduler::NewNotifierSink(notifier), std::move(poll));
  sched->ReportTo(health);

  // A service manager that waits for it (systemd, Type=notify) learns here
  // that the agent has started: the configuration is loaded, the buffer is
  // open and stop signals are taken. From the first stop signal on it is
  // told that the agent is stopping. Without one neither does anything. A
  // report that cannot be sent changes nothing for the agent itself.
  (void)cmd::NotifyServiceManager("READY=1");
  base::Context::Callback stopping =
      watch.ctx().OnDone([] { (void)cmd::NotifyServiceManager("STOPPING=1"); });

  // The poll task is never waited for: the process exits under it.
  std::thread([sched, ctx = watch.ctx()] { sched->Run(ctx); }).detach();

  // The service manager's watchdog hears from the agent only while both
  // loops are alive: a loop stuck in one step past that step's limit stops
  // the pings, and the manager restarts the agent.
  std::thread watchdog;
  if (const auto timeout = cmd::WatchdogTimeout()) {
    watchdog = std::thread([health, timeout, ctx = watch.ctx()] {
      cmd::RunWatchdog(ctx, *timeout, [&health] { return health->Alive(); });
    });
  }

  cmd::SyncLoopOptions sync_options;
  if (cl.sync_period_for_test) sync_options.period = *cl.sync_period_for_test;
  cmd::runSyncLoop(watch.ctx(), std::move(*cfg), *buf, sync_options, health.get());

  // The stop report goes out on the thread that took the signal: wait for
  // it, so that the exit below cannot cut it off.
  stopping = {};
  if (watchdog.joinable()) watchdog.join();
  base::LogInfo("vandrel agent stopped");
  watch.Release();
  (void)buf->Close();
  // Once no insert can land any more: the file agrees with the buffer as left.
  health->PublishFinal();
  // _exit: no static destructors may run under the poll task.
  _exit(0);
}
