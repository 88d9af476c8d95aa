#include "agent/internal/collector/snmp_v3.h"

#include <sys/socket.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <optional>
#include <string_view>

#include "agent/internal/base/log.h"
#include "agent/internal/base/quote.h"
#include "agent/internal/collector/exchange.h"
#include "agent/internal/collector/snmp_v3_internal.h"
#include "agent/internal/collector/usm.h"

namespace agent::collector {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

// The usmStats counters a Report names, under 1.3.6.1.6.3.15.1.1.
constexpr const char* kUsmStatsPrefix = ".1.3.6.1.6.3.15.1.1.";
enum UsmStat : int {
  kUnsupportedSecLevels = 1,
  kNotInTimeWindows = 2,
  kUnknownUserNames = 3,
  kUnknownEngineIDs = 4,
  kWrongDigests = 5,
  kDecryptionErrors = 6,
};

// Which usmStats counter the Report's first variable is, or 0.
int usmStat(const ScopedPDU& report) {
  if (report.PDU.Variables.empty()) return 0;
  std::string name = report.PDU.Variables.front().Name;
  if (name.empty() || name.front() != '.') name.insert(name.begin(), '.');
  const std::string_view prefix = kUsmStatsPrefix;
  if (name.size() != prefix.size() + 3 || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(prefix.size() + 1, 2, ".0") != 0) {
    return 0;
  }
  const char digit = name[prefix.size()];
  return digit >= '1' && digit <= '6' ? digit - '0' : 0;
}

const char* levelName(std::uint8_t flags) {
  if ((flags & kMsgFlagPriv) != 0) return "authPriv";
  if ((flags & kMsgFlagAuth) != 0) return "authNoPriv";
  return "noAuthNoPriv";
}

std::uint8_t levelFlags(const SNMPv3Credentials& c) {
  if (c.auth == SNMPAuthProtocol::kNone) return 0;
  return c.priv == SNMPPrivProtocol::kNone ? kMsgFlagAuth : (kMsgFlagAuth | kMsgFlagPriv);
}

// The privacy salt: 64 bits, random at the first use, then one more for
// every encrypted message of the process, so that no two share an IV.
std::string nextSalt() {
  static std::atomic<std::uint64_t> salt{(std::uint64_t{random32()} << 32) | random32()};
  const std::uint64_t v = salt.fetch_add(1, std::memory_order_relaxed);
  std::string out(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (56 - 8 * i));
  return out;
}

}  // namespace

std::string reportText(const ScopedPDU& report, const SNMPv3Credentials& credentials) {
  switch (usmStat(report)) {
    case kUnsupportedSecLevels:
      return std::string("unsupported security level ") + levelName(levelFlags(credentials));
    case kNotInTimeWindows:
      return "not in time window";
    case kUnknownUserNames:
      return "unknown user name " + base::Quote(credentials.user);
    case kUnknownEngineIDs:
      return "unknown engine id";
    case kWrongDigests:
      return "wrong digest (check auth_protocol and auth_passphrase)";
    case kDecryptionErrors:
      return "decryption error (check priv_protocol and priv_passphrase)";
    default:
      break;
  }
  if (report.PDU.Variables.empty()) return "report without variables";
  return "report " + report.PDU.Variables.front().Name;
}

std::int64_t EngineClock::TimeAt(Clock::time_point now) const {
  const std::int64_t elapsed =
      now > at ? std::chrono::duration_cast<std::chrono::seconds>(now - at).count() : 0;
  // Both are at least 0: the sum saturates at the largest engine time.
  if (elapsed >= kMaxEngineCounter - time) return kMaxEngineCounter;
  return time + elapsed;
}

void EngineClock::Set(std::int64_t new_boots, std::int64_t new_time, Clock::time_point now) {
  boots = new_boots;
  time = new_time;
  at = now;
}

bool EngineClock::Advance(std::int64_t new_boots, std::int64_t new_time, Clock::time_point now) {
  if (new_boots < boots || (new_boots == boots && new_time <= TimeAt(now))) return false;
  Set(new_boots, new_time, now);
  return true;
}

