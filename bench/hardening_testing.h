// Test-only helpers of the hardening tests under bench/.
#pragma once

#include <memory>
#include <string>

#include "agent/internal/collector/snmp_responder_testing.h"

namespace vbench {

// An SNMP responder on 127.0.0.1 answering every GET with sysUpTime.0,
// ifInOctets.1 and ifOutOctets.1.
std::unique_ptr<agent::collector::ScriptedResponder> StartSnmpResponder();

// Creates the buffer at `path` holding `rows` samples, written in one
// transaction.
void WriteBacklog(const std::string& path, int rows);

}  // namespace vbench
