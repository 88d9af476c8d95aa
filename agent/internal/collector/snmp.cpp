#include "agent/internal/collector/snmp.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <string_view>

#include "agent/internal/base/host_port.h"
#include "agent/internal/base/log.h"
#include "agent/internal/base/quote.h"
#include "agent/internal/base/sys.h"
#include "agent/internal/collector/net_internal.h"
#include "agent/internal/collector/snmp_internal.h"
#include "agent/internal/collector/usm.h"

namespace agent::collector {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

// Large enough for any UDP payload.
constexpr std::size_t kMaxDatagram = 65535;

// A receive buffer for the largest datagram, left uninitialised: recv writes
// the bytes that are then decoded, and nothing reads past them. Filling 64 KiB
// with zeros at every poll was the largest part of the poll's own work.
class RecvBuffer {
 public:
  RecvBuffer() : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(kMaxDatagram)) {}
  std::uint8_t* data() { return bytes_.get(); }
  static constexpr std::size_t size() { return kMaxDatagram; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
};
constexpr std::int64_t kRequestIDMask = 0x7FFFFFFF;
constexpr std::int32_t kMaxRequestIDStart = 2147483646;

// Resolves `ip` and returns a UDP socket connected to the first address that
// takes one. Sends nothing.
Result<base::Fd> dialUDP(const std::string& ip, std::uint16_t port) {
  const std::string addr = base::JoinHostPort(ip, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  const auto list = lookup(ip, std::to_string(port).c_str(), hints);
  if (!list.ok()) return Error::Wrap("dial udp " + addr, list.error());
  Error last = Error::New("dial udp " + addr + ": no address");
  for (const addrinfo* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
    base::Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      last = Error::Wrap("dial udp " + addr, sysError("socket", errno));
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = Error::Wrap("dial udp " + addr, sysError("connect", errno));
      continue;
    }
    return fd;
  }
  return last;
}

std::int32_t randomRequestIDStart() {
  std::uint32_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    // No entropy available: the clock still varies between calls.
    r = static_cast<std::uint32_t>(Clock::now().time_since_epoch().count());
  }
  return static_cast<std::int32_t>(r % (static_cast<std::uint32_t>(kMaxRequestIDStart) + 1));
}

// One exchange: send `request`, then read datagrams until `judge` takes one
// as the answer or `timeout` has passed. `judge` returns the answer, nothing
// for a datagram that is no answer (it is dropped), or an error, which ends
// the exchange unless `drop_errors` (the datagram is then dropped too).
template <class Answer, class Judge>
Result<Answer> exchange(int fd, const std::vector<std::uint8_t>& request, Clock::duration timeout,
                        RecvBuffer& buf, bool drop_errors, Judge&& judge) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return sysError("sending request", errno);
  }
  while (true) {
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return timeoutError();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::ppoll(&pfd, 1, &ts, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return sysError("waiting for response", errno);
    }
    if (ready == 0) continue;  // the deadline check above ends the exchange
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return sysError("reading response", errno);
    }
    Result<std::optional<Answer>> verdict =
        judge(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    if (!verdict.ok()) {
      if (drop_errors) continue;
      return verdict.error();
    }
    if (*verdict) return std::move(**verdict);
  }
}

// One SNMPv2c attempt: an answer to one of `ids` (the request-ids of all
// attempts so far) ends it.
Result<Message> runAttempt(int fd, const std::vector<std::uint8_t>& request,
                           const std::vector<std::int64_t>& ids, Clock::duration timeout,
                           RecvBuffer& buf) {
  return exchange<Message>(
      fd, request, timeout, buf, /*drop_errors=*/false,
      [&ids](std::span<const std::uint8_t> data) -> Result<std::optional<Message>> {
        auto msg = DecodeMessage(data);
        if (!msg.ok()) return Error::Wrap("decoding response", msg.error());
        // Only a GetResponse is an answer; anything else (an echo of our own
        // request, say) is not, and neither is an answer to a request we
        // never sent. A late answer to the first attempt still counts.
        if (msg->Version != kVersion2c || msg->PDUType != kTagGetResponse) {
          return std::optional<Message>();
        }
        if (std::find(ids.begin(), ids.end(), msg->RequestID) == ids.end()) {
          return std::optional<Message>();
        }
        return std::optional<Message>(std::move(*msg));
      });
}

