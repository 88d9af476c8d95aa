// The host's machine identity, as systemd and D-Bus keep it.
#pragma once

#include <string>
#include <vector>

namespace agent::hostid {

// The machine identity: the content of the first readable candidate file
// ("/etc/machine-id", then "/var/lib/dbus/machine-id") that is not blank,
// without leading and trailing Unicode white space. Empty when no file gives
// one. Never fails and caches nothing: every call reads the files again.
// Thread-safe.
std::string Get();

// Get over the given candidate files, in order.
std::string GetFromPaths(const std::vector<std::string>& paths);

// Makes Get read `paths` instead of the system's files while it lives.
// Test seam; not nestable.
class ScopedPathsForTest {
 public:
  explicit ScopedPathsForTest(std::vector<std::string> paths);
  ScopedPathsForTest(const ScopedPathsForTest&) = delete;
  ScopedPathsForTest& operator=(const ScopedPathsForTest&) = delete;
  ~ScopedPathsForTest();
};

}  // namespace agent::hostid
