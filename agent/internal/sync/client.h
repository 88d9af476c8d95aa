// The agent's end of the control-plane link: a mutual-TLS gRPC connection,
// the registration, and the drain of the buffer in acknowledged batches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/result.h"
#include "agent/internal/config/config.h"
#include "agent/internal/hostid/hostid.h"
#include "agent/internal/proxy/proxy.h"

namespace telemetry::v1 {
class AgentIdentity;
}  // namespace telemetry::v1

namespace agent::buffer {
class Buffer;
}  // namespace agent::buffer

namespace agent::sync {

// What a client reads besides its configuration. The defaults are the
// agent's: the proxy settings of the process environment, and the system's
// machine-identity files. Tests give an environment or files of their own.
struct DialOptions {
  proxy::Getenv env = proxy::ProcessEnv;
  std::vector<std::string> machine_id_paths = hostid::SystemPaths();
};

// Used from one thread at a time: Dial, Register, drain passes, Close. The
// client never retries and never logs; the sync loop does both.
class Client {
 public:
  // Copies `cfg`, reads and checks the credential files named in
  // cfg.ControlPlane.TLS and creates the connection to
  // cfg.ControlPlane.Address, through the proxy that options.env names.
  // Makes no network traffic: the first call connects. Errors: "loading tls
  // credentials: <cause>", "dialing control plane <address>: <cause>".
  static base::Result<std::unique_ptr<Client>> Dial(const config::Config& cfg,
                                                    const DialOptions& options = {});

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Announces the agent. Empty only when the control plane accepted it.
  // Errors: "registering agent: <cause>" (a gRPC status; when `ctx` ended the call
  // the error also Is() kCanceled or kDeadlineExceeded),
  // "control plane rejected agent registration: <its message>".
  base::Error Register(const base::Context& ctx);

  // One drain pass: ships the buffer in lock-step batches of at most 200
  // samples on one StreamMetrics stream, deleting each batch once it is
  // acknowledged. Returns the number of samples acknowledged and deleted,
  // and the error that ended the pass (empty when the buffer was found
  // empty). Every wait honours `ctx`.
  std::pair<std::int64_t, base::Error> DrainOnce(const base::Context& ctx, buffer::Buffer& buf);

  // Closes the connection and every stream still open on it. Nothing may be
  // called on the client afterwards but Close.
  void Close();

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  // A new identity from the configuration and the machine identity read
  // anew from the dial's machine-identity files.
  telemetry::v1::AgentIdentity identity() const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::sync
