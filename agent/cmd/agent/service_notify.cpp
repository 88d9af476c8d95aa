/*
 * Talks to systemd over a unix datagram socket, with environment variables deciding whether
 * anything is sent. NotifyServiceManager looks up the socket name and passes it to
 * SendServiceNotification, which opens a socket for one datagram and closes it again, so no
 * descriptor is kept between calls. WatchdogTimeout yields the timeout that RunWatchdog takes;
 * that loop blocks its thread and sends its pings through NotifyServiceManager.
 */
#include "agent/cmd/agent/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "agent/internal/base/quote.h"
#include "agent/internal/base/sys.h"

namespace agent::cmd {

base::Error SendServiceNotification(std::string_view socket_name, std::string_view state) {
  const std::string context = "notify socket " + base::Quote(socket_name);
  // The size test comes first, so an empty name is refused before its first character is read.
  if (socket_name.size() < 2 || (socket_name[0] != '/' && socket_name[0] != '@')) {
    return base::Error::New(context + ": not an absolute path or abstract name");
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path ends with its NUL within sun_path; an abstract name starts with a
  // NUL in place of the "@" and is as long as the address length says.
  const bool abstract = socket_name[0] == '@';
  // With Linux's 108-byte sun_path, a path may have 107 characters and an abstract name 108,
  // counting the "@".
  if (socket_name.size() + (abstract ? 0 : 1) > sizeof addr.sun_path) {
    return base::Error::New(context + ": name too long");
  }
  // The view need not end in a NUL; a path gets its terminator from the zeroed addr.
  std::memcpy(addr.sun_path, socket_name.data(), socket_name.size());
  if (abstract) addr.sun_path[0] = '\0';
  // "@ab" adds 3 to the offset and "/ab" adds 4. A NUL counted for an abstract name would become
  // part of that name.
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                               socket_name.size() + (abstract ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::Wrap(context, base::Error::New(base::ErrnoText(errno)));
  ssize_t n = -1;
  do {
    n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), addr_len);
  } while (n < 0 && errno == EINTR);
  // close may overwrite errno, so the cause is saved first.
  const int err = errno;
  ::close(fd);
  if (n < 0) return base::Error::Wrap(context, base::Error::New(base::ErrnoText(err)));
  return {};
}

bool ServiceManagerListens(const base::Getenv& env) {
  const char* socket_name = env("NOTIFY_SOCKET");
  return socket_name != nullptr && *socket_name != '\0';
}

base::Error NotifyServiceManager(std::string_view state, const base::Getenv& env) {
  const char* socket_name = env("NOTIFY_SOCKET");
  if (socket_name == nullptr || *socket_name == '\0') return {};
  return SendServiceNotification(socket_name, state);
}

std::optional<std::chrono::microseconds> WatchdogTimeout(const base::Getenv& env) {
  const char* usec = env("WATCHDOG_USEC");
  if (usec == nullptr || *usec == '\0') return std::nullopt;
  const char* pid = env("WATCHDOG_PID");
  if (pid != nullptr && *pid != '\0') {
    std::int64_t p = 0;
    const auto r = std::from_chars(pid, pid + std::strlen(pid), p);
    // from_chars stops at the first character that is no digit, so "123x" parses as 123 and only
    // the end check rejects it.
    if (r.ec != std::errc() || *r.ptr != '\0' || p != ::getpid()) return std::nullopt;
  }
  std::int64_t us = 0;
  const auto r = std::from_chars(usec, usec + std::strlen(usec), us);
  if (r.ec != std::errc() || *r.ptr != '\0' || us <= 0) return std::nullopt;
  return std::chrono::microseconds(us);
}

std::chrono::nanoseconds WatchdogPingPeriod(std::chrono::microseconds timeout) {
  // Converting before dividing keeps the fraction: 10 us gives 2500 ns, not 2 us.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(timeout) / 4;
}

void RunWatchdog(const base::Context& ctx, std::chrono::microseconds timeout,
                 const std::function<bool()>& alive, const base::Getenv& env) {
  const std::chrono::nanoseconds period = WatchdogPingPeriod(timeout);
  auto next = base::Context::Clock::now();
  for (;;) {
    // A failed send is dropped, since the next period sends again.
    if (alive()) (void)NotifyServiceManager("WATCHDOG=1", env);
    // Counting from the previous deadline, not from now, keeps the time spent in alive and sending
    // from adding up as drift.
    next += period;
    if (ctx.WaitUntil(next)) return;
  }
}

}  // namespace agent::cmd
