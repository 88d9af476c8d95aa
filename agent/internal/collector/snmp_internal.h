// Pieces of the SNMP poller shared by snmp.cpp and its tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "agent/internal/buffer/sample.h"
#include "agent/internal/collector/ber.h"

namespace agent::collector {

// One polled object: its OID (dotted, no leading dot), metric name and unit.
struct StandardOID {
  const char* OID;
  const char* Name;
  const char* Unit;
};
inline constexpr StandardOID standardOIDs[] = {
    {"1.3.6.1.2.1.1.3.0", "sysUpTime", "ticks"},
    {"1.3.6.1.2.1.2.2.1.10.1", "ifInOctets.1", "bytes"},
    {"1.3.6.1.2.1.2.2.1.16.1", "ifOutOctets.1", "bytes"},
};

// The value of a variable as a number, and whether it is numeric; decided by
// the type tag alone (INTEGER, Counter32, Gauge32, TimeTicks, Counter64,
// UInteger32). Not numeric gives 0.
std::pair<double, bool> toFloat64(const Variable& variable);

// The samples for the variables of one answer, in answer order: skips
// noSuchObject/noSuchInstance, names that match no standardOIDs row (with or
// without a leading dot) and values that are not numeric. OID keeps the name
// as reported.
std::vector<buffer::Sample> samplesFromAnswer(const std::string& ip,
                                              const std::vector<Variable>& variables,
                                              buffer::Instant collected_at);

}  // namespace agent::collector
