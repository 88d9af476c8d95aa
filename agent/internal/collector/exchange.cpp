/*
 * Waits on a socket until a caller-supplied judge settles on a datagram, with an optional send in
 * front, and opens connected UDP sockets for such exchanges. A caller dials, then passes the
 * descriptor to exchange, which fixes the deadline, sends and ends in receive; the ICMP probe
 * sends for itself and enters at receive. Nothing is kept between calls: descriptor, buffer and
 * judge all belong to the caller.
 */
#include "agent/internal/collector/exchange.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/types.h>
#include <time.h>

#include "agent/internal/base/host_port.h"

namespace agent::collector {

using base::Error;
using base::Result;

Error receive(int fd, Clock::time_point deadline, std::span<std::uint8_t> buf,
              const ReceiveNames& names, Judge judge) {
  while (true) {
    // Recomputed on every pass, so skipped datagrams and interrupted calls use up the one wait
    // instead of restarting it.
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return timeoutError();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // ppoll rejects a nanosecond field of a full second or more, hence the split: 2.5 s left is
    // 2500000000 ns, giving 2 and 500000000.
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::ppoll(&pfd, 1, &ts, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return sysError(names.wait, errno);
    }
    if (ready == 0) continue;  // the deadline check above ends the wait
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    // Readiness is only a hint, as the kernel may still discard a datagram with a bad checksum; a
    // blocking read could then outlast the deadline.
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (names.pass != nullptr && names.pass(errno)) continue;
      return sysError(names.read, errno);
    }
    // An n of 0 is an empty datagram, not end of stream, and is judged too.
    Verdict verdict = judge(buf.first(static_cast<std::size_t>(n)), from);
    if (verdict.kind == Verdict::Kind::kAccept) return {};
    if (verdict.kind == Verdict::Kind::kFail) return std::move(verdict.err);
  }
}

Error exchange(int fd, std::span<const std::uint8_t> request, Clock::duration timeout,
               RecvBuffer& buf, Judge judge) {
  // Taken before the send, so time spent sending counts against the timeout.
  const Clock::time_point deadline = Clock::now() + timeout;
  while (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return sysError("sending request", errno);
  }
  static constexpr ReceiveNames kNames{"waiting for response", "reading response"};
  return receive(fd, deadline, buf.span(), kNames, judge);
}

Result<base::Fd> dialUDP(const std::string& ip, std::uint16_t port) {
  const std::string addr = base::JoinHostPort(ip, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  const auto list = lookup(ip, std::to_string(port).c_str(), hints);
  if (!list.ok()) return Error::Wrap("dial udp " + addr, list.error());
  // Returned as it stands only if the list is empty; each failed address overwrites it.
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

std::uint32_t random32() {
  std::uint32_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    // The cast keeps the low 32 bits of the tick count.
    r = static_cast<std::uint32_t>(Clock::now().time_since_epoch().count());
  }
  return r;
}

}  // namespace agent::collector
