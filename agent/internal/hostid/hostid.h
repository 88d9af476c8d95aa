// The host's machine identity, as systemd and D-Bus keep it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace agent::hostid {

// The machine identity: the content of the first readable candidate file
// ("/etc/machine-id", then "/var/lib/dbus/machine-id") that is not blank,
// without leading and trailing Unicode white space. Empty when no file gives
// one. Never fails and caches nothing: every call reads the files again.
// Thread-safe.
std::string Get();

// The largest candidate file read; a machine identity is 33 bytes. A file
// that is larger, or is not a regular file (a FIFO, a device), counts as
// unreadable and is passed over without blocking.
inline constexpr std::size_t kMaxMachineIDFileSize = 64 * 1024;

// Get over the given candidate files, in order.
std::string GetFromPaths(const std::vector<std::string>& paths);

// The candidate files of Get, in order.
std::vector<std::string> SystemPaths();

}  // namespace agent::hostid
