// SNMPv3 poll CPU: CPU time of this process (user + system) per poll of the
// same snmpd, over SNMPv2c and over SNMPv3 authPriv (SHA-256, AES-128), the
// polls of each kind back to back and interleaved kind by kind in every
// repetition. Two ways to run the v3 polls are measured: a session kept per
// device between polls (engine id, boots, time and the localised keys found
// once), which the agent does, and a new session at every poll (discovery
// and the derivation of both keys from the passphrases each time).
#include <iostream>

#include "agent/internal/collector/snmp.h"
#include "bench/bench.h"
#include "bench/common.h"

namespace vbench {

namespace {

agent::collector::SnmpV3Credentials credentials() {
  agent::collector::SnmpV3Credentials c;
  c.user = "monitor";
  c.auth = agent::collector::SnmpAuthProtocol::kSHA256;
  c.auth_passphrase = agent::base::Secret(std::string_view("authpass123"));
  c.priv = agent::collector::SnmpPrivProtocol::kAES128;
  c.priv_passphrase = agent::base::Secret(std::string_view("privpass123"));
  return c;
}

// CPU seconds per poll of `polls` calls of `poll`; fails on any failed poll.
template <class Poll>
double cpuPerPoll(int polls, Poll poll) {
  const double before = ProcessCpuSeconds();
  for (int i = 0; i < polls; ++i) {
    auto r = poll();
    if (!r) Fail("poll failed: " + r.error().Message());
    if (r->size() != 3) Fail("poll gave " + std::to_string(r->size()) + " samples");
  }
  return (ProcessCpuSeconds() - before) / polls;
}

}  // namespace

// snmpv3 [REPS] [POLLS]
int SnmpV3(const std::vector<std::string>& args) {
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
  using agent::collector::SnmpV3Session;

  SnmpV3Session kept(credentials());
  if (!PollSNMPv3("127.0.0.1", port, kept)) Fail("first v3 poll failed");
  std::vector<double> v2c_us, kept_us, fresh_us, kept_ratio, fresh_ratio;
  for (int r = 0; r < reps; ++r) {
    const double v2c = cpuPerPoll(polls, [&] { return PollSNMP("127.0.0.1", "public", port); });
    const double k = cpuPerPoll(polls, [&] { return PollSNMPv3("127.0.0.1", port, kept); });
    const double f = cpuPerPoll(polls / 10, [&] {
      SnmpV3Session fresh(credentials());
      return PollSNMPv3("127.0.0.1", port, fresh);
    });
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
       std::to_string(polls / 10) +
       " on a new session each; SHA-256 with AES-128 against one local snmpd; ratios per run " +
       Spread(kept_ratio, 3) + " (kept) and " + Spread(fresh_ratio, 1) + " (new session)");
  return 0;
}

}  // namespace vbench
