// Test-only: what the end-to-end tests of the agent binary set up around it.
// The agent and the reference control plane as child processes, a stand-in
// for the Telegram Bot API, a small tmpfs, and readers and writers of the
// agent's log and of both SQLite files, on top of the processes, namespaces,
// veth pairs, snmpd and certificates of this package. Every owner here
// undoes what it made in its destructor, so a failing test leaves nothing
// behind; namespace and interface names carry the pid, so that test
// processes running side by side never meet.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/internal/testutil/netns.h"
#include "agent/internal/testutil/process.h"
#include "agent/internal/testutil/snmpd.h"
#include "agent/internal/testutil/temp_dir.h"
#include "agent/internal/testutil/test_certs.h"

namespace agent::testutil {

// ---- the agent's log ----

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

// ---- configuration ----

struct DeviceConfig {
  std::string ip;
  std::string community = "public";
  int port = 0;  // 0 leaves snmp_port out
};

struct AgentConfig {
  std::string tenant_id = "tenant-e2e";
  std::string agent_id = "agent-e2e";
  std::string hostname = "edge-gw-e2e";
  std::string poll_interval = "1s";
  std::string address = "127.0.0.1:1";
  std::string ca_cert, client_cert, client_key;
  std::vector<DeviceConfig> devices;
  bool telegram_enabled = false;
  std::string bot_token, chat_id;
  std::string buffer_path;

  // The control plane at `address`, reached with the client certificate of
  // `tls`.
  void UseControlPlane(const TlsFiles& tls, const std::string& control_plane_address);
  std::string YAML() const;
};

// An agent that polls `devices` every `poll_interval`, buffers in
// `buffer_path` and syncs to the control plane at `address` with the client
// certificate of `tls`; the rest as AgentConfig has it.
AgentConfig MakeAgentConfig(const TlsFiles& tls, const std::string& address,
                            std::vector<DeviceConfig> devices, const std::string& poll_interval,
                            const std::string& buffer_path);

// ---- processes around the agent ----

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

// The vandrel-controlplane program on `host` (127.0.0.1), inside `netns`
// when given. Port 0 lets the kernel choose; a restart passes the port it
// got before.
class ControlPlane {
 public:
  ControlPlane(const TlsFiles& tls, std::string db_path, std::string out_path,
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

// ---- a stand-in for the Telegram Bot API ----

// An HTTPS server on port 443 with a certificate for api.telegram.org from
// its own CA, which it also installs as the only trusted root of programs
// run in a client namespace. Answers every POST with 200 and records it.
class BotApiStandIn {
 public:
  struct Request {
    std::string path;
    std::string content_type;
    std::string body;
  };

  // On 127.0.0.1 inside `ns`, for programs in `ns` (its /etc/hosts points
  // the name at that address).
  BotApiStandIn(const Netns& ns, const std::string& dir);
  // On every address of `serve_in`, trusted by programs in `client`, whose
  // /etc/hosts is left as it is (as a ProxiedNetwork wrote it).
  BotApiStandIn(const Netns& serve_in, const Netns& client, const std::string& dir);
  bool ok() const { return ready_; }
  std::vector<Request> Requests() const;
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  BotApiStandIn(const Netns& serve_in, const Netns& client, const std::string& host,
                const std::string& dir);

  std::string dir_;
  TestCA ca_;
  std::unique_ptr<Process> proc_;
  bool ready_ = false;
};

// ---- a small filesystem ----

// A tmpfs of `size` mounted on `dir`, unmounted when it goes.
class TmpfsMount {
 public:
  TmpfsMount(std::string dir, const std::string& size);
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  ~TmpfsMount();
  bool ok() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Writes zeros to `path` until the filesystem is full; returns the bytes
// written.
std::int64_t FillUp(const std::string& path);

// ---- the two databases ----

// A sample as both databases hold it; the key that tells samples apart.
struct StoredSample {
  std::int64_t id = 0;  // the row id in the buffer; the batch id at the control plane
  std::string device_ip;
  std::int64_t collected_at = 0;
  std::int64_t type = 0;
  std::string metric_name;
  std::string oid;
  double value = 0;
  std::string unit;

  auto Key() const { return std::tie(device_ip, metric_name, oid, collected_at, value); }
  bool operator<(const StoredSample& o) const { return Key() < o.Key(); }
};

struct BufferContents {
  bool ok = false;
  std::string error;
  std::int64_t highest_id = 0;  // sqlite_sequence: ids ever given out
  std::vector<StoredSample> rows;
};
// Reads the agent's buffer file; only while no agent runs on it.
BufferContents ReadBuffer(const std::string& path);
// Creates the agent's buffer file at `path` holding `rows` samples of one
// device, written in one transaction; false when that fails.
bool WriteBacklog(const std::string& path, int rows);

struct Received {
  bool ok = false;
  std::string error;
  std::vector<StoredSample> rows;
  std::set<StoredSample> Distinct() const { return {rows.begin(), rows.end()}; }
};
// Reads the control plane's received_samples.
Received ReadReceived(const std::string& path);

// Unix seconds now.
std::int64_t UnixNow();

}  // namespace agent::testutil
