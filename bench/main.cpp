// vandrel_bench: the benchmark figures of the agent, each measured against
// its baseline in the same run. Run through scripts/bench.sh.
//   vandrel_bench enqueue|drain|footprint|pollcpu|snmpv3|start|icmp|scale|backlog|soak [args]
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "agent/internal/testutil/agent_process.h"
#include "bench/bench.h"
#include "bench/common.h"

namespace vbench {

// VBENCH_AGENT names another agent binary to measure (one built from another
// tree, say); the figures then describe that one.
std::string AgentBinary() {
  const char* other = std::getenv("VBENCH_AGENT");
  return other != nullptr && *other != '\0' ? other : VANDREL_AGENT_BIN;
}
std::vector<std::string> FastSyncAgentCommand() {
  return {VANDREL_AGENT_BIN, agent::testutil::kFastSyncOption};
}
std::string BareClientBinary() { return VANDREL_BARE_CLIENT_BIN; }
std::string StartBaselineBinary() { return VANDREL_START_BASELINE_BIN; }
std::string SelfBinary() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "vandrel_bench";
}

}  // namespace vbench

int main(int argc, char** argv) {
  using Fn = int (*)(const std::vector<std::string>&);
  const std::map<std::string, Fn> commands = {
      {"enqueue", vbench::Enqueue},
      {"enqueue-loop", vbench::EnqueueLoop},
      {"drain", vbench::Drain},
      {"footprint", vbench::Footprint},
      {"pollcpu", vbench::PollCpu},
      {"insert-floor", vbench::InsertFloor},
      {"pollcpu-ir", vbench::PollCpuInstructions},
      {"start", vbench::Start},
      {"icmp", vbench::IcmpAccuracy},
      {"icmp-fanout", vbench::IcmpFanout},
      {"scale", vbench::Scale},
      {"backlog", vbench::Backlog},
      {"soak", vbench::Soak},
      {"snmpv3", vbench::SNMPv3},
  };
  if (argc < 2 || commands.count(argv[1]) == 0) {
    std::cerr << "usage: vandrel_bench enqueue|drain|footprint|pollcpu|pollcpu-ir|snmpv3|start|"
                 "icmp|icmp-fanout|scale|backlog|soak [args]\n";
    return 2;
  }
  try {
    return commands.at(argv[1])(std::vector<std::string>(argv + 2, argv + argc));
  } catch (const vbench::BenchFailure& failure) {
    std::cerr << "vandrel_bench " << argv[1] << ": " << failure.what() << std::endl;
    return 1;
  }
}
