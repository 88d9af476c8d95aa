/*
 * Reads an agent's standard error file and turns it into parsed log lines. Nothing is cached: each
 * query goes back to the file, which is how WaitFor, polling through Count, sees lines added while
 * the agent runs.
 */
#include "agent/internal/testutil/agent_log.h"

#include <gtest/gtest.h>

#include "agent/internal/testutil/wait.h"

namespace agent::testutil {

using std::chrono::milliseconds;

std::string AgentLog::Text() const { return ReadFile(path_); }

std::vector<LogLine> AgentLog::Lines() const {
  std::vector<LogLine> out;
  for (const std::string& l : ReadLines(path_)) out.push_back(ParseLogLine(l));
  return out;
}

std::vector<LogLine> AgentLog::WithMessage(const std::string& message) const {
  std::vector<LogLine> out;
  // The vector from Lines() lives until the loop ends and nobody else sees it, so its elements can
  // be moved out.
  for (LogLine& l : Lines()) {
    if (l.message == message) out.push_back(std::move(l));
  }
  return out;
}

bool AgentLog::WaitFor(const std::string& message, std::size_t n, milliseconds timeout) const {
  return testutil::WaitFor([&] { return Count(message) >= n; }, timeout);
}

void AgentLog::ExpectWellFormed() const {
  const std::string text = Text();
  for (const char* report : {"AddressSanitizer", "ThreadSanitizer", "LeakSanitizer",
                             "UndefinedBehaviorSanitizer", "runtime error:"}) {
    EXPECT_EQ(text.find(report), std::string::npos) << "sanitizer report in the agent's output:\n"
                                                    << text;
  }
  // Empty output passes. Call this when the agent has stopped writing, as a line caught half
  // written fails here.
  if (!text.empty()) {
    EXPECT_EQ(text.back(), '\n') << "last line unterminated:\n" << text;
  }
  for (const LogLine& l : Lines()) {
    EXPECT_EQ(l.error, "") << "malformed log line: " << l.raw;
  }
}

}  // namespace agent::testutil
