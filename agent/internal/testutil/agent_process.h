// Test-only: the agent binary as a child process.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/testutil/agent_log.h"
#include "agent/internal/testutil/process.h"

namespace agent::testutil {

// The option with which a test's agent runs its sync loop every 2 s instead
// of every 30 s, for tests that wait for sync passes.
inline constexpr const char* kFastSyncOption = "-sync-period-for-test=2s";

// How a test starts the agent: the binary and the options before -config.
struct AgentCommand {
  AgentCommand(const char* path) : binary(path) {}  // NOLINT(google-explicit-constructor)
  AgentCommand(std::string path, std::vector<std::string> opts = {})  // NOLINT
      : binary(std::move(path)), options(std::move(opts)) {}
  // binary, options, "-config", config_path.
  std::vector<std::string> Argv(const std::string& config_path) const;

  std::string binary;
  std::vector<std::string> options;
};

// The agent binary, optionally inside a network namespace. Its standard
// error goes to a new file in `dir`, or to `stderr_path` when given (log()
// then reads that path).
class AgentProcess {
 public:
  AgentProcess(const AgentCommand& command, const std::string& config_path, const std::string& dir,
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
