// PollSNMPv3: the SNMP poller over SNMPv3 with the user-based security
// model, and the session that keeps a device's engine between polls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/base/result.h"
#include "agent/internal/base/secret.h"
#include "agent/internal/base/ticker.h"
#include "agent/internal/buffer/sample.h"
#include "agent/internal/collector/snmp.h"
#include "agent/internal/collector/snmp_protocols.h"

namespace agent::collector {

// A user of the device's engine. The security level follows from the
// protocols: no authentication is noAuthNoPriv, authentication without
// privacy authNoPriv, both authPriv (privacy without authentication is
// refused).
struct SNMPv3Credentials {
  std::string user;
  SNMPAuthProtocol auth = SNMPAuthProtocol::kNone;
  base::Secret auth_passphrase;
  SNMPPrivProtocol priv = SNMPPrivProtocol::kNone;
  base::Secret priv_passphrase;
  std::string context_name;
};

// What the poller knows of an engine's clock: its boots, and its time at a
// moment of the session's clock. Engine ids, boots and times from the
// network are checked before they get here (boots and time within 0 to
// 2^31-1), and every sum saturates, so no value makes the arithmetic
// overflow.
struct EngineClock {
  std::int64_t boots = 0;
  std::int64_t time = 0;
  std::chrono::steady_clock::time_point at{};

  // The engine's time at `now`: `time` plus the whole seconds since `at`
  // (none when `now` is before `at`), at most 2^31-1.
  std::int64_t TimeAt(std::chrono::steady_clock::time_point now) const;
  // Takes boots and time as the engine's at `now`.
  void Set(std::int64_t boots, std::int64_t time, std::chrono::steady_clock::time_point now);
  // Takes them only when they are later than what is known: more boots, or
  // the same boots and a later time. True when taken.
  bool Advance(std::int64_t boots, std::int64_t time, std::chrono::steady_clock::time_point now);
};

// What one device's polls keep between calls: the keys derived from the
// passphrases (a MiB of hashing each, done at the first poll), the engine
// id, boots and time learned by discovery, and the keys localised to that
// engine. A poll that fails for any reason forgets the engine (not the
// derived keys), so the next one discovers it again; the id of the last
// engine is kept only to tell when a device's engine changes. Not
// thread-safe: one poll at a time.
class SNMPv3Session {
 public:
  // `clock` is what the engine's time is reckoned by: the steady clock, or a
  // clock a test moves itself (only its `now` is read).
  explicit SNMPv3Session(SNMPv3Credentials credentials, base::TickerClock clock = {})
      : creds_(std::move(credentials)), now_(std::move(clock.now)) {}

  bool engineKnown() const { return engine_known_; }

 private:
  friend struct V3Poll;

  SNMPv3Credentials creds_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  bool derived_ = false;
  base::Secret auth_ku_;
  base::Secret priv_ku_;
  bool engine_known_ = false;
  std::string engine_id_;
  EngineClock clock_;
  base::Secret auth_key_;  // localised to engine_id_ while engine_known_
  base::Secret priv_key_;  // the AES key, localised to engine_id_ while engine_known_
};

// PollSNMP's GET over SNMPv3: the same objects and samples, the same time
// limits. When `session` knows no engine, a discovery request (no user, no
// security) comes first; its answer, a Report, gives the engine id, boots
// and time. Every datagram sent is an attempt of at most
// options.attempt_timeout; a poll ends after two attempts without an answer,
// whichever step they belong to, so a silent device costs 10 s as with v2c.
// An authenticated notInTimeWindow Report to the GET takes the engine's
// boots and time from the Report and sends the GET once more; an
// unknownEngineID Report discovers the engine again and then sends the GET
// once more. An engine whose id differs from the one the device had before
// is logged at WARN ("snmpv3 engine id changed", both ids in hex).
//
// A datagram that does not decode, whose engine id is not 5 to 32 octets
// long or whose boots or time is outside 0 to 2^31-1, that is not to a
// message of this poll, whose digest does not verify, or whose security
// level is not the request's is dropped, and the wait goes on. Of the
// Response's bindings only the first for each requested object is taken.
// Errors, each after "snmp get on <ip>: ":
//   "request timeout (after 1 retries)"  (kind kTimeout; after an answered
//       discovery, with a hint at the user, the context and the privacy
//       settings)
//   "authentication failure: an answer to the request did not verify
//   (check auth_protocol and auth_passphrase)" when the poll ran out of
//       attempts after such an answer
//   "unknown user name <user>", "wrong digest (check auth_protocol and
//   auth_passphrase)", "decryption error (check priv_protocol and
//   priv_passphrase)", "unsupported security level <level>", "unknown engine
//   id", "not in time window", "report <oid>" for a Report of another kind;
//   "response without a value for any polled object" (with the
//   error-status and error-index when not 0): a poll that gives no sample
//   is never a success;
//   the connecting error of PollSNMP.
// No error text holds a passphrase or a key.
base::Result<std::vector<buffer::Sample>> PollSNMPv3(const std::string& ip, std::uint16_t port,
                                                     SNMPv3Session& session,
                                                     const SNMPOptions& options = {});

}  // namespace agent::collector
