// The measurement record that the probes produce, the buffer stores and the
// drain ships.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace agent::buffer {

// Kind of a sample; the numbers are those of the wire protocol. Stored and
// read back unchanged, whatever the value.
using MetricType = std::int64_t;
inline constexpr MetricType kMetricTypeUnset = 0;
inline constexpr MetricType kMetricTypeSNMP = 1;
inline constexpr MetricType kMetricTypeICMP = 2;

using Instant = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct Sample {
  std::string DeviceIP;   // the device's address exactly as configured
  Instant CollectedAt{};  // UTC wall-clock time of the measurement
  MetricType Type = kMetricTypeUnset;
  std::string MetricName;  // e.g. "icmp_rtt_ms"
  std::string OID;         // dotted SNMP object identifier; empty for ICMP
  double Value = 0;
  std::string Unit;  // e.g. "ms"; may be empty

  bool operator==(const Sample&) const = default;
};

// A sample as read back from the buffer, with its row id.
struct QueuedSample {
  std::int64_t ID = 0;
  std::string DeviceIP;
  Instant CollectedAt{};  // whole seconds
  MetricType Type = kMetricTypeUnset;
  std::string MetricName;
  std::string OID;
  double Value = 0;
  std::string Unit;

  bool operator==(const QueuedSample&) const = default;
};

}  // namespace agent::buffer
