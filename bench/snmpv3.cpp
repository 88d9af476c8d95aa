// SNMPv3 poll CPU: CPU time of this process (user + system) per poll of the
// same snmpd, over SNMPv2c and over SNMPv3 authPriv (SHA-256, AES-128),
// interleaved poll by poll. Two ways to run the v3 polls are measured: a session kept per
// device between polls (engine id, boots, time and the localised keys found
// once), which the agent does, and a new session at every poll (discovery
// and the derivation of both keys from the passphrases each time).
#include <time.h>

#include <iostream>

#include "agent/internal/collector/snmp_v2c.h"
#include "agent/internal/collector/snmp_v3.h"
#include "bench/bench.h"
#include "bench/common.h"

namespace vbench {

namespace {

agent::collector::SNMPv3Credentials credentials() {
  agent::collector::SNMPv3Credentials c;
  c.user = "monitor";
  c.auth = agent::collector::SNMPAuthProtocol::kSHA256;
  c.auth_passphrase = agent::base::Secret(std::string_view("authpass123"));
  c.priv = agent::collector::SNMPPrivProtocol::kAES128;
  c.priv_passphrase = agent::base::Secret(std::string_view("privpass123"));
  return c;
}

// This process's CPU time, precise to the nanosecond (the rusage figures
// move in scheduler ticks, as coarse as a few polls).
double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Adds the CPU time of one call of `poll` to `total`; fails on a failed poll.
template <class Poll>
void timePoll(double& total, Poll poll) {
  const double before = cpuNow();
  auto r = poll();
  total += cpuNow() - before;
  if (!r.ok()) Fail("poll failed: " + r.error().Message());
  if (r->size() != 3) Fail("poll gave " + std::to_string(r->size()) + " samples");
}

}  // namespace

// snmpv3 [REPS] [POLLS]
int SNMPv3(const std::vector<std::string>& args) {
  const int reps = args.size() > 0 ? std::stoi(args[0]) : 5;
  const int polls = args.size() > 1 ? std::stoi(args[1]) : 200;
  EnterPrivateNetns();
  const Snmpd snmpd("", "127.0.0.1", 0, "public", "",
                    "createUser monitor SHA-256 \"authpass123\" AES \"privpass123\"\n"
                    "rouser monitor priv\n");
  Require(snmpd);
  const auto port = static_cast<std::uint16_t>(snmpd.port());
  using agent::collector::PollSNMP;
  using agent::collector::PollSNMPv3;
  using agent::collector::SNMPv3Session;

  SNMPv3Session kept(credentials());
  if (!PollSNMPv3("127.0.0.1", port, kept).ok()) Fail("first v3 poll failed");
  std::vector<double> v2c_us, kept_us, fresh_us, kept_ratio, fresh_ratio;
  for (int r = 0; r < reps; ++r) {
    // Interleaved poll by poll, so that a change in the machine's load
    // falls on all kinds alike.
    double v2c = 0, k = 0, f = 0;
    for (int i = 0; i < polls; ++i) {
      timePoll(v2c, [&] { return PollSNMP("127.0.0.1", "public", port); });
      timePoll(k, [&] { return PollSNMPv3("127.0.0.1", port, kept); });
      if (i % 10 == 0) {
        timePoll(f, [&] {
          SNMPv3Session fresh(credentials());
          return PollSNMPv3("127.0.0.1", port, fresh);
        });
      }
    }
    v2c /= polls;
    k /= polls;
    f /= (polls + 9) / 10;
    v2c_us.push_back(v2c * 1e6);
    kept_us.push_back(k * 1e6);
    fresh_us.push_back(f * 1e6);
    kept_ratio.push_back(k / v2c);
    fresh_ratio.push_back(f / v2c);
  }
  const double m = Median(kept_ratio);
  Report("SNMPv3 authPriv poll CPU (session kept)", Fixed(Median(kept_us), 0) + " us",
         Fixed(Median(v2c_us), 0) + " us (v2c poll)", Fixed(m, 3), "<= 2.00", m <= 2.0);
  Report("SNMPv3 authPriv poll CPU (new session each poll)", Fixed(Median(fresh_us), 0) + " us",
         Fixed(Median(v2c_us), 0) + " us (v2c poll)", Fixed(Median(fresh_ratio), 3), "(info)",
         true);
  Note("SNMPv3 poll CPU: " + std::to_string(reps) + " runs of " + std::to_string(polls) +
       " v2c polls, " + std::to_string(polls) + " v3 polls on a kept session and " +
       std::to_string((polls + 9) / 10) +
       " on a new session each, interleaved; SHA-256 with AES-128 against one local snmpd; ratios "
       "per run " +
       Spread(kept_ratio, 3) + " (kept) and " + Spread(fresh_ratio, 1) + " (new session)");
  return 0;
}

}  // namespace vbench
