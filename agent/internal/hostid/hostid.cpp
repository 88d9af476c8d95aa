#include "agent/internal/hostid/hostid.h"

#include <string_view>

#include "agent/internal/base/file.h"
#include "agent/internal/base/quote.h"

namespace agent::hostid {

namespace {

// Drops Unicode white space at both ends. Bytes that are not valid UTF-8
// decode as U+FFFD, which is no white space, so they stay.
std::string trimSpace(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const base::Rune r = base::DecodeRune(s, pos);
    if (!base::IsSpace(r.value)) {
      if (begin == s.size()) begin = pos;
      end = pos + r.size;
    }
    pos += r.size;
  }
  if (begin >= end) return {};
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

std::string GetFromPaths(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    auto content = base::ReadRegularFile(path, kMaxMachineIDFileSize);
    if (!content.ok()) continue;
    std::string id = trimSpace(*content);
    if (!id.empty()) return id;
  }
  return {};
}

std::vector<std::string> SystemPaths() { return {"/etc/machine-id", "/var/lib/dbus/machine-id"}; }

std::string Get() { return GetFromPaths(SystemPaths()); }

}  // namespace agent::hostid
