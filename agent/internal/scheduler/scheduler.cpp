#include "agent/internal/scheduler/scheduler.h"

#include <utility>

#include "agent/internal/base/log.h"
#include "agent/internal/base/ticker.h"
#include "agent/internal/collector/icmp.h"
#include "agent/internal/collector/snmp.h"

namespace agent::scheduler {

using base::ErrAttr;
using base::StrAttr;

namespace {

collector::SnmpAuthProtocol authOf(config::SNMPAuthProtocol a) {
  switch (a) {
    case config::SNMPAuthProtocol::kSHA1:
      return collector::SnmpAuthProtocol::kSHA1;
    case config::SNMPAuthProtocol::kSHA224:
      return collector::SnmpAuthProtocol::kSHA224;
    case config::SNMPAuthProtocol::kSHA256:
      return collector::SnmpAuthProtocol::kSHA256;
    case config::SNMPAuthProtocol::kSHA384:
      return collector::SnmpAuthProtocol::kSHA384;
    case config::SNMPAuthProtocol::kSHA512:
      return collector::SnmpAuthProtocol::kSHA512;
    case config::SNMPAuthProtocol::kNone:
      break;
  }
  return collector::SnmpAuthProtocol::kNone;
}

collector::SnmpPrivProtocol privOf(config::SNMPPrivProtocol p) {
  switch (p) {
    case config::SNMPPrivProtocol::kAES128:
      return collector::SnmpPrivProtocol::kAES128;
    case config::SNMPPrivProtocol::kAES192:
      return collector::SnmpPrivProtocol::kAES192;
    case config::SNMPPrivProtocol::kAES256:
      return collector::SnmpPrivProtocol::kAES256;
    case config::SNMPPrivProtocol::kNone:
      break;
  }
  return collector::SnmpPrivProtocol::kNone;
}

std::unique_ptr<collector::SnmpV3Session> sessionFor(const config::Device& d) {
  if (!d.V3()) return nullptr;
  collector::SnmpV3Credentials c;
  c.user = d.SNMPv3.User;
  c.auth = authOf(d.SNMPv3.Auth);
  c.priv = privOf(d.SNMPv3.Priv);
  if (c.auth != collector::SnmpAuthProtocol::kNone) {
    c.auth_passphrase = base::Secret(d.SNMPv3.AuthPassphrase);
  }
  if (c.priv != collector::SnmpPrivProtocol::kNone) {
    c.priv_passphrase = base::Secret(d.SNMPv3.PrivPassphrase);
  }
  c.context_name = d.SNMPv3.ContextName;
  return std::make_unique<collector::SnmpV3Session>(std::move(c));
}

}  // namespace

Scheduler::Scheduler(config::Config cfg, std::shared_ptr<buffer::Buffer> buf,
                     std::shared_ptr<alert::Notifier> notifier)
    : cfg_(std::move(cfg)), buf_(std::move(buf)), notifier_(std::move(notifier)) {
  for (const config::Device& d : cfg_.Devices) v3_sessions_.push_back(sessionFor(d));
}

Scheduler::~Scheduler() = default;

std::unique_ptr<Scheduler> New(config::Config cfg, std::shared_ptr<buffer::Buffer> buf,
                               std::shared_ptr<alert::Notifier> notifier) {
  return std::make_unique<Scheduler>(std::move(cfg), std::move(buf), std::move(notifier));
}

void Scheduler::Run(const base::Context& stop) {
  base::Ticker ticker(cfg_.PollInterval);
  pollAll(stop);
  while (ticker.Wait(stop)) pollAll(stop);
}

void Scheduler::pollAll(const base::Context& ctx) {
  for (std::size_t i = 0; i < cfg_.Devices.size(); ++i) {
    pollDevice(ctx, cfg_.Devices[i], v3_sessions_[i].get());
  }
}

void Scheduler::pollDevice(const base::Context& ctx, const config::Device& device,
                           collector::SnmpV3Session* session) {
  const std::string& ip = device.IP;

  auto icmp = collector::PollICMP(ip);
  handleStateTransition(ctx, ip, icmp.has_value());
  if (!icmp.has_value()) {
    base::LogWarn("icmp poll failed", {StrAttr("device", ip), ErrAttr("error", icmp.error())});
  } else if (base::Error err = buf_->Enqueue(ctx, *icmp)) {
    base::LogError("enqueue icmp sample failed", {StrAttr("device", ip), ErrAttr("error", err)});
  }

  auto snmp = session != nullptr ? collector::PollSNMPv3(ip, device.SNMPPort, *session)
                                 : collector::PollSNMP(ip, device.SNMPCommunity, device.SNMPPort);
  if (!snmp.has_value()) {
    base::LogWarn("snmp poll failed", {StrAttr("device", ip), ErrAttr("error", snmp.error())});
    return;
  }
  for (const buffer::Sample& sample : *snmp) {
    if (base::Error err = buf_->Enqueue(ctx, sample)) {
      base::LogError("enqueue snmp sample failed", {StrAttr("device", ip), ErrAttr("error", err)});
    }
  }
}

void Scheduler::handleStateTransition(const base::Context& ctx, const std::string& ip, bool up) {
  const auto it = deviceUp_.find(ip);
  const bool known = it != deviceUp_.end();
  const bool previous = known && it->second;
  deviceUp_[ip] = up;
  if (!known || previous == up) return;

  const std::string text = "Vandrel: device " + ip + " is " + (up ? "UP" : "DOWN");
  if (base::Error err = notifier_->Notify(ctx, text)) {
    base::LogError("local alert failed", {StrAttr("device", ip), ErrAttr("error", err)});
  }
}

}  // namespace agent::scheduler
