#include "agent/internal/scheduler/scheduler.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "agent/internal/base/log.h"
#include "agent/internal/base/sys.h"

namespace agent::scheduler {

using base::ErrAttr;
using base::StrAttr;

namespace {

// A scheduler without one of its collaborators is a wiring mistake: said on
// standard error, and the process ends before any poll.
template <class T>
const std::shared_ptr<T>& required(const std::shared_ptr<T>& p, const char* what) {
  if (!p) {
    (void)base::WriteAll(STDERR_FILENO, std::string("scheduler: no ") + what + " given\n");
    std::abort();
  }
  return p;
}

}  // namespace

std::unique_ptr<DeviceState> Probe::NewState(const config::Device&) { return nullptr; }

Alert AlertFor(std::optional<bool> previous, bool up) {
  if (!previous || *previous == up) return Alert::kNone;
  return up ? Alert::kUp : Alert::kDown;
}

Scheduler::Scheduler(config::Config cfg, std::shared_ptr<buffer::Buffer> buf,
                     std::shared_ptr<AlertSink> alerts, SchedulerOptions options)
    : cfg_(std::move(cfg)),
      buf_(std::move(buf)),
      alerts_(required(alerts, "alert sink")),
      options_(std::move(options)) {
  required(options_.icmp, "icmp probe");
  required(options_.snmp, "snmp probe");
  std::unordered_map<std::string, std::size_t> state_of;  // address -> its entry in states_
  slots_.reserve(cfg_.Devices.size());
  for (const config::Device& d : cfg_.Devices) {
    const std::size_t state = state_of.try_emplace(d.IP, state_of.size()).first->second;
    slots_.push_back(Slot{&d, options_.icmp->NewState(d), options_.snmp->NewState(d), state});
  }
  states_ = std::make_unique<std::atomic<std::int8_t>[]>(state_of.size());
  for (std::size_t i = 0; i < state_of.size(); ++i) states_[i].store(kUnknown);
}

void Scheduler::ReportTo(std::shared_ptr<health::Health> health) {
  health_ = std::move(health);
  for (Slot& slot : slots_) {
    slot.health_slot = health_ ? health_->DeviceSlot(slot.device->IP) : health::Health::kNoDevice;
  }
}

Scheduler::~Scheduler() = default;

void Scheduler::Run(const base::Context& stop) {
  base::Ticker ticker(cfg_.PollInterval, options_.clock);
  pollAll(stop);
  for (;;) {
    step(cfg_.PollInterval);
    if (!ticker.Wait(stop)) break;
    pollAll(stop);
  }
}

// The workers live for one cycle: a cycle ends when every device is done,
// which is when they are joined, and between cycles no worker waits idle
// and nothing has to stop them. Starting 255 costs tens of milliseconds of
// CPU, once per cycle of seconds, and the join orders each device's state
// from one cycle to the next whichever thread polls it. The poll task is
// one of the workers, so with one nothing starts.
void Scheduler::pollAll(const base::Context& ctx) {
  const health::Clock::time_point start = health::Clock::now();
  pollDevices(ctx);
  if (health::Health* h = health_.get()) h->CycleCompleted(health::Clock::now() - start);
}

void Scheduler::pollDevices(const base::Context& ctx) {
  const std::size_t count = slots_.size();
  const std::size_t workers =
      std::min(count, static_cast<std::size_t>(std::max(cfg_.PollWorkers, 1)));
  if (workers <= 1) {
    for (Slot& slot : slots_) pollDevice(ctx, slot);
    return;
  }
  std::atomic<std::size_t> next{0};  // the next device to hand out, in configuration order
  const auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      pollDevice(ctx, slots_[i]);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  while (threads.size() < workers - 1) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error& e) {
      // Out of threads (a limit of the host or the unit): the cycle goes on
      // with those that started, the poll task at least.
      base::LogWarn("starting poll worker failed",
                    {ErrAttr("error", base::Error::New(e.code().message()))});
      break;
    }
  }
  work();
  for (std::thread& t : threads) t.join();
}

void Scheduler::step(std::chrono::nanoseconds limit) {
  health::Health* h = health_.get();
  if (h == nullptr) return;
  // Workers polling side by side are each in a step of their own.
  if (cfg_.PollWorkers > 1) {
    h->poll_task().StepAlongside(limit);
  } else {
    h->poll_task().Step(limit);
  }
}

base::Error Scheduler::enqueue(const base::Context& ctx, const buffer::Sample& sample) {
  step(health::kEnqueueLimit);
  base::Error err = buf_->Enqueue(ctx, sample);
  if (!err.ok() && health_) health_->EnqueueFailed();
  return err;
}

void Scheduler::pollDevice(const base::Context& ctx, Slot& slot) {
  const config::Device& device = *slot.device;
  const std::string& ip = device.IP;

  step(health::kProbeLimit);
  auto icmp = options_.icmp->Poll(device, slot.icmp.get());
  if (health_) health_->DeviceProbedAt(slot.health_slot, icmp.has_value());
  handleStateTransition(ctx, slot, icmp.has_value());
  if (!icmp.has_value()) {
    base::LogWarn("icmp poll failed", {StrAttr("device", ip), ErrAttr("error", icmp.error())});
  } else {
    for (const buffer::Sample& sample : *icmp) {
      if (base::Error err = enqueue(ctx, sample); !err.ok()) {
        base::LogError("enqueue icmp sample failed",
                       {StrAttr("device", ip), ErrAttr("error", err)});
      }
    }
  }

  step(health::kProbeLimit);
  auto snmp = options_.snmp->Poll(device, slot.snmp.get());
  if (!snmp.has_value()) {
    base::LogWarn("snmp poll failed", {StrAttr("device", ip), ErrAttr("error", snmp.error())});
    return;
  }
  for (const buffer::Sample& sample : *snmp) {
    if (base::Error err = enqueue(ctx, sample); !err.ok()) {
      base::LogError("enqueue snmp sample failed", {StrAttr("device", ip), ErrAttr("error", err)});
    }
  }
}

void Scheduler::handleStateTransition(const base::Context& ctx, const Slot& slot, bool up) {
  std::optional<bool> previous;
  if (const std::int8_t before = states_[slot.state].exchange(up ? kUp : kDown);
      before != kUnknown) {
    previous = before == kUp;
  }
  const Alert alert = AlertFor(previous, up);
  if (alert == Alert::kNone) return;

  const std::string& ip = slot.device->IP;
  const std::string text = "Vandrel: device " + ip + " is " + (alert == Alert::kUp ? "UP" : "DOWN");
  step(health::kAlertLimit);
  base::Error err = alerts_->Notify(ctx, text);
  if (health_) health_->AlertEnded(err);
  if (!err.ok())
    base::LogError("local alert failed", {StrAttr("device", ip), ErrAttr("error", err)});
}

}  // namespace agent::scheduler
