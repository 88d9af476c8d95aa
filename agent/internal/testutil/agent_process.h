// Test-only: the agent binary as a child process.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "agent/internal/testutil/agent_log.h"
#include "agent/internal/testutil/process.h"

namespace agent::testutil {

// The agent binary, optionally inside a network namespace. Its standard
// error goes to a new file in `dir`, or to `stderr_path` when given (log()
// then reads that path).
class AgentProcess {
 public:
  AgentProcess(const std::string& binary, const std::string& config_path, const std::string& dir,
               const std::string& netns = "", const std::string& stderr_path = "");
  Process& process() { return *proc_; }
  const AgentLog& log() const { return log_; }
  const std::string& log_path() const { return log_path_; }
  pid_t pid() const { return proc_->pid(); }
  // Waits until the process catches SIGINT and SIGTERM itself (both blocked
  // in its main thread, and a thread of it waiting for them), so that a stop
  // signal cancels it instead of ending it. False when it exits or the time
  // runs out first.
  bool WaitUntilCatchingSignals(std::chrono::milliseconds timeout);
  // Waits only until the agent has logged its start and its main thread
  // blocks SIGINT and SIGTERM: the earliest moment at which it takes them
  // as stop requests, before its signal watch may have begun waiting.
  bool WaitUntilBlockingStopSignals(std::chrono::milliseconds timeout);
  // SIGTERM, then waits for the exit.
  std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

 private:
  std::string log_path_;
  AgentLog log_;
  std::unique_ptr<Process> proc_;
};

}  // namespace agent::testutil
