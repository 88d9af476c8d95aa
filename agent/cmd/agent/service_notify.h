// Start-up and stop reports to the service manager that started the agent
// (systemd with Type=notify), by the notification protocol: one datagram
// with "NAME=value" lines, sent to the unix socket named in $NOTIFY_SOCKET.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "agent/internal/base/context.h"
#include "agent/internal/base/env.h"
#include "agent/internal/base/error.h"

namespace agent::cmd {

// Sends `state` (such as "READY=1") as one datagram to `socket_name`: a
// path, or an abstract socket name written with a leading "@". Errors:
//   "notify socket <quoted name>: not an absolute path or abstract name"
//   "notify socket <quoted name>: name too long"
//   "notify socket <quoted name>: <cause>"   opening the socket or sending failed
base::Error SendServiceNotification(std::string_view socket_name, std::string_view state);

// Each reads the variables it names through `env`, the process environment
// unless a test gives its own.

// Whether a service manager waits for reports: $NOTIFY_SOCKET is set and
// not empty.
bool ServiceManagerListens(const base::Getenv& env = base::ProcessEnv);

// SendServiceNotification to $NOTIFY_SOCKET. Without a service manager
// waiting for one (the variable unset or empty) it does nothing and
// succeeds.
base::Error NotifyServiceManager(std::string_view state,
                                 const base::Getenv& env = base::ProcessEnv);

// The watchdog timeout the service manager asks of this process: the
// microseconds in $WATCHDOG_USEC (a positive number), when $WATCHDOG_PID is
// unset or names this process; none otherwise.
std::optional<std::chrono::microseconds> WatchdogTimeout(
    const base::Getenv& env = base::ProcessEnv);

// How often RunWatchdog sends: a quarter of the timeout, well within the
// half that the protocol asks for.
std::chrono::nanoseconds WatchdogPingPeriod(std::chrono::microseconds timeout);

// Until `ctx` is done: every WatchdogPingPeriod(timeout), sends "WATCHDOG=1"
// to $NOTIFY_SOCKET when `alive` says so, and nothing when it does not, so
// that the service manager ends a process whose work has stopped.
void RunWatchdog(const base::Context& ctx, std::chrono::microseconds timeout,
                 const std::function<bool()>& alive, const base::Getenv& env = base::ProcessEnv);

}  // namespace agent::cmd