Result<std::vector<Variable>> get(int fd, const std::string& community,
                                  const std::vector<std::string>& oids,
                                  const SnmpOptions& options) {
  const std::int64_t start = options.request_id_start.value_or(randomRequestIDStart());
  std::vector<std::int64_t> ids;
  RecvBuffer buf;
  Error last;
  for (int attempt = 1; attempt <= 1 + kSNMPRetries; ++attempt) {
    const std::int64_t id = (start + attempt) & kRequestIDMask;
    ids.push_back(id);
    auto request = EncodeGetRequest(community, id, oids);
    if (!request.ok()) return Error::Wrap("encoding request", request.error());
    auto answer = runAttempt(fd, *request, ids, options.attempt_timeout, buf);
    if (answer.ok()) return std::move(answer->Variables);
    last = answer.error();
  }
  if (last.Is(ErrorKind::kTimeout)) {
    return Error::New("request timeout (after " + std::to_string(kSNMPRetries) + " retries)",
                      ErrorKind::kTimeout);
  }
  return last;
}

}  // namespace

std::pair<double, bool> toFloat64(const Variable& variable) {
  switch (variable.Type) {
    case kTagInteger:
      return {static_cast<double>(variable.Int), true};
    case kTagCounter32:
    case kTagGauge32:
    case kTagTimeTicks:
    case kTagCounter64:
    case kTagUInteger32:
      return {static_cast<double>(variable.Uint), true};
    default:
      return {0.0, false};
  }
}

std::vector<buffer::Sample> samplesFromAnswer(const std::string& ip,
                                              const std::vector<Variable>& variables,
                                              buffer::Instant collected_at) {
  std::vector<buffer::Sample> samples;
  for (const Variable& v : variables) {
    if (v.Type == kTagNoSuchObject || v.Type == kTagNoSuchInstance) continue;
    const StandardOID* row = nullptr;
    for (const StandardOID& candidate : standardOIDs) {
      const std::string_view oid = candidate.OID;
      if (v.Name == oid || (v.Name.size() == oid.size() + 1 && v.Name.front() == '.' &&
                            std::string_view(v.Name).substr(1) == oid)) {
        row = &candidate;
        break;
      }
    }
    if (row == nullptr) continue;
    const auto [value, numeric] = toFloat64(v);
    if (!numeric) continue;
    buffer::Sample s;
    s.DeviceIP = ip;
    s.CollectedAt = collected_at;
    s.Type = buffer::kMetricTypeSNMP;
    s.MetricName = row->Name;
    s.OID = v.Name;
    s.Value = value;
    s.Unit = row->Unit;
    samples.push_back(std::move(s));
  }
  return samples;
}

Result<std::vector<buffer::Sample>> PollSNMP(const std::string& ip, const std::string& community,
                                             std::uint16_t port, const SnmpOptions& options) {
  const std::uint16_t effective_port = port == 0 ? kDefaultSNMPPort : port;
  auto fd = dialUDP(ip, effective_port);
  if (!fd.ok()) {
    return Error::Wrap("connecting to " + ip + ":" + std::to_string(effective_port),
                       Error::Wrap("error establishing connection to host", fd.error()));
  }
  std::vector<std::string> oids;
  for (const StandardOID& row : standardOIDs) oids.emplace_back(row.OID);
  auto variables = get(fd->get(), community, oids, options);
  if (!variables.ok()) return Error::Wrap("snmp get on " + ip, variables.error());
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return samplesFromAnswer(ip, *variables, now);
}

// ---------------------------------------------------------------------------
// SNMPv3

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

std::uint8_t levelFlags(const SnmpV3Credentials& c) {
  if (c.auth == SnmpAuthProtocol::kNone) return 0;
  return c.priv == SnmpPrivProtocol::kNone ? kMsgFlagAuth : (kMsgFlagAuth | kMsgFlagPriv);
}

