// ICMP accuracy: the median icmp_rtt_ms of collector::PollICMP against the
// median time= of iputils ping, on the same veth link between two network
// namespaces, in interleaved rounds at the same pace (10 ms apart).
#include <unistd.h>

#include <regex>
#include <thread>

#include "agent/internal/collector/icmp.h"
#include "agent/internal/testutil/netns.h"
#include "bench/bench.h"
#include "bench/common.h"

namespace vbench {

// icmp [ROUNDS] [PER_ROUND]
int IcmpAccuracy(const std::vector<std::string>& args) {
  const int rounds = args.size() > 0 ? std::stoi(args[0]) : 6;
  const int per_round = args.size() > 1 ? std::stoi(args[1]) : 25;
  EnterPrivateNetns();
  const agent::testutil::NetnsHost host("icmp");
  if (!host.ok()) Fail("cannot set up a host on a veth link");
  const TempDir dir;
  for (int i = 0; i < 3; ++i) (void)agent::collector::PollICMP(host.address());

  std::vector<double> agent_ms, ping_ms;
  const std::regex time_re("time=([0-9.]+) ms");
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < per_round; ++i) {
      auto sample = agent::collector::PollICMP(host.address());
      if (!sample) Fail(sample.error().Message());
      agent_ms.push_back(sample->Value);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A file per round: the process appends to what it is given.
    const std::string out_file = dir.File("ping-" + std::to_string(r) + ".out");
    Process ping({"ping", "-n", "-c", std::to_string(per_round), "-i", "0.01", host.address()},
                 out_file, dir.File("ping.err"));
    (void)WaitOrKill(ping, std::chrono::seconds(30));
    const std::string out = ReadFile(out_file);
    for (std::sregex_iterator it(out.begin(), out.end(), time_re), end; it != end; ++it) {
      ping_ms.push_back(std::stod((*it)[1].str()));
    }
  }
  if (ping_ms.size() < agent_ms.size() / 2) Fail("ping gave too few replies");
  const double a = Median(agent_ms) * 1000, p = Median(ping_ms) * 1000;
  const double diff = a - p;
  Report("ICMP RTT vs iputils ping", Fixed(a, 0) + " us", Fixed(p, 0) + " us (ping time=)",
         (diff >= 0 ? "+" : "") + Fixed(diff, 0) + " us", "within 20 us",
         diff <= 20 && diff >= -20);
  Note("ICMP: " + std::to_string(agent_ms.size()) + " probes and " +
       std::to_string(ping_ms.size()) + " ping replies over a veth link, medians");
  return 0;
}

}  // namespace vbench
