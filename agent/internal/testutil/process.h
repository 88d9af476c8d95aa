// Test-only: child processes of the test's own and small file helpers.
// Every child dies with the test process (PR_SET_PDEATHSIG), so that no
// peer outlives a test that was killed or crashed.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace agent::testutil {

// A child process. Its standard input is /dev/null and its standard output
// and error go to files. Killed with SIGKILL and reaped when the object
// goes, unless it has already been waited for.
class Process {
 public:
  // argv[0] is a path, or a name found in PATH. Empty output paths mean
  // /dev/null; an empty cwd, the test's own. `extra_env` adds to the test's
  // environment.
  explicit Process(const std::vector<std::string>& argv, const std::string& stdout_path = "",
                   const std::string& stderr_path = "", const std::string& cwd = "",
                   const std::vector<std::string>& extra_env = {});
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits at most `timeout` for the exit and returns the wait status;
  // nullopt while it is still running. Once reaped, returns the same
  // status again.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  // The resources the child used, its waited-for children included; zero
  // until it has been reaped.
  const rusage& usage() const { return usage_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  rusage usage_{};
};

// Runs argv (searched in PATH) to its end with output discarded, for at most
// `timeout`; returns the exit status, or -1 when it could not run or ended
// otherwise.
int RunCommand(const std::vector<std::string>& argv,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

// "exited 0", "killed by signal 9", for messages.
std::string DescribeStatus(std::optional<int> status);
bool ExitedWith(std::optional<int> status, int code);

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// The lines of the file, each without its line feed; a last line without
// one is left out, as its writer has not finished it.
std::vector<std::string> ReadLines(const std::string& path);
// How often `text` occurs in the file at `path`, without overlaps.
std::int64_t CountText(const std::string& path, const std::string& text);
// Writes through a temporary file and a rename, so that a reader sees either
// the old or the new content.
void WriteFileAtomically(const std::string& path, const std::string& content);

// A free UDP or TCP port on 127.0.0.1 (free when asked; bind soon).
int FreeLoopbackPort(bool udp);
inline int FreeUdpPort() { return FreeLoopbackPort(true); }

// A loopback TCP port bound by this object and never listened on, so that
// connections to it are refused while it lives.
class RefusingTcpPort {
 public:
  RefusingTcpPort();
  RefusingTcpPort(const RefusingTcpPort&) = delete;
  RefusingTcpPort& operator=(const RefusingTcpPort&) = delete;
  ~RefusingTcpPort();
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace agent::testutil
