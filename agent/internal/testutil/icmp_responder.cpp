/*
 * Plays the far end of a ping with scripted answers. The constructor opens a raw ICMP socket
 * inside the namespace and starts a thread, which waits for one echo request and then sends each
 * step's message to its sender. The static builders make messages with a zero checksum, which
 * run() fills in just before sending. Only the stop flag is shared between the threads after the
 * start.
 */
#include "agent/internal/testutil/icmp_responder.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace agent::testutil {

namespace {

constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kEchoReply = 0;

// Returns 0 for anything but a complete IPv4 header. The low half of the first byte counts 4-byte
// words, so 0x45 means 5 * 4 = 20 bytes.
std::size_t ipHeaderLength(const IcmpResponder::Bytes& datagram) {
  if (datagram.size() < 20 || (datagram[0] >> 4) != 4) return 0;
  const std::size_t n = static_cast<std::size_t>(datagram[0] & 0x0F) * 4;
  return n >= 20 && n <= datagram.size() ? n : 0;
}

void putU16(IcmpResponder::Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}

// Adds up 16-bit words, folds the carries back in and stores the complement. The field is zeroed
// first because it is part of the sum, and an odd last byte is padded with a zero. Words 0800,
// 0000, 0001 and 0002 add up to 0803, which gives F7FC.
void fillChecksum(IcmpResponder::Bytes& m) {
  if (m.size() < 4) return;
  m[2] = m[3] = 0;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < m.size(); i += 2) {
    sum += static_cast<std::uint32_t>(m[i] << 8) | (i + 1 < m.size() ? m[i + 1] : 0u);
  }
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  putU16(m, 2, static_cast<std::uint16_t>(~sum & 0xFFFF));
}

}  // namespace

IcmpResponder::IcmpResponder(const Netns& ns, std::vector<Step> script) {
  // On failure fd_ stays -1, so ok() is false and no thread starts.
  if (!ns.SetSilent(true)) return;
  // The socket belongs to the namespace it is made in, whichever thread
  // uses it later.
  InNetns(ns, [&] { fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); });
  if (fd_ >= 0) thread_ = std::thread(&IcmpResponder::run, this, std::move(script));
}

// The order matters: the descriptor is closed only once the thread that polls it has ended.
IcmpResponder::~IcmpResponder() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void IcmpResponder::run(std::vector<Step> script) {
  Bytes request;
  sockaddr_in from{};
  // Polls in short slices so that a stop is seen soon; 10 s in all.
  for (int slice = 0; slice < 100 && request.empty() && !stop_; ++slice) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    Bytes buf(1500);
    socklen_t len = sizeof from;
    // MSG_DONTWAIT keeps a wake-up without data from blocking the thread beyond the reach of the
    // stop flag.
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    buf.resize(static_cast<std::size_t>(n));
    const std::size_t header = ipHeaderLength(buf);
    // Other ICMP traffic is ignored, but uses up a slice.
    if (header != 0 && buf.size() >= header + 8 && buf[header] == kEchoRequest) request = buf;
  }
  if (request.empty()) return;
  for (const Step& step : script) {
    // Each delay counts from the end of the step before, not from the request. It is slept in
    // pieces of at most 20 ms, so that the destructor is not held up.
    const auto until = std::chrono::steady_clock::now() + step.delay;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          until - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
    }
    if (stop_) return;
    Bytes message = step.message(request);
    fillChecksum(message);
    (void)::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                   sizeof from);
  }
}

IcmpResponder::Bytes IcmpResponder::EchoReply(const Bytes& request) {
  const std::size_t header = ipHeaderLength(request);
  // Dropping the IP header keeps identifier, sequence and payload as sent, so the sender can match
  // the reply.
  Bytes m(request.begin() + static_cast<std::ptrdiff_t>(header), request.end());
  if (!m.empty()) m[0] = kEchoReply;
  return m;
}

IcmpResponder::Bytes IcmpResponder::EchoRequest(std::uint16_t identifier, std::uint16_t sequence) {
  Bytes m{kEchoRequest, 0, 0, 0, 0, 0, 0, 0, 'p', 'e', 'e', 'r'};
  putU16(m, 4, identifier);
  putU16(m, 6, sequence);
  return m;
}

IcmpResponder::Bytes IcmpResponder::ErrorAbout(std::uint8_t type, std::uint8_t code,
                                               const Bytes& datagram) {
  // The quoted datagram follows an 8-byte ICMP header whose last four bytes stay zero.
  Bytes m(8 + datagram.size(), 0);
  m[0] = type;
  m[1] = code;
  std::copy(datagram.begin(), datagram.end(), m.begin() + 8);
  return m;
}

// Keeps the request's IP header, and so its direction, and changes protocol and total length: a
// 20-byte header gives 28 in all. A request without a valid IPv4 header gives an empty result.
IcmpResponder::Bytes IcmpResponder::UdpLike(const Bytes& request, std::uint16_t source_port,
                                            std::uint16_t dest_port) {
  const std::size_t header = ipHeaderLength(request);
  Bytes d(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(header));
  if (d.empty()) return d;
  d.resize(header + 8, 0);
  d[9] = IPPROTO_UDP;
  putU16(d, 2, static_cast<std::uint16_t>(d.size()));
  putU16(d, header, source_port);
  putU16(d, header + 2, dest_port);
  putU16(d, header + 4, 8);
  return d;
}

}  // namespace agent::testutil
