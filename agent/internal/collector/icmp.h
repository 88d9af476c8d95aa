// The ICMP echo probe: one echo request to a device over a raw IPv4 socket,
// the round-trip time of its echo reply as a sample.
#pragma once

#include <string>

#include "agent/internal/base/result.h"
#include "agent/internal/buffer/sample.h"

namespace agent::collector {

// Sends one 15-byte echo request (identifier = pid & 0xFFFF, sequence 1,
// payload "vandrel") to `ip` (an IPv4 literal, or a host name whose first IPv4
// address is taken) and waits up to 3 seconds after the send for the matching
// echo reply. Needs root or CAP_NET_RAW. Opens its own socket, connected to
// the target so that the messages of other hosts (other probes' replies
// among them) never take room in its buffer, and closes it on every path;
// keeps no state, so any thread may call it, but two concurrent probes of
// one target cannot tell their replies apart.
//
// On success: a sample of type ICMP, "icmp_rtt_ms" in "ms" with microsecond
// resolution, CollectedAt the wall-clock instant just before the send and
// DeviceIP `ip` as given. Errors:
//   "opening icmp socket (are we root?): <cause>"
//   "resolving <ip>: <cause>"                   (an IPv6 literal fails here, unsent)
//   "marshaling icmp echo: <cause>"
//   "sending icmp echo to <ip>: <cause>"
//   "no icmp reply from <ip>: <cause>"          (after the wait: kind kTimeout;
//                                                or the wait or read failed)
//   "parsing icmp reply from <ip>: <cause>"
//   "unexpected icmp reply type <name> from <ip>" (an ICMP error about our request)
// ICMP from the target that is not about this request is skipped like
// traffic from other hosts.
base::Result<buffer::Sample> PollICMP(const std::string& ip);

}  // namespace agent::collector
