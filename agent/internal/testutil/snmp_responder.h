// Test-only: a scripted SNMP agent, a UDP socket on a loopback address at a
// kernel-chosen port, served by one thread that decodes each request and
// sends back whatever the test's script returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/result.h"
#include "agent/internal/base/sys.h"
#include "agent/internal/collector/ber.h"

namespace agent::testutil {

class ScriptedResponder {
 public:
  using Datagram = std::vector<std::uint8_t>;
  // Called on the responder thread for each decodable request with all
  // requests so far, the newest last; returns the datagrams to send back to
  // the sender, in order (none for silence). Undecodable requests are ignored.
  using Script =
      std::function<std::vector<Datagram>(const std::vector<collector::Message>& requests)>;

  // Called on the responder thread with each datagram as received, for
  // scripts that speak another message shape (SNMPv3); returns the datagrams
  // to send back. requests() stays empty.
  using RawScript = std::function<std::vector<Datagram>(const Datagram& request)>;

  // Binds `address` ("127.0.0.1" or "::1") at port 0 and starts serving.
  static base::Result<std::unique_ptr<ScriptedResponder>> Start(const std::string& address,
                                                                Script script);
  static base::Result<std::unique_ptr<ScriptedResponder>> StartRaw(const std::string& address,
                                                                   RawScript script);
  ScriptedResponder(const ScriptedResponder&) = delete;
  ScriptedResponder& operator=(const ScriptedResponder&) = delete;
  // Stops the thread and closes the socket.
  ~ScriptedResponder();

  std::uint16_t port() const { return port_; }
  // The requests received so far. Thread-safe.
  std::vector<collector::Message> requests() const;

  // A GetResponse to `request` (same version, community and request-id).
  static collector::Message Answer(const collector::Message& request,
                                   std::vector<collector::Variable> variables,
                                   std::int64_t error_status = 0, std::int64_t error_index = 0);
  // Encodes a message the test built; aborts the test binary on failure.
  static Datagram Encode(const collector::Message& msg);

 private:
  ScriptedResponder(base::Fd socket, base::Fd wake_read, base::Fd wake_write, std::uint16_t port,
                    Script script, RawScript raw);
  static base::Result<std::unique_ptr<ScriptedResponder>> start(const std::string& address,
                                                                Script script, RawScript raw);
  void serve();

  base::Fd socket_;
  base::Fd wake_read_;  // readable once the destructor wants the thread to stop
  base::Fd wake_write_;
  std::uint16_t port_;
  Script script_;
  RawScript raw_;
  mutable std::mutex mu_;  // guards requests_
  std::vector<collector::Message> requests_;
  std::thread thread_;
};

// Variable bindings for scripts.
collector::Variable IntVariable(std::string name, std::int64_t value);
collector::Variable UintVariable(std::string name, std::uint8_t tag, std::uint64_t value);
collector::Variable RawVariable(std::string name, std::uint8_t tag, std::string content = "");

// A responder on 127.0.0.1 that answers every GET with its variables as
// counters (sysUpTime.0 as time ticks), counting up with each request; null
// when it cannot bind.
std::unique_ptr<ScriptedResponder> StartCountingResponder();

}  // namespace agent::testutil