std::vector<Variable> requestedOnce(const std::vector<Variable>& answer,
                                    const std::vector<std::string>& requested) {
  std::vector<Variable> out;
  std::vector<bool> taken(requested.size(), false);
  for (const Variable& v : answer) {
    const std::string_view name =
        !v.Name.empty() && v.Name.front() == '.' ? std::string_view(v.Name).substr(1) : v.Name;
    for (std::size_t i = 0; i < requested.size(); ++i) {
      if (taken[i] || name != requested[i]) continue;
      taken[i] = true;
      out.push_back(v);
      break;
    }
    if (out.size() == requested.size()) break;
  }
  return out;
}

Result<std::optional<V3Answer>> judgeV3Answer(std::span<const std::uint8_t> data,
                                              const V3Keys& keys, const std::vector<V3Sent>& sent,
                                              bool* unverified) {
  std::size_t auth_offset = 0;
  auto msg = DecodeV3Message(data, &auth_offset);
  if (!msg.ok()) return Error::Wrap("decoding response", msg.error());
  const UsmSecurityParameters& usm = msg->Usm;
  // An engine id or a clock no engine can have: an id beyond 32 octets
  // would make every later request too large to send.
  if (usm.EngineID.size() < kMinEngineIDLength || usm.EngineID.size() > kMaxEngineIDLength) {
    return Error::New("decoding response: engine id of " + std::to_string(usm.EngineID.size()) +
                      " octets (not 5 to 32)");
  }
  if (usm.EngineBoots < 0 || usm.EngineBoots > kMaxEngineCounter || usm.EngineTime < 0 ||
      usm.EngineTime > kMaxEngineCounter) {
    return Error::New("decoding response: engine boots or time out of range");
  }
  const auto ours = std::find_if(sent.begin(), sent.end(),
                                 [&](const V3Sent& s) { return s.msg_id == msg->MsgID; });
  if (ours == sent.end()) return std::optional<V3Answer>();
  V3Answer answer;
  const std::uint8_t level = msg->Flags & (kMsgFlagAuth | kMsgFlagPriv);
  if ((level & kMsgFlagAuth) != 0) {
    // Only a digest made with our key is taken; anyone can make the rest.
    bool verified = keys.auth_key != nullptr && !keys.auth_key->empty() &&
                    msg->Usm.AuthParameters.size() == AuthParameterLength(keys.auth);
    if (verified) {
      std::vector<std::uint8_t> zeroed(data.begin(), data.end());
      std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(auth_offset),
                  msg->Usm.AuthParameters.size(), std::uint8_t{0});
      auto digest = AuthDigest(keys.auth, *keys.auth_key, zeroed);
      verified = digest.ok() &&
                 CRYPTO_memcmp(digest->data(), msg->Usm.AuthParameters.data(), digest->size()) == 0;
    }
    if (!verified) {
      // Without a key of ours (discovery) nothing can verify, and nothing is
      // learnt from that.
      if (unverified != nullptr && keys.auth_key != nullptr && !keys.auth_key->empty()) {
        *unverified = true;
      }
      return std::optional<V3Answer>();
    }
    answer.authenticated = true;
  } else if ((level & kMsgFlagPriv) != 0) {
    return std::optional<V3Answer>();  // privacy without authentication is no level
  }
  Result<ScopedPDU> scoped = Error::New("no scoped pdu");
  if ((level & kMsgFlagPriv) != 0) {
    if (keys.priv_key == nullptr || keys.priv_key->empty()) return std::optional<V3Answer>();
    const std::string& c = msg->Encrypted;
    auto plain = AesCfb(false, *keys.priv_key, static_cast<std::uint32_t>(msg->Usm.EngineBoots),
                        static_cast<std::uint32_t>(msg->Usm.EngineTime), msg->Usm.PrivParameters,
                        std::span(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()));
    if (!plain.ok()) return Error::Wrap("decrypting response", plain.error());
    scoped = DecodeScopedPDU(
        std::span(reinterpret_cast<const std::uint8_t*>(plain->data()), plain->size()));
  } else {
    scoped = DecodeScopedPDU(msg->Scoped);
  }
  if (!scoped.ok()) return Error::Wrap("decoding response", scoped.error());
  answer.scoped = std::move(*scoped);
  const std::uint8_t pdu = answer.scoped.PDU.PDUType;
  if (pdu == kTagGetResponse) {
    if (level != keys.level || answer.scoped.PDU.RequestID != ours->request_id) {
      return std::optional<V3Answer>();
    }
  } else if (pdu != kTagReport) {
    return std::optional<V3Answer>();
  } else if (!answer.authenticated && (keys.level & kMsgFlagAuth) != 0 &&
             usmStat(answer.scoped) == kNotInTimeWindows) {
    // The engine reports an authenticated request out of its time window
    // with an authenticated Report; anyone else's is no answer.
    return std::optional<V3Answer>();
  }
  answer.msg = std::move(*msg);
  return std::optional<V3Answer>(std::move(answer));
}

