// Test-only: the standard error of an agent run, read as log lines.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/testutil/log_line.h"
#include "agent/internal/testutil/process.h"

namespace agent::testutil {

// The standard error of one agent run, read from its file on each call.
class AgentLog {
 public:
  explicit AgentLog(std::string path) : path_(std::move(path)) {}
  std::string Text() const;
  std::vector<LogLine> Lines() const;
  std::vector<LogLine> WithMessage(const std::string& message) const;
  std::size_t Count(const std::string& message) const { return WithMessage(message).size(); }
  // Waits until at least `n` lines carry `message`.
  bool WaitFor(const std::string& message, std::size_t n, std::chrono::milliseconds timeout) const;
  // Adds a test failure for every malformed line and every sanitizer report.
  void ExpectWellFormed() const;

 private:
  std::string path_;
};

}  // namespace agent::testutil
