// The SNMPv3 decoder and the USM checks must take any bytes: a message or an
// error, never a crash. What decodes must encode again and decode to the same
// message, with the digest found where the decoder said it was; no datagram
// is taken as an answer unless it names a message we sent and keeps the
// engine's id, boots and time within their bounds; and the engine clock
// those values reach stays within its bounds however much time passes.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "agent/internal/base/secret.h"
#include "agent/internal/collector/ber.h"
#include "agent/internal/collector/snmp_v3_internal.h"

namespace {

using agent::collector::DecodeScopedPDU;
using agent::collector::DecodeV3Message;
using agent::collector::EncodeScopedPDU;
using agent::collector::EncodeV3Message;

void checkMessage(std::span<const std::uint8_t> data) {
  std::size_t offset = 0;
  auto msg = DecodeV3Message(data, &offset);
  if (!msg.ok()) {
    if (msg.error().Message().empty()) std::abort();
    return;
  }
  const std::string& auth = msg->Usm.AuthParameters;
  if (offset > data.size() || auth.size() > data.size() - offset ||
      !std::equal(auth.begin(), auth.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    std::abort();
  }
  auto bytes = EncodeV3Message(*msg);
  if (!bytes.ok()) std::abort();
  std::size_t again_offset = 0;
  auto again = DecodeV3Message(bytes->Bytes, &again_offset);
  if (!again.ok() || !(*again == *msg) || again_offset != bytes->AuthOffset) std::abort();
  auto bytes_again = EncodeV3Message(*again);
  if (!bytes_again.ok() || bytes_again->Bytes != bytes->Bytes) std::abort();
}

void checkScoped(std::span<const std::uint8_t> data) {
  auto scoped = DecodeScopedPDU(data);
  if (!scoped.ok()) {
    if (scoped.error().Message().empty()) std::abort();
    return;
  }
  auto bytes = EncodeScopedPDU(*scoped);
  if (!bytes.ok()) std::abort();
  auto again = DecodeScopedPDU(*bytes);
  if (!again.ok() || !(*again == *scoped)) std::abort();
}

void checkClock(const agent::collector::UsmSecurityParameters& usm,
                std::span<const std::uint8_t> data);

void checkJudge(std::span<const std::uint8_t> data) {
  using namespace agent::collector;
  static const agent::base::Secret kAuthKey(std::string(32, 'a'));
  static const agent::base::Secret kPrivKey(std::string(16, 'p'));
  auto msg = DecodeV3Message(data);
  std::vector<V3Sent> sent{{7, 9}};
  if (msg.ok()) sent.push_back({msg->MsgID, 1});
  for (const std::uint8_t level :
       {std::uint8_t{0}, kMsgFlagAuth, static_cast<std::uint8_t>(kMsgFlagAuth | kMsgFlagPriv)}) {
    V3Keys keys;
    keys.level = level;
    keys.auth = SNMPAuthProtocol::kSHA256;
    keys.auth_key = &kAuthKey;
    keys.priv_key = &kPrivKey;
    auto verdict = judgeV3Answer(data, keys, sent);
    if (!verdict.ok()) {
      if (verdict.error().Message().empty()) std::abort();
      continue;
    }
    if (!*verdict) continue;
    const V3Answer& a = **verdict;
    if (std::none_of(sent.begin(), sent.end(),
                     [&](const V3Sent& s) { return s.msg_id == a.msg.MsgID; })) {
      std::abort();
    }
    const std::uint8_t pdu = a.scoped.PDU.PDUType;
    if (pdu != kTagGetResponse && pdu != kTagReport) std::abort();
    // Only a Report may come at a level other than ours.
    if (pdu == kTagGetResponse && (a.msg.Flags & (kMsgFlagAuth | kMsgFlagPriv)) != level) {
      std::abort();
    }
    const UsmSecurityParameters& usm = a.msg.Usm;
    if (usm.EngineID.size() < kMinEngineIDLength || usm.EngineID.size() > kMaxEngineIDLength ||
        usm.EngineBoots < 0 || usm.EngineBoots > kMaxEngineCounter || usm.EngineTime < 0 ||
        usm.EngineTime > kMaxEngineCounter) {
      std::abort();
    }
    checkClock(usm, data);
  }
}

// The engine clock fed with an accepted answer's boots and time, read after
// up to 2^32 seconds (taken from the input's last bytes), then moved by the
// same values again.
void checkClock(const agent::collector::UsmSecurityParameters& usm,
                std::span<const std::uint8_t> data) {
  using agent::collector::EngineClock;
  using agent::collector::kMaxEngineCounter;
  std::uint64_t seconds = 0;
  for (std::size_t i = data.size() >= 4 ? data.size() - 4 : 0; i < data.size(); ++i) {
    seconds = (seconds << 8) | data[i];
  }
  const auto start = std::chrono::steady_clock::time_point{};
  const auto later = start + std::chrono::seconds(static_cast<std::int64_t>(seconds));
  EngineClock clock;
  clock.Set(usm.EngineBoots, usm.EngineTime, start);
  const std::int64_t t = clock.TimeAt(later);
  if (t < usm.EngineTime || t > kMaxEngineCounter) std::abort();
  if (clock.TimeAt(start - std::chrono::seconds(1)) != usm.EngineTime) std::abort();
  // The same values later are no news; more boots are.
  if (clock.Advance(usm.EngineBoots, usm.EngineTime, later)) std::abort();
  if (usm.EngineBoots < kMaxEngineCounter &&
      !clock.Advance(usm.EngineBoots + 1, usm.EngineTime, later)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  checkMessage(bytes);
  checkScoped(bytes);
  checkJudge(bytes);
  return 0;
}