namespace {

std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The names of a Response's error-status values.
std::string errorStatusName(std::int64_t status) {
  static constexpr const char* kNames[] = {"noError",
                                           "tooBig",
                                           "noSuchName",
                                           "badValue",
                                           "readOnly",
                                           "genErr",
                                           "noAccess",
                                           "wrongType",
                                           "wrongLength",
                                           "wrongEncoding",
                                           "wrongValue",
                                           "noCreation",
                                           "inconsistentValue",
                                           "resourceUnavailable",
                                           "commitFailed",
                                           "undoFailed",
                                           "authorizationError",
                                           "notWritable",
                                           "inconsistentName"};
  if (status >= 0 && status < static_cast<std::int64_t>(std::size(kNames))) {
    return kNames[status];
  }
  return std::to_string(status);
}

}  // namespace

// One poll over SNMPv3, on the session of its device. The steps: derive the
// keys (first poll only), discover the engine (when the session knows
// none), GET; after a Report that resynchronises, the GET once more (after
// discovering the engine again for an unknownEngineID Report).
struct V3Poll {
  const std::string& ip;
  int fd;
  SNMPv3Session& session;
  const SNMPOptions& options;
  std::int64_t request_id;
  RecvBuffer buf{};
  int timeouts = 0;
  bool discovered = false;  // a discovery was answered during this poll
  bool unverified = false;  // an answer to a request of ours did not verify

  const SNMPv3Credentials& creds() const { return session.creds_; }

  Error deriveKeys() {
    if (session.derived_ || creds().auth == SNMPAuthProtocol::kNone) return {};
    auto auth = PasswordToKey(creds().auth, creds().auth_passphrase.view());
    if (!auth.ok()) return Error::Wrap("deriving the authentication key", auth.error());
    session.auth_ku_ = std::move(*auth);
    if (creds().priv != SNMPPrivProtocol::kNone) {
      auto priv = PasswordToKey(creds().auth, creds().priv_passphrase.view());
      if (!priv.ok()) return Error::Wrap("deriving the privacy key", priv.error());
      session.priv_ku_ = std::move(*priv);
    }
    session.derived_ = true;
    return {};
  }

  // Takes the engine's id, boots and time from the discovery's answer
  // (checked by judgeV3Answer) and localises the keys to that engine.
  Error learnEngine(const UsmSecurityParameters& usm) {
    forgetEngine();
    if (creds().auth != SNMPAuthProtocol::kNone) {
      auto auth = LocalizeKey(creds().auth, session.auth_ku_, usm.EngineID);
      if (!auth.ok()) return Error::Wrap("localising the authentication key", auth.error());
      session.auth_key_ = std::move(*auth);
    }
    if (creds().priv != SNMPPrivProtocol::kNone) {
      auto local = LocalizeKey(creds().auth, session.priv_ku_, usm.EngineID);
      if (!local.ok()) return Error::Wrap("localising the privacy key", local.error());
      auto key = PrivacyKey(creds().auth, creds().priv, *local);
      if (!key.ok()) return Error::Wrap("localising the privacy key", key.error());
      session.priv_key_ = std::move(*key);
    }
    if (!session.engine_id_.empty() && session.engine_id_ != usm.EngineID) {
      base::LogWarn(
          "snmpv3 engine id changed",
          {base::StrAttr("device", ip), base::StrAttr("previous", hexOf(session.engine_id_)),
           base::StrAttr("engine_id", hexOf(usm.EngineID))});
    }
    session.engine_id_ = usm.EngineID;
    session.clock_.Set(usm.EngineBoots, usm.EngineTime, session.now_());
    session.engine_known_ = true;
    return {};
  }

