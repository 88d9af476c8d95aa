#include "agent/internal/collector/snmp_v2c.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "agent/internal/collector/exchange.h"
#include "agent/internal/collector/snmp_internal.h"

namespace agent::collector {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

// One attempt: an answer to one of `ids` (the request-ids of all attempts so
// far) ends it.
Result<Message> runAttempt(int fd, const std::vector<std::uint8_t>& request,
                           const std::vector<std::int64_t>& ids, Clock::duration timeout,
                           RecvBuffer& buf) {
  std::optional<Message> answer;
  auto judge = [&](std::span<const std::uint8_t> data, const sockaddr_storage&) -> Verdict {
    auto msg = DecodeMessage(data);
    if (!msg.ok()) {
      return {Verdict::Kind::kFail, Error::Wrap("decoding response", msg.error())};
    }
    // Only a GetResponse is an answer; anything else (an echo of our own
    // request, say) is not, and neither is an answer to a request we never
    // sent. A late answer to the first attempt still counts.
    if (msg->Version != kVersion2c || msg->PDUType != kTagGetResponse) return {};
    if (std::find(ids.begin(), ids.end(), msg->RequestID) == ids.end()) return {};
    answer = std::move(*msg);
    return {Verdict::Kind::kAccept, {}};
  };
  if (Error err = exchange(fd, request, timeout, buf, judge); !err.ok()) return err;
  return std::move(*answer);
}

Result<std::vector<Variable>> get(int fd, const std::string& community,
                                  const SNMPOptions& options) {
  const std::int64_t start = requestIDStart(options);
  const std::vector<std::string> oids = polledOIDs();
  std::vector<std::int64_t> ids;
  RecvBuffer buf;
  Error last;
  for (int attempt = 1; attempt <= 1 + kSNMPRetries; ++attempt) {
    const std::int64_t id = (start + attempt) & kRequestIDMask;
    ids.push_back(id);
    auto request = EncodeGetRequest(community, id, oids);
    if (!request.ok()) return Error::Wrap("encoding request", request.error());
    auto answer = runAttempt(fd, *request, ids, options.attempt_timeout, buf);
    if (answer.ok()) return std::move(answer->Variables);
    last = answer.error();
  }
  if (last.Is(ErrorKind::kTimeout)) return retriesTimeout();
  return last;
}

}  // namespace

Result<std::vector<buffer::Sample>> PollSNMP(const std::string& ip, const std::string& community,
                                             std::uint16_t port, const SNMPOptions& options) {
  auto fd = dialDevice(ip, port);
  if (!fd.ok()) return fd.error();
  auto variables = get(fd->get(), community, options);
  if (!variables.ok()) return pollError(ip, variables.error());
  return samplesNow(ip, *variables);
}

}  // namespace agent::collector
