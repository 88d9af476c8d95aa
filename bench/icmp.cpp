// ICMP accuracy: the median icmp_rtt_ms of collector::PollICMP against the
// median time= of iputils ping, on the same veth link between two network
// namespaces, in interleaved rounds at the same pace (10 ms apart).
// ICMP fan-out: the CPU of PollICMP per probe with many probes in flight
// against one at a time. Every raw ICMP socket of the host receives a copy of
// every ICMP message, so each probe in flight also wakes for the messages of
// all the others.
#include <unistd.h>

#include <atomic>
#include <mutex>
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
      if (!sample.ok()) Fail(sample.error().Message());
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

// icmp-fanout [REPS] [DEVICES] [N]: DEVICES probes of 127.1.x.y in a private
// namespace, N at a time (threads taking the next device), against the same
// probes one at a time, alternating, REPS times each.
int IcmpFanout(const std::vector<std::string>& args) {
  const int reps = args.size() > 0 ? std::stoi(args[0]) : 5;
  const int devices = args.size() > 1 ? std::stoi(args[1]) : 1000;
  const int wide = args.size() > 2 ? std::stoi(args[2]) : 256;
  EnterPrivateNetns();
  std::string first_failure;
  struct Pass {
    double wall = 0;
    double cpu = 0;
    int failures = 0;
  };
  const auto pass = [&](int n) {
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::mutex mu;
    const double cpu0 = ProcessCpuSeconds();
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < n; ++t) {
      workers.emplace_back([&] {
        for (int i = next++; i < devices; i = next++) {
          const auto sample = agent::collector::PollICMP(LoopbackDevice(i));
          if (sample.ok()) continue;
          if (failures++ == 0) {
            const std::lock_guard lock(mu);
            first_failure = sample.error().Message();
          }
        }
      });
    }
    for (std::thread& w : workers) w.join();
    return Pass{Seconds(Clock::now() - start), ProcessCpuSeconds() - cpu0, failures.load()};
  };
  (void)pass(wide);  // warm-up: routes, neighbour entries, the thread stacks
  std::vector<double> one_us, wide_us, one_wall, wide_wall;
  int failed = 0;
  for (int r = 0; r < reps; ++r) {
    const Pass a = pass(1);
    const Pass b = pass(wide);
    failed += a.failures + b.failures;
    one_us.push_back(1e6 * a.cpu / devices);
    wide_us.push_back(1e6 * b.cpu / devices);
    one_wall.push_back(a.wall);
    wide_wall.push_back(b.wall);
  }
  const double m = Median(wide_us), base = Median(one_us);
  Report("ICMP: CPU per probe, " + std::to_string(wide) + " in flight", Fixed(m, 1) + " us",
         Fixed(base, 1) + " us (one at a time)", Fixed(m / base, 2), "(info)", true);
  Note("ICMP fan-out: " + std::to_string(devices) +
       " loopback devices (127.1.x.y, request and "
       "reply both reach every raw socket), " +
       std::to_string(reps) + " passes each way; CPU per probe " + std::to_string(wide) +
       " in flight " + Spread(wide_us, 1) + " us, one at a time " + Spread(one_us, 1) +
       " us; wall per pass " + Fixed(Median(wide_wall), 3) + " s against " +
       Fixed(Median(one_wall), 3) + " s; " + std::to_string(failed) + " probes failed" +
       (first_failure.empty() ? "" : ", the first with \"" + first_failure + "\""));
  return 0;
}

}  // namespace vbench
