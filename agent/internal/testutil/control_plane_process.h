// Test-only: the reference control plane program (vandrel-controlplane) as
// a child process.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/testutil/process.h"
#include "agent/internal/testutil/test_certs.h"

namespace agent::testutil {

// The vandrel-controlplane program on `host` (127.0.0.1), inside `netns`
// when given. Port 0 lets the kernel choose; a restart passes the port it
// got before.
class ControlPlaneProcess {
 public:
  ControlPlaneProcess(const TlsFiles& tls, std::string db_path, std::string out_path,
                      std::vector<std::string> extra_args = {}, int port = 0,
                      const std::string& netns = "", std::string host = "127.0.0.1");
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string address() const { return host_ + ":" + std::to_string(port_); }
  std::vector<std::string> OutputLines() const;
  // Output lines that begin with `prefix`, such as "registered " or "batch ".
  std::size_t Count(const std::string& prefix) const;
  bool WaitFor(const std::string& prefix, std::size_t n, std::chrono::milliseconds timeout) const;
  std::optional<int> Stop();  // SIGTERM
  void Kill();                // SIGKILL

 private:
  std::string out_path_;
  std::unique_ptr<Process> proc_;
  std::string host_;
  int port_ = 0;
};

}  // namespace agent::testutil