std::uint32_t random32() {
  std::uint32_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    r = static_cast<std::uint32_t>(Clock::now().time_since_epoch().count());
  }
  return r;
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

std::string reportText(const ScopedPDU& report, const SnmpV3Credentials& credentials) {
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
  SnmpV3Session& session;
  const SnmpOptions& options;
  std::int64_t request_id;
  RecvBuffer buf{};
  int timeouts = 0;
  bool discovered = false;  // a discovery was answered during this poll
  bool unverified = false;  // an answer to a request of ours did not verify

  const SnmpV3Credentials& creds() const { return session.creds_; }

  Error deriveKeys() {
    if (session.derived_ || creds().auth == SnmpAuthProtocol::kNone) return {};
    auto auth = PasswordToKey(creds().auth, creds().auth_passphrase.view());
    if (!auth.ok()) return Error::Wrap("deriving the authentication key", auth.error());
    session.auth_ku_ = std::move(*auth);
    if (creds().priv != SnmpPrivProtocol::kNone) {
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
    if (creds().auth != SnmpAuthProtocol::kNone) {
      auto auth = LocalizeKey(creds().auth, session.auth_ku_, usm.EngineID);
      if (!auth.ok()) return Error::Wrap("localising the authentication key", auth.error());
      session.auth_key_ = std::move(*auth);
    }
    if (creds().priv != SnmpPrivProtocol::kNone) {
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
    session.clock_.Set(usm.EngineBoots, usm.EngineTime, Clock::now());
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
    std::vector<std::string> oids;
    if (!discovery) {
      for (const StandardOID& row : standardOIDs) oids.emplace_back(row.OID);
    }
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
      m.Usm.EngineTime = session.clock_.TimeAt(Clock::now());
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
    return exchange<V3Answer>(fd, request, options.attempt_timeout, buf, /*drop_errors=*/true,
                              [&](std::span<const std::uint8_t> data) {
                                return judgeV3Answer(data, keys, sent, &unverified);
                              });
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
    std::string text = "request timeout (after " + std::to_string(kSNMPRetries) + " retries)";
    if (discovered) {
      // An engine stays silent to a request it cannot decrypt, for a user it
      // does not know (some engines) or for a context it does not serve.
      if (creds().priv != SnmpPrivProtocol::kNone) {
        text +=
            ": the engine answered discovery but not the encrypted request; check user, "
            "context_name, priv_protocol and priv_passphrase";
      } else {
        text +=
            ": the engine answered discovery but not the request; check user and "
            "context_name";
      }
    }
    return Error::New(std::move(text), ErrorKind::kTimeout);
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
        session.clock_.Advance(usm.EngineBoots, usm.EngineTime, Clock::now());
      }
      if (answer->scoped.PDU.PDUType == kTagGetResponse) return std::move(answer->scoped.PDU);
      const int stat = usmStat(answer->scoped);
      if (!resynced && stat == kNotInTimeWindows && answer->authenticated) {
        // Only the engine itself can tell us its clock: an unauthenticated
        // Report could set it anywhere.
        resynced = true;
        const UsmSecurityParameters& usm = answer->msg.Usm;
        session.clock_.Set(usm.EngineBoots, usm.EngineTime, Clock::now());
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
                                               SnmpV3Session& session, const SnmpOptions& options) {
  const std::uint16_t effective_port = port == 0 ? kDefaultSNMPPort : port;
  auto fd = dialUDP(ip, effective_port);
  if (!fd.ok()) {
    return Error::Wrap("connecting to " + ip + ":" + std::to_string(effective_port),
                       Error::Wrap("error establishing connection to host", fd.error()));
  }
  V3Poll poll{ip, fd->get(), session, options,
              options.request_id_start.value_or(randomRequestIDStart())};
  auto response = poll.run();
  std::vector<buffer::Sample> samples;
  if (response.ok()) {
    std::vector<std::string> oids;
    for (const StandardOID& row : standardOIDs) oids.emplace_back(row.OID);
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    samples = samplesFromAnswer(ip, requestedOnce(response->Variables, oids), now);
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
    return Error::Wrap("snmp get on " + ip, response.error());
  }
  return samples;
}

}  // namespace agent::collector
