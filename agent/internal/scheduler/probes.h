// The agent's own probes and alert sink for the scheduler: the collector's
// ICMP echo and SNMP GET, and the Telegram notifier.
#pragma once

#include <memory>

#include "agent/internal/alert/notifier.h"
#include "agent/internal/collector/snmp.h"
#include "agent/internal/scheduler/scheduler.h"

namespace agent::scheduler {

// collector::PollICMP of the device's IP. Keeps nothing per device.
std::shared_ptr<Probe> NewICMPProbe();

// collector::PollSNMP with the device's IP, community and port, or, for a
// version 3 device, collector::PollSNMPv3 with a session of its own that
// the device keeps from poll to poll (its derived keys and engine).
// `options` are the collector's (tests shorten the wait per attempt).
std::shared_ptr<Probe> NewSNMPProbe(collector::SNMPOptions options = {});

// Alerts through `notifier` (thread-safe itself).
std::shared_ptr<AlertSink> NewNotifierSink(std::shared_ptr<alert::Notifier> notifier);

}  // namespace agent::scheduler
