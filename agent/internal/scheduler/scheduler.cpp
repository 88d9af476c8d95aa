#include "agent/internal/scheduler/scheduler.h"

#include <utility>

#include "agent/internal/base/log.h"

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

Alert AlertFor(std::optional<bool> previous, bool up) {
  if (!previous || *previous == up) return Alert::kNone;
  return up ? Alert::kUp : Alert::kDown;
}

Scheduler::Scheduler(config::Config cfg, std::shared_ptr<buffer::Buffer> buf,
                     std::shared_ptr<alert::Notifier> notifier, SchedulerOptions options)
    : cfg_(std::move(cfg)),
      buf_(std::move(buf)),
      notifier_(std::move(notifier)),
      options_(std::move(options)) {
  for (const config::Device& d : cfg_.Devices) v3_sessions_.push_back(sessionFor(d));
}

Scheduler::~Scheduler() = default;

std::unique_ptr<Scheduler> New(config::Config cfg, std::shared_ptr<buffer::Buffer> buf,
                               std::shared_ptr<alert::Notifier> notifier,
                               SchedulerOptions options) {
  return std::make_unique<Scheduler>(std::move(cfg), std::move(buf), std::move(notifier),
                                     std::move(options));
}

void Scheduler::Run(const base::Context& stop) {
  base::Ticker ticker(cfg_.PollInterval, options_.clock);
  pollAll(stop);
  for (;;) {
    step(cfg_.PollInterval);
    if (!ticker.Wait(stop)) break;
    pollAll(stop);
  }
}

void Scheduler::pollAll(const base::Context& ctx) {
  const health::Clock::time_point start = health::Clock::now();
  for (std::size_t i = 0; i < cfg_.Devices.size(); ++i) {
    pollDevice(ctx, cfg_.Devices[i], v3_sessions_[i].get());
  }
  if (health::Health* h = health_.get()) h->CycleCompleted(health::Clock::now() - start);
}

void Scheduler::step(std::chrono::nanoseconds limit) {
  if (health::Health* h = health_.get()) h->poll_task().Step(limit);
}

base::Error Scheduler::enqueue(const base::Context& ctx, const buffer::Sample& sample) {
  step(health::kEnqueueLimit);
  base::Error err = buf_->Enqueue(ctx, sample);
  if (err && health_) health_->EnqueueFailed();
  return err;
}

void Scheduler::pollDevice(const base::Context& ctx, const config::Device& device,
                           collector::SnmpV3Session* session) {
  const std::string& ip = device.IP;

  step(health::kProbeLimit);
  auto icmp = options_.probes.icmp(ip);
  if (health_) health_->DeviceProbed(ip, icmp.has_value());
  handleStateTransition(ctx, ip, icmp.has_value());
  if (!icmp.has_value()) {
    base::LogWarn("icmp poll failed", {StrAttr("device", ip), ErrAttr("error", icmp.error())});
  } else if (base::Error err = enqueue(ctx, *icmp)) {
    base::LogError("enqueue icmp sample failed", {StrAttr("device", ip), ErrAttr("error", err)});
  }

  step(health::kProbeLimit);
  auto snmp = session != nullptr
                  ? options_.probes.snmp_v3(ip, device.SNMPPort, *session)
                  : options_.probes.snmp(ip, device.SNMPCommunity, device.SNMPPort);
  if (!snmp.has_value()) {
    base::LogWarn("snmp poll failed", {StrAttr("device", ip), ErrAttr("error", snmp.error())});
    return;
  }
  for (const buffer::Sample& sample : *snmp) {
    if (base::Error err = enqueue(ctx, sample)) {
      base::LogError("enqueue snmp sample failed", {StrAttr("device", ip), ErrAttr("error", err)});
    }
  }
}

void Scheduler::handleStateTransition(const base::Context& ctx, const std::string& ip, bool up) {
  std::optional<bool> previous;
  if (const auto it = device_up_.find(ip); it != device_up_.end()) previous = it->second;
  device_up_[ip] = up;
  const Alert alert = AlertFor(previous, up);
  if (alert == Alert::kNone) return;

  const std::string text =
      "Vandrel: device " + ip + " is " + (alert == Alert::kUp ? "UP" : "DOWN");
  step(health::kAlertLimit);
  base::Error err = notifier_->Notify(ctx, text);
  if (health_) health_->AlertEnded(err);
  if (err) base::LogError("local alert failed", {StrAttr("device", ip), ErrAttr("error", err)});
}

}  // namespace agent::scheduler