  // Nothing of the engine stays in use: the next step is a discovery.
  void forgetEngine() {
    session.engine_known_ = false;
    session.auth_key_ = base::Secret();
    session.priv_key_ = base::Secret();
    session.clock_ = EngineClock{};
  }

  // The datagram of one attempt: the discovery probe, or the GET.
  Result<std::vector<std::uint8_t>> build(bool discovery, const V3Sent& id) {
    const std::vector<std::string> oids = discovery ? std::vector<std::string>() : polledOIDs();
    ScopedPDU scoped;
    scoped.PDU.PDUType = kTagGetRequest;
    scoped.PDU.RequestID = id.request_id;
    for (const std::string& oid : oids) {
      Variable v;
      v.Name = oid;
      v.Type = kTagNull;
      scoped.PDU.Variables.push_back(std::move(v));
    }
    V3Message m;
    m.MsgID = id.msg_id;
    m.Flags = kMsgFlagReportable;
    if (!discovery) {
      m.Flags |= levelFlags(creds());
      scoped.ContextEngineID = session.engine_id_;
      scoped.ContextName = creds().context_name;
      m.Usm.EngineID = session.engine_id_;
      m.Usm.EngineBoots = session.clock_.boots;
      m.Usm.EngineTime = session.clock_.TimeAt(session.now_());
      m.Usm.UserName = creds().user;
      m.Usm.AuthParameters.assign(AuthParameterLength(creds().auth), '\0');
    }
    auto plain = EncodeScopedPDU(scoped);
    if (!plain.ok()) return plain.error();
    if ((m.Flags & kMsgFlagPriv) != 0) {
      m.Usm.PrivParameters = nextSalt();
      auto cipher =
          AesCfb(true, session.priv_key_, static_cast<std::uint32_t>(m.Usm.EngineBoots),
                 static_cast<std::uint32_t>(m.Usm.EngineTime), m.Usm.PrivParameters, *plain);
      if (!cipher.ok()) return cipher.error();
      m.Encrypted = std::move(*cipher);
    } else {
      m.Scoped = std::move(*plain);
    }
    auto encoded = EncodeV3Message(m);
    if (!encoded.ok()) return encoded.error();
    if ((m.Flags & kMsgFlagAuth) != 0) {
      auto digest = AuthDigest(creds().auth, session.auth_key_, encoded->Bytes);
      if (!digest.ok()) return digest.error();
      std::copy(digest->begin(), digest->end(),
                encoded->Bytes.begin() + static_cast<std::ptrdiff_t>(encoded->AuthOffset));
    }
    return std::move(encoded->Bytes);
  }

  // One step: sends attempts until an answer to one of them comes, or two
  // attempts of the whole poll have timed out.
  Result<V3Answer> step(bool discovery) {
    std::vector<V3Sent> sent;
    Error last = timeoutError();
    while (timeouts <= kSNMPRetries) {
      const V3Sent id{static_cast<std::int64_t>(random32() & kRequestIDMask),
                      (++request_id) & kRequestIDMask};
      sent.push_back(id);
      auto request = build(discovery, id);
      if (!request.ok()) return Error::Wrap("encoding request", request.error());
      V3Keys keys;
      if (!discovery) {
        keys.level = levelFlags(creds());
        keys.auth = creds().auth;
        keys.auth_key = &session.auth_key_;
        keys.priv_key = &session.priv_key_;
      }
      auto answer = attempt(*request, keys, sent);
      if (answer.ok()) return std::move(*answer);
      last = answer.error();
      ++timeouts;
    }
    return last;
  }

