// The start-time baseline: linked with the same libraries as the agent, it
// sends its echo request first thing in main, waits for the reply and exits.
//   vandrel_bench_start_baseline IP
// The code after the probe never runs; it keeps the agent's packages in the
// link, static initialisers included.
#include <cstdlib>
#include <string>

#include "agent/cmd/agent/sync_loop.h"
#include "agent/internal/alert/notifier.h"
#include "agent/internal/buffer/sqlite.h"
#include "agent/internal/collector/icmp.h"
#include "agent/internal/config/config.h"
#include "agent/internal/scheduler/scheduler.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool ok = agent::collector::PollICMP(argv[1]).has_value();
  if (argc > 1000) {
    auto cfg = agent::config::Load(argv[2]);
    auto buf = agent::buffer::Buffer::Open(cfg->Buffer.Path);
    auto notifier = agent::alert::NewNotifier(cfg->Alerting.Telegram);
    auto sched = agent::scheduler::New(*cfg, *buf, notifier);
    sched->Run(agent::base::Context::Background());
    agent::cmd::runSyncLoop(agent::base::Context::Background(), *cfg, **buf);
  }
  return ok ? 0 : 1;
}
