/*
 * Holds the steps around an SNMP exchange: what to ask for, where to connect, which request-id to
 * start from, and how the outcome becomes samples or an error. samplesNow takes the time and
 * passes the variables to samplesFromAnswer, which matches names against standardOIDs and has
 * toFloat64 decide which values count as numbers.
 */
#include "agent/internal/collector/snmp.h"

#include <sys/types.h>

#include <string_view>

#include "agent/internal/collector/exchange.h"
#include "agent/internal/collector/snmp_internal.h"

namespace agent::collector {

using base::Error;
using base::Result;

namespace {

// 2^31-2, so that the first request-id, start + 1, is at most 2^31-1 and still fits in 31 bits.
constexpr std::int32_t kMaxRequestIDStart = 2147483646;

}  // namespace

std::vector<std::string> polledOIDs() {
  std::vector<std::string> oids;
  for (const StandardOID& row : standardOIDs) oids.emplace_back(row.OID);
  return oids;
}

std::pair<double, bool> toFloat64(const Variable& variable) {
  switch (variable.Type) {
    case kTagInteger:
      return {static_cast<double>(variable.Int), true};
    case kTagCounter32:
    case kTagGauge32:
    case kTagTimeTicks:
    case kTagCounter64:
    case kTagUInteger32:
      // These types are read from the unsigned field. A double is exact only up to 2^53, so a
      // larger Counter64 may be rounded.
      return {static_cast<double>(variable.Uint), true};
    default:
      return {0.0, false};
  }
}

std::vector<buffer::Sample> samplesFromAnswer(const std::string& ip,
                                              const std::vector<Variable>& variables,
                                              buffer::Instant collected_at) {
  std::vector<buffer::Sample> samples;
  for (const Variable& v : variables) {
    if (v.Type == kTagNoSuchObject || v.Type == kTagNoSuchInstance) continue;
    const StandardOID* row = nullptr;
    for (const StandardOID& candidate : standardOIDs) {
      const std::string_view oid = candidate.OID;
      // The size check comes first, so front() is never called on an empty name.
      if (v.Name == oid || (v.Name.size() == oid.size() + 1 && v.Name.front() == '.' &&
                            std::string_view(v.Name).substr(1) == oid)) {
        row = &candidate;
        break;
      }
    }
    if (row == nullptr) continue;
    const auto [value, numeric] = toFloat64(v);
    if (!numeric) continue;
    buffer::Sample s;
    s.DeviceIP = ip;
    s.CollectedAt = collected_at;
    s.Type = buffer::kMetricTypeSNMP;
    s.MetricName = row->Name;
    s.OID = v.Name;
    s.Value = value;
    s.Unit = row->Unit;
    samples.push_back(std::move(s));
  }
  return samples;
}

std::int64_t requestIDStart(const SNMPOptions& options) {
  if (options.request_id_start) return *options.request_id_start;
  // The modulus is 2147483647, so the result runs from 0 to 2147483646; a random value of
  // 2147483647 wraps to 0.
  return random32() % (static_cast<std::uint32_t>(kMaxRequestIDStart) + 1);
}

Result<base::Fd> dialDevice(const std::string& ip, std::uint16_t port) {
  // The replaced port is also the one in the error text, so port 0 is reported as 161.
  const std::uint16_t effective_port = port == 0 ? kDefaultSNMPPort : port;
  auto fd = dialUDP(ip, effective_port);
  if (!fd.ok()) {
    return Error::Wrap("connecting to " + ip + ":" + std::to_string(effective_port),
                       Error::Wrap("error establishing connection to host", fd.error()));
  }
  return fd;
}

Error pollError(const std::string& ip, Error cause) {
  return Error::Wrap("snmp get on " + ip, std::move(cause));
}

std::vector<buffer::Sample> samplesNow(const std::string& ip,
                                       const std::vector<Variable>& variables) {
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return samplesFromAnswer(ip, variables, now);
}

Error retriesTimeout(const std::string& detail) {
  return Error::New("request timeout (after " + std::to_string(kSNMPRetries) + " retries)" + detail,
                    base::ErrorKind::kTimeout);
}

}  // namespace agent::collector
