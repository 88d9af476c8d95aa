#include "agent/internal/scheduler/scheduler.h"

#include <utility>

#include "agent/internal/base/log.h"
#include "agent/internal/base/ticker.h"
#include "agent/internal/collector/icmp.h"
#include "agent/internal/collector/snmp.h"

namespace agent::scheduler {

using base::ErrAttr;
using base::StrAttr;

Scheduler::Scheduler(config::Config cfg, std::shared_ptr<buffer::Buffer> buf,
                     std::shared_ptr<alert::Notifier> notifier)
    : cfg_(std::move(cfg)), buf_(std::move(buf)), notifier_(std::move(notifier)) {}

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
  for (const config::Device& device : cfg_.Devices) pollDevice(ctx, device);
}

void Scheduler::pollDevice(const base::Context& ctx, const config::Device& device) {
  const std::string& ip = device.IP;

  auto icmp = collector::PollICMP(ip);
  handleStateTransition(ctx, ip, icmp.has_value());
  if (!icmp.has_value()) {
    base::LogWarn("icmp poll failed", {StrAttr("device", ip), ErrAttr("error", icmp.error())});
  } else if (base::Error err = buf_->Enqueue(ctx, *icmp)) {
    base::LogError("enqueue icmp sample failed", {StrAttr("device", ip), ErrAttr("error", err)});
  }

  auto snmp = collector::PollSNMP(ip, device.SNMPCommunity, device.SNMPPort);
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