  // What does not decode is dropped like a foreign datagram: anyone who
  // can send to us from the device's address can send bytes, and one such
  // datagram must not end the wait for the real answer.
  Result<V3Answer> attempt(const std::vector<std::uint8_t>& request, const V3Keys& keys,
                           const std::vector<V3Sent>& sent) {
    std::optional<V3Answer> answer;
    auto judge = [&](std::span<const std::uint8_t> data, const sockaddr_storage&) -> Verdict {
      auto verdict = judgeV3Answer(data, keys, sent, &unverified);
      if (!verdict.ok() || !verdict->has_value()) return {};
      answer = std::move(**verdict);
      return {Verdict::Kind::kAccept, {}};
    };
    if (Error err = exchange(fd, request, options.attempt_timeout, buf, judge); !err.ok()) {
      return err;
    }
    return std::move(*answer);
  }

  Error timeoutText(Error last) const {
    if (!last.Is(ErrorKind::kTimeout)) return last;
    if (unverified) {
      // The engine answered, but not under our key: snmpsim does so for a
      // wrong authentication passphrase.
      return Error::New(
          "authentication failure: an answer to the request did not verify (check "
          "auth_protocol and auth_passphrase)");
    }
    if (!discovered) return retriesTimeout();
    // An engine stays silent to a request it cannot decrypt, for a user it
    // does not know (some engines) or for a context it does not serve.
    if (creds().priv != SNMPPrivProtocol::kNone) {
      return retriesTimeout(
          ": the engine answered discovery but not the encrypted request; check user, "
          "context_name, priv_protocol and priv_passphrase");
    }
    return retriesTimeout(
        ": the engine answered discovery but not the request; check user and context_name");
  }

  Error discover() {
    auto report = step(true);
    if (!report.ok()) return timeoutText(report.error());
    if (Error err = learnEngine(report->msg.Usm); !err.ok()) return err;
    discovered = true;
    return {};
  }

  Result<Message> run() {
    if (Error err = deriveKeys(); !err.ok()) return err;
    bool resynced = false;
    while (true) {
      if (!session.engine_known_) {
        if (Error err = discover(); !err.ok()) return err;
      }
      auto answer = step(false);
      if (!answer.ok()) return timeoutText(answer.error());
      if (answer->authenticated) {
        // An authentic message moves our idea of the engine's clock forward.
        const UsmSecurityParameters& usm = answer->msg.Usm;
        session.clock_.Advance(usm.EngineBoots, usm.EngineTime, session.now_());
      }
      if (answer->scoped.PDU.PDUType == kTagGetResponse) return std::move(answer->scoped.PDU);
      const int stat = usmStat(answer->scoped);
      if (!resynced && stat == kNotInTimeWindows && answer->authenticated) {
        // Only the engine itself can tell us its clock: an unauthenticated
        // Report could set it anywhere.
        resynced = true;
        const UsmSecurityParameters& usm = answer->msg.Usm;
        session.clock_.Set(usm.EngineBoots, usm.EngineTime, session.now_());
        continue;
      }
      if (!resynced && stat == kUnknownEngineIDs) {
        // The engine that answers is not the one we know: find out afresh
        // which it is, rather than take its id from a Report anyone can send.
        resynced = true;
        forgetEngine();
        continue;
      }
      return Error::New(reportText(answer->scoped, creds()));
    }
  }
};

Result<std::vector<buffer::Sample>> PollSNMPv3(const std::string& ip, std::uint16_t port,
                                               SNMPv3Session& session, const SNMPOptions& options) {
  auto fd = dialDevice(ip, port);
  if (!fd.ok()) return fd.error();
  V3Poll poll{ip, fd->get(), session, options, requestIDStart(options)};
  auto response = poll.run();
  std::vector<buffer::Sample> samples;
  if (response.ok()) {
    samples = samplesNow(ip, requestedOnce(response->Variables, polledOIDs()));
    if (samples.empty()) {
      std::string text = "response without a value for any polled object";
      if (response->ErrorStatus != 0 || response->ErrorIndex != 0) {
        text += " (error-status " + errorStatusName(response->ErrorStatus) + ", error-index " +
                std::to_string(response->ErrorIndex) + ")";
      }
      response = Error::New(std::move(text));
    }
  }
  if (!response.ok()) {
    // Whatever went wrong (the engine restarted with another id, another
    // device answers at the address now, or an answer was forged), the next
    // poll finds the engine out afresh.
    poll.forgetEngine();
    return pollError(ip, response.error());
  }
  return samples;
}

}  // namespace agent::collector
