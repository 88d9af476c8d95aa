/*
 * Starts the control plane program as a child and follows it through the lines it prints. The
 * constructor returns once the program has announced its port, has exited or 30 seconds have
 * passed, so callers check ok() first. Count and WaitFor reread the output file on each call.
 */
#include "agent/internal/testutil/control_plane_process.h"

#include <signal.h>

#include <filesystem>

#include "agent/internal/testutil/netns.h"
#include "agent/internal/testutil/wait.h"

namespace agent::testutil {

using std::chrono::milliseconds;

ControlPlaneProcess::ControlPlaneProcess(const TlsFiles& tls, std::string db_path,
                                         std::string out_path, std::vector<std::string> extra_args,
                                         int port, const std::string& netns, std::string host)
    : out_path_(std::move(out_path)), host_(std::move(host)) {
  std::vector<std::string> argv = {VANDREL_CONTROLPLANE_BIN,
                                   "--listen",
                                   host_ + ":" + std::to_string(port),
                                   "--ca",
                                   tls.ca(),
                                   "--cert",
                                   tls.server_cert(),
                                   "--key",
                                   tls.server_key(),
                                   "--db",
                                   db_path};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  // A restart may reuse the path. An old "listening on" line left there could be taken for the new
  // process's announcement.
  std::filesystem::remove(out_path_);
  proc_ = std::make_unique<Process>(ExecIn(netns, argv), out_path_, out_path_ + ".stderr");
  const std::string prefix = "listening on " + host_ + ":";
  testutil::WaitFor(
      [&] {
        for (const std::string& l : OutputLines()) {
          if (l.rfind(prefix, 0) == 0) {
            port_ = std::stoi(l.substr(prefix.size()));
            return true;
          }
        }
        // An early exit ends the wait with port_ still 0.
        return !proc_->Running();
      },
      milliseconds(30000));
}

std::vector<std::string> ControlPlaneProcess::OutputLines() const { return ReadLines(out_path_); }

std::size_t ControlPlaneProcess::Count(const std::string& prefix) const {
  std::size_t n = 0;
  for (const std::string& l : OutputLines()) {
    // rfind with position 0 matches at the start of the line only, without searching the rest.
    if (l.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

bool ControlPlaneProcess::WaitFor(const std::string& prefix, std::size_t n,
                                  milliseconds timeout) const {
  return testutil::WaitFor([&] { return Count(prefix) >= n; }, timeout);
}

std::optional<int> ControlPlaneProcess::Stop() {
  proc_->Signal(SIGTERM);
  return proc_->Wait(milliseconds(20000));
}

// Waits for the exit after the signal, so that a restart on the same port and database does not
// meet the old process.
void ControlPlaneProcess::Kill() {
  proc_->Signal(SIGKILL);
  proc_->Wait(milliseconds(20000));
}

}  // namespace agent::testutil
