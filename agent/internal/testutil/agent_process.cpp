#include "agent/internal/testutil/agent_process.h"

#include <signal.h>
#include <sys/syscall.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include "agent/internal/testutil/netns.h"
#include "agent/internal/testutil/wait.h"

namespace agent::testutil {

using std::chrono::milliseconds;

namespace {

// Distinct names for the log files of several agents in one test.
int nextSerial() {
  static std::atomic<int> serial{0};
  return ++serial;
}

}  // namespace

std::vector<std::string> AgentCommand::Argv(const std::string& config_path) const {
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("-config");
  argv.push_back(config_path);
  return argv;
}

AgentProcess::AgentProcess(const AgentCommand& command, const std::string& config_path,
                           const std::string& dir, const std::string& netns,
                           const std::string& stderr_path)
    : log_path_(!stderr_path.empty()
                    ? stderr_path
                    : dir + "/agent-stderr-" + std::to_string(nextSerial()) + ".log"),
      log_(log_path_) {
  proc_ = std::make_unique<Process>(ExecIn(netns, command.Argv(config_path)),
                                    dir + "/agent-stdout.log", log_path_, dir);
}

namespace {

// Whether the main thread of `pid` blocks SIGINT and SIGTERM.
bool blocksStopSignals(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    const unsigned long long stop = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    return (mask & stop) == stop;
  }
  return false;
}

// Whether the main thread of `pid` blocks SIGINT and SIGTERM and one of its
// threads waits for a signal (the agent's signal watch in sigwait). The mask
// alone is not enough: a sanitizer runtime blocks signals for a moment here
// and there before main() has got that far.
bool catchesStopSignals(pid_t pid) {
  if (!blocksStopSignals(pid)) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    // The first field is the number of the system call the thread is in, as
    // the kernel numbers it. An agent built for another processor and run
    // under user-mode emulation is in the machine's own rt_sigtimedwait,
    // whose number is not this program's SYS_rt_sigtimedwait: there the
    // kernel function the thread sleeps in names the wait.
    const std::string call = ReadFile(task.path().string() + "/syscall");
    if (call.rfind(std::to_string(SYS_rt_sigtimedwait) + " ", 0) == 0) return true;
    if (ReadFile(task.path().string() + "/wchan").rfind("do_sigtimedwait", 0) == 0) return true;
  }
  return false;
}

}  // namespace

bool AgentProcess::WaitUntilCatchingSignals(milliseconds timeout) {
  return testutil::WaitFor([&] { return !proc_->Running() || catchesStopSignals(proc_->pid()); },
                           timeout) &&
         proc_->Running();
}

bool AgentProcess::WaitUntilBlockingStopSignals(milliseconds timeout) {
  return testutil::WaitFor(
             [&] {
               return !proc_->Running() ||
                      (!log_.Lines().empty() && blocksStopSignals(proc_->pid()));
             },
             timeout) &&
         proc_->Running();
}

std::optional<int> AgentProcess::Stop(milliseconds timeout) {
  proc_->Signal(SIGTERM);
  return proc_->Wait(timeout);
}

}  // namespace agent::testutil
