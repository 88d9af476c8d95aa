#include "agent/internal/collector/icmp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "agent/internal/base/sys.h"
#include "agent/internal/collector/icmp_internal.h"
#include "agent/internal/collector/net_internal.h"

namespace agent::collector {

using base::Error;
using base::Result;

namespace {

constexpr std::size_t kIPv4MinHeader = 20;
constexpr std::size_t kICMPHeader = 4;
constexpr std::size_t kEchoBody = 4;  // identifier and sequence number
// Far more datagrams than the socket's receive buffer holds.
constexpr int kICMPDrainLimit = 65536;

std::uint16_t readU16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// A literal IPv4 address as it is; a host name through the resolver, first
// IPv4 address. IPv6 literals never reach the resolver.
Result<in_addr> resolveIPv4(const std::string& ip) {
  in_addr addr{};
  if (::inet_pton(AF_INET, ip.c_str(), &addr) == 1) return addr;
  if (ip.empty()) return Error::New("empty address");
  if (ip.find(':') != std::string::npos) return Error::New("no suitable IPv4 address");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_RAW;
  const auto list = lookup(ip, nullptr, hints);
  if (!list.ok()) return list.error();
  for (const addrinfo* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin{};
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      return sin.sin_addr;
    }
  }
  return Error::New("no suitable IPv4 address");
}

// Errors that the kernel records on a connected raw socket when an ICMP
// error about one of its datagrams arrives, and hands to the next read
// before anything queued.
bool isPendingICMPError(int err) {
  switch (err) {
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::uint16_t echoIdentifier() { return static_cast<std::uint16_t>(::getpid() & 0xFFFF); }

std::uint16_t internetChecksum(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2)
    sum += static_cast<std::uint32_t>((data[i] << 8) | data[i + 1]);
  if (i < data.size()) sum += static_cast<std::uint32_t>(data[i] << 8);
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

Result<std::vector<std::uint8_t>> marshalEchoRequest(std::uint16_t identifier,
                                                     std::uint16_t sequence,
                                                     std::string_view payload) {
  // An IPv4 datagram holds at most 65535 bytes, its header included.
  if (payload.size() > 65535 - kIPv4MinHeader - kICMPHeader - kEchoBody) {
    return Error::New("message too long");
  }
  std::vector<std::uint8_t> msg;
  msg.reserve(kICMPHeader + kEchoBody + payload.size());
  msg.push_back(kICMPTypeEcho);
  msg.push_back(0);  // code
  msg.push_back(0);  // checksum, filled in below
  msg.push_back(0);
  msg.push_back(static_cast<std::uint8_t>(identifier >> 8));
  msg.push_back(static_cast<std::uint8_t>(identifier & 0xFF));
  msg.push_back(static_cast<std::uint8_t>(sequence >> 8));
  msg.push_back(static_cast<std::uint8_t>(sequence & 0xFF));
  msg.insert(msg.end(), payload.begin(), payload.end());
  const std::uint16_t sum = internetChecksum(msg);
  msg[2] = static_cast<std::uint8_t>(sum >> 8);
  msg[3] = static_cast<std::uint8_t>(sum & 0xFF);
  return msg;
}

std::span<const std::uint8_t> stripIPv4Header(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kIPv4MinHeader || (datagram[0] >> 4) != 4) return datagram;
  const std::size_t header = static_cast<std::size_t>(datagram[0] & 0x0F) * 4;
  if (header < kIPv4MinHeader || header > datagram.size()) return datagram;
  return datagram.subspan(header);
}

std::string icmpTypeName(int type) {
  struct Named {
    int type;
    const char* name;
  };
  static constexpr Named kNames[] = {
      {0, "echo reply"},
      {3, "destination unreachable"},
      {5, "redirect"},
      {8, "echo"},
      {9, "router advertisement"},
      {10, "router solicitation"},
      {11, "time exceeded"},
      {12, "parameter problem"},
      {13, "timestamp"},
      {14, "timestamp reply"},
      {40, "photuris"},
      {42, "extended echo request"},
      {43, "extended echo reply"},
  };
  for (const Named& n : kNames) {
    if (n.type == type) return n.name;
  }
  return "<nil>";
}

namespace {

// ICMP errors carry the IPv4 header and the first 8 bytes of the datagram
// they are about, after their own 8-byte header.
bool isErrorType(std::uint8_t type) {
  switch (type) {
    case 3:   // destination unreachable
    case 4:   // source quench
    case 5:   // redirect
    case 11:  // time exceeded
    case 12:  // parameter problem
    case 40:  // photuris
      return true;
    default:
      return false;
  }
}

enum class Quote { kOurs, kOther, kCannotTell };

// What the error `message` is about. Ours: the quoted IPv4 header is ICMP
// to the target, and the quoted ICMP message is an echo request with our
// identifier and sequence number. Another datagram: the quote shows enough
// to tell that it is not ours (another protocol or destination in a whole
// IPv4 header, or another echo in a whole ICMP header). A quote too short
// or too damaged for either cannot be told apart from ours.
Quote quoteOf(std::span<const std::uint8_t> message, std::uint32_t target,
              std::uint16_t identifier) {
  constexpr std::size_t kErrorHeader = 8;
  constexpr std::uint8_t kProtocolICMP = 1;
  if (message.size() < kErrorHeader + kIPv4MinHeader) return Quote::kCannotTell;
  const auto quote = message.subspan(kErrorHeader);
  if ((quote[0] >> 4) != 4) return Quote::kCannotTell;
  const std::size_t header = static_cast<std::size_t>(quote[0] & 0x0F) * 4;
  if (header < kIPv4MinHeader || quote.size() < header) return Quote::kCannotTell;
  std::uint32_t destination = 0;  // network byte order, as `target`
  std::memcpy(&destination, quote.data() + 16, sizeof destination);
  if (quote[9] != kProtocolICMP || destination != target) return Quote::kOther;
  if (quote.size() < header + kICMPHeader + kEchoBody) return Quote::kCannotTell;
  const auto echo = quote.subspan(header);
  const bool ours = echo[0] == kICMPTypeEcho && readU16(echo, 4) == identifier &&
                    readU16(echo, 6) == kICMPSequence;
  return ours ? Quote::kOurs : Quote::kOther;
}

}  // namespace

ReplyVerdict judgeReply(std::span<const std::uint8_t> message, std::uint32_t sender,
                        std::uint32_t target, std::uint16_t identifier, const std::string& ip) {
  using Kind = ReplyVerdict::Kind;
  if (sender != target) return {Kind::kSkip, {}};
  const auto parseError = [&] {
    return ReplyVerdict{
        Kind::kFail, Error::Wrap("parsing icmp reply from " + ip, Error::New("message too short"))};
  };
  if (message.size() < kICMPHeader) return parseError();
  const std::uint8_t type = message[0];
  if (type == kICMPTypeEchoReply) {
    if (message.size() < kICMPHeader + kEchoBody) return parseError();
    // Another program pinging the same device, or an old reply.
    if (readU16(message, 4) != identifier || readU16(message, 6) != kICMPSequence) {
      return {Kind::kSkip, {}};
    }
    return {Kind::kAccept, {}};
  }
  // An error answers our request unless its quote shows that it is about
  // another datagram of this host. Anything else from the device is its own
  // business: its own echo requests (or ours, looped back when the target is
  // a local address), timestamps, advertisements.
  if (isErrorType(type) && quoteOf(message, target, identifier) != Quote::kOther) {
    return {Kind::kFail,
            Error::New("unexpected icmp reply type " + icmpTypeName(type) + " from " + ip)};
  }
  return {Kind::kSkip, {}};
}

Result<buffer::Sample> PollICMP(const std::string& ip) {
  const base::Fd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!fd.valid())
    return Error::Wrap("opening icmp socket (are we root?)", sysError("socket", errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return Error::Wrap("opening icmp socket (are we root?)", sysError("bind", errno));
  }

  auto target = resolveIPv4(ip);
  if (!target.ok()) return Error::Wrap("resolving " + ip, target.error());

  const std::uint16_t identifier = echoIdentifier();
  auto request = marshalEchoRequest(identifier, kICMPSequence, kICMPPayload);
  if (!request.ok()) return Error::Wrap("marshaling icmp echo", request.error());

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = *target;
  // Connected, the socket queues only datagrams from the target: every raw
  // ICMP socket of the host is handed a copy of every ICMP message, and with
  // many probes in flight the copies meant for the others would fill the
  // receive buffer, so that the kernel drops our reply. The judge looks only
  // at messages from the target anyway. Without a route the connect fails;
  // the socket then stays as it is, and the send says why.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    // What was queued before: room for the reply. Nothing of it can answer
    // a request not yet sent, so it is dropped unread.
    for (int i = 0; i < kICMPDrainLimit; ++i) {
      if (::recv(fd.get(), nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) < 0 && errno != EINTR) break;
    }
  }
  const auto wall_start = std::chrono::system_clock::now();
  const Clock::time_point start = Clock::now();
  while (::sendto(fd.get(), request->data(), request->size(), 0,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    if (errno != EINTR) return Error::Wrap("sending icmp echo to " + ip, sysError("sendto", errno));
  }

  const Clock::time_point deadline = Clock::now() + kICMPReplyWait;
  std::vector<std::uint8_t> buf(kICMPReceiveBuffer);
  Clock::duration elapsed{};
  bool judged_failed = false;
  auto judge = [&](std::span<const std::uint8_t> datagram, const sockaddr_storage& from) {
    elapsed = Clock::now() - start;
    std::uint32_t sender = 0;
    if (from.ss_family == AF_INET) {
      sockaddr_in sin{};
      std::memcpy(&sin, &from, sizeof sin);
      sender = sin.sin_addr.s_addr;
    }
    ReplyVerdict verdict =
        judgeReply(stripIPv4Header(datagram), sender, target->s_addr, identifier, ip);
    judged_failed = verdict.kind == ReplyVerdict::Kind::kFail;
    return verdict;
  };
  // The message behind a pending ICMP error, if the target sent it, is still
  // queued and judged like any other.
  static constexpr ReceiveNames kNames{"ppoll", "recvfrom", isPendingICMPError};
  if (Error err = receive(fd.get(), deadline, buf, kNames, judge); !err.ok()) {
    // The judge's errors name the device themselves.
    if (judged_failed) return err;
    return Error::Wrap("no icmp reply from " + ip, std::move(err));
  }

  const auto micros = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000;
  buffer::Sample sample;
  sample.DeviceIP = ip;
  sample.CollectedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(wall_start);
  sample.Type = buffer::kMetricTypeICMP;
  sample.MetricName = "icmp_rtt_ms";
  sample.Value = static_cast<double>(micros) / 1000.0;
  sample.Unit = "ms";
  return sample;
}

}  // namespace agent::collector
