/*
 * Relays UDP datagrams between a client and an upstream port on loopback, on one thread that polls
 * two sockets and a pipe. Start does the steps that report errors and hands the finished
 * descriptors to the constructor, which starts the thread. Each datagram then goes through serve
 * and, if there is one, the filter, which decides what is sent to which side. Other threads reach
 * the running loop only through the atomic redirect port and the pipe.
 */
#include "agent/internal/testutil/udp_relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "agent/internal/collector/net_internal.h"

namespace agent::testutil {

using base::Error;

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sin;
}

}  // namespace

base::Result<std::unique_ptr<UdpRelay>> UdpRelay::Start(std::uint16_t upstream_port,
                                                        Filter filter) {
  base::Fd front(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  base::Fd back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!front.valid() || !back.valid()) return collector::sysError("socket", errno);
  const sockaddr_in any = loopback(0);
  if (::bind(front.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return collector::sysError("bind", errno);
  }
  const sockaddr_in up = loopback(upstream_port);
  // Connecting a UDP socket sends nothing: it fixes the peer, so serve can use send without an
  // address and receives only what comes from that peer.
  if (::connect(back.get(), reinterpret_cast<const sockaddr*>(&up), sizeof up) != 0) {
    return collector::sysError("connect", errno);
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(front.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return collector::sysError("getsockname", errno);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return collector::sysError("pipe", errno);
  return std::unique_ptr<UdpRelay>(new UdpRelay(std::move(front), std::move(back), base::Fd(fds[0]),
                                                base::Fd(fds[1]), ntohs(bound.sin_port),
                                                std::move(filter)));
}

UdpRelay::UdpRelay(base::Fd front, base::Fd back, base::Fd wake_read, base::Fd wake_write,
                   std::uint16_t port, Filter filter)
    : front_(std::move(front)),
      back_(std::move(back)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)),
      port_(port),
      filter_(std::move(filter)) {
  // Started in the body, once every member is initialised, because serve uses them at once.
  thread_ = std::thread([this] { serve(); });
}

UdpRelay::~UdpRelay() {
  // The byte wakes a poll that has no timeout; the join must finish before the descriptors and the
  // filter are destroyed.
  const char byte = 1;
  (void)!::write(wake_write_.get(), &byte, 1);
  thread_.join();
}

// Only the latest port is kept: a second call before the next datagram upward replaces the first.
void UdpRelay::Redirect(std::uint16_t upstream_port) { redirect_to_ = upstream_port; }

void UdpRelay::serve() {
  std::vector<std::uint8_t> buf(65535);
  sockaddr_storage client{};
  socklen_t client_len = 0;
  int from_client = 0;
  int from_agent = 0;
  while (true) {
    pollfd fds[3] = {
        {front_.get(), POLLIN, 0}, {back_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the sockets, so a stop wins over datagrams that are still queued.
    if (fds[2].revents != 0) return;
    for (int side = 0; side < 2; ++side) {
      if (fds[side].revents == 0) continue;
      const bool is_client = side == 0;
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      // Poll can report a socket that then has nothing to read; a blocking read here would keep
      // the thread from seeing the wake-up byte.
      const ssize_t n = ::recvfrom(fds[side].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
      // A refused datagram shows up as an error on the connected socket; this read clears it and
      // the relay goes on.
      if (n < 0) continue;
      if (is_client) {
        client = from;
        client_len = from_len;
      }
      const Datagram d(buf.begin(), buf.begin() + n);
      const int count = is_client ? ++from_client : ++from_agent;
      std::vector<Out> out;
      if (filter_) {
        out = filter_(is_client, d, count);
      } else {
        out.push_back({!is_client, d});
      }
      for (const Out& o : out) {
        if (o.to_client) {
          // Until a client has written there is no address to reply to, so such output is dropped.
          if (client_len == 0) continue;
          (void)::sendto(front_.get(), o.bytes.data(), o.bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&client), client_len);
        } else {
          // The relay's thread alone touches its sockets: a redirection
          // asked for meanwhile takes effect before the next datagram up.
          if (const std::uint16_t to = redirect_to_.exchange(0); to != 0) {
            // The exchange has already reset the request to 0, so one redirection reconnects once;
            // connecting again replaces the old peer.
            const sockaddr_in up = loopback(to);
            (void)::connect(back_.get(), reinterpret_cast<const sockaddr*>(&up), sizeof up);
          }
          (void)::send(back_.get(), o.bytes.data(), o.bytes.size(), 0);
        }
      }
    }
  }
}

}  // namespace agent::testutil
