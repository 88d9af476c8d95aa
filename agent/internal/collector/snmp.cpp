#include "agent/internal/collector/snmp.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <memory>

#include "agent/internal/base/sys.h"
#include "agent/internal/collector/snmp_internal.h"
#include "agent/internal/collector/net_internal.h"

namespace agent::collector {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

// Large enough for any UDP payload.
constexpr std::size_t kMaxDatagram = 65535;
constexpr std::int64_t kRequestIDMask = 0x7FFFFFFF;
constexpr std::int32_t kMaxRequestIDStart = 2147483646;

std::string joinHostPort(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Resolves `ip` and returns a UDP socket connected to the first address that
// takes one. Sends nothing.
Result<base::Fd> dialUDP(const std::string& ip, std::uint16_t port) {
  const std::string addr = joinHostPort(ip, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  const auto list = lookup(ip, std::to_string(port).c_str(), hints);
  if (!list) return Error::Wrap("dial udp " + addr, list.error());
  Error last = Error::New("dial udp " + addr + ": no address");
  for (const addrinfo* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
    base::Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      last = Error::Wrap("dial udp " + addr, sysError("socket", errno));
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = Error::Wrap("dial udp " + addr, sysError("connect", errno));
      continue;
    }
    return fd;
  }
  return last;
}

std::int32_t randomRequestIDStart() {
  std::uint32_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    // No entropy available: the clock still varies between calls.
    r = static_cast<std::uint32_t>(Clock::now().time_since_epoch().count());
  }
  return static_cast<std::int32_t>(r % (static_cast<std::uint32_t>(kMaxRequestIDStart) + 1));
}

// One attempt: send `request`, then read until an answer to one of `ids`
// (the request-ids of all attempts so far) arrives or the deadline passes.
Result<Message> runAttempt(int fd, const std::vector<std::uint8_t>& request,
                           const std::vector<std::int64_t>& ids, Clock::duration timeout,
                           std::vector<std::uint8_t>& buf) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return sysError("sending request", errno);
  }
  while (true) {
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return timeoutError();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::ppoll(&pfd, 1, &ts, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return sysError("waiting for response", errno);
    }
    if (ready == 0) continue;  // the deadline check above ends the attempt
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return sysError("reading response", errno);
    }
    auto msg =
        DecodeMessage(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    if (!msg) return Error::Wrap("decoding response", msg.error());
    // Only a GetResponse is an answer; anything else (an echo of our own
    // request, say) is not, and neither is an answer to a request we never
    // sent. A late answer to the first attempt still counts.
    if (msg->Version != kVersion2c || msg->PDUType != kTagGetResponse) continue;
    if (std::find(ids.begin(), ids.end(), msg->RequestID) == ids.end()) continue;
    return msg;
  }
}

Result<std::vector<Variable>> get(int fd, const std::string& community,
                                  const std::vector<std::string>& oids,
                                  const SnmpOptions& options) {
  const std::int64_t start = options.request_id_start.value_or(randomRequestIDStart());
  std::vector<std::int64_t> ids;
  std::vector<std::uint8_t> buf(kMaxDatagram);
  Error last;
  for (int attempt = 1; attempt <= 1 + kSNMPRetries; ++attempt) {
    const std::int64_t id = (start + attempt) & kRequestIDMask;
    ids.push_back(id);
    auto request = EncodeGetRequest(community, id, oids);
    if (!request) return Error::Wrap("encoding request", request.error());
    auto answer = runAttempt(fd, *request, ids, options.attempt_timeout, buf);
    if (answer) return std::move(answer->Variables);
    last = answer.error();
  }
  if (last.Is(ErrorKind::kTimeout)) {
    return Error::New("request timeout (after " + std::to_string(kSNMPRetries) + " retries)",
                      ErrorKind::kTimeout);
  }
  return last;
}

}  // namespace

std::pair<double, bool> toFloat64(const Variable& variable) {
  switch (variable.Type) {
    case kTagInteger:
      return {static_cast<double>(variable.Int), true};
    case kTagCounter32:
    case kTagGauge32:
    case kTagTimeTicks:
    case kTagCounter64:
    case kTagUInteger32:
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

Result<std::vector<buffer::Sample>> PollSNMP(const std::string& ip, const std::string& community,
                                             std::uint16_t port, const SnmpOptions& options) {
  const std::uint16_t effective_port = port == 0 ? kDefaultSNMPPort : port;
  auto fd = dialUDP(ip, effective_port);
  if (!fd) {
    return Error::Wrap("connecting to " + ip + ":" + std::to_string(effective_port),
                       Error::Wrap("error establishing connection to host", fd.error()));
  }
  std::vector<std::string> oids;
  for (const StandardOID& row : standardOIDs) oids.emplace_back(row.OID);
  auto variables = get(fd->get(), community, oids, options);
  if (!variables) return Error::Wrap("snmp get on " + ip, variables.error());
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return samplesFromAnswer(ip, *variables, now);
}

}  // namespace agent::collector
