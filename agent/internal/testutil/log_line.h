// Test-only: one line of the agent's log, taken apart and checked against
// the events the agent logs.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace agent::testutil {

// One line of the agent's standard error, split along the log format
//   YYYY/MM/DD HH:MM:SS LEVEL message[ key=value]*
// The message must be one of the agent's events and the keys those of that
// event, in order; `error` explains the first deviation, empty when the line
// is well formed. Attribute values are given unquoted.
struct LogLine {
  std::string raw;
  std::string level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string error;

  std::string Attr(const std::string& key) const;
};

LogLine ParseLogLine(const std::string& line);

}  // namespace agent::testutil
