// A reference control plane: a TelemetryService server over mutual TLS with
// scripted behaviour. Tests run it in-process as the agent's real peer; the
// vandrel-controlplane executable wraps it for demos.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/result.h"
#include "telemetry/v1/telemetry.pb.h"

namespace controlplane {

struct Options {
  std::string listen = "127.0.0.1:8443";  // a port of 0 lets the kernel choose
  // PEM texts. Clients must present a certificate that chains to ca_pem.
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
  // SQLite file that every acknowledged sample is appended to (table
  // received_samples); empty stores nothing.
  std::string db_path;

  // Registrations are accepted unless refused here.
  bool refuse_registration = false;
  std::string refusal_message;

  // Batches are acknowledged in order, one StreamAck per MetricBatch. Per
  // stream, the first `reject_after` batches are acknowledged and every later
  // one refused with `reject_message` (0 refuses all).
  std::optional<std::int64_t> reject_after;
  std::string reject_message;
  // Waited before each answer.
  std::chrono::nanoseconds ack_delay{0};
  // Ends each stream with status OK after its first batch, unanswered.
  bool end_stream_without_ack = false;
  // Never answers a registration or a batch; the call ends only when the
  // client gives up or the server shuts down.
  bool stall = false;
  // Per stream: acknowledges this many batches, then stalls.
  std::optional<std::int64_t> stall_after;
  // When set, decides the answer to a batch (its 0-based index in the
  // stream) in place of the rules above; nullopt falls back to them.
  std::function<std::optional<telemetry::v1::StreamAck>(const telemetry::v1::MetricBatch&,
                                                        std::int64_t index)>
      ack_hook;

  // Keeps every registration and the batches of every stream for
  // Registrations(), Authorities() and Streams(), for the server's whole
  // life: for tests. Off, those stay empty and memory stays flat in a long
  // run; WaitForStreams works either way.
  bool keep_history = false;

  // Receives one line per registration and per answered batch, such as
  // "registered tenant=t agent=a version=1.2.3 host=h machine=m os=linux arch=amd64"
  // or "batch agent=a batch_id=450 samples=50". Called from gRPC threads.
  std::function<void(std::string_view line)> output;
};

class Server {
 public:
  // Starts serving on options.listen. Fails when the credentials are
  // unusable, the address cannot be bound or the database cannot be opened.
  static agent::base::Result<std::unique_ptr<Server>> Start(Options options);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();  // Shutdown()

  // The bound port.
  int port() const;
  // "127.0.0.1:<port>" for the address given as "127.0.0.1:0".
  std::string address() const;

  // Stops accepting calls; calls still running after `grace` are cancelled.
  // Stalled calls end at once. Idempotent.
  void Shutdown(std::chrono::nanoseconds grace = std::chrono::nanoseconds(0));

  // What the server has seen so far, with keep_history. Thread-safe.
  std::vector<telemetry::v1::RegisterAgentRequest> Registrations() const;
  // The :authority of each registration call, in the same order.
  std::vector<std::string> Authorities() const;
  // The batches of every StreamMetrics call that has ended, in the order the
  // calls ended; a stream without batches is an empty list.
  std::vector<std::vector<telemetry::v1::MetricBatch>> Streams() const;
  // Waits until at least `n` streams have ended or `timeout` has passed;
  // true when they have.
  bool WaitForStreams(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace controlplane
