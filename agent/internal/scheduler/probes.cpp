/*
 * Adapts the collector's polling functions and the alert notifier to the interfaces the scheduler
 * calls. The factories at the end are the only way to reach the classes, which stay private to
 * this file. For SNMP, NewState must run before the first Poll of a version 3 device, because Poll
 * uses the session made there; ICMP and version 2c polls need no state.
 */
#include "agent/internal/scheduler/probes.h"

#include <utility>

#include "agent/internal/collector/icmp.h"
#include "agent/internal/collector/snmp_v2c.h"
#include "agent/internal/collector/snmp_v3.h"

namespace agent::scheduler {

namespace {

class ICMPProbe final : public Probe {
 public:
  // The state is null here, since this class keeps the default NewState.
  Samples Poll(const config::Device& device, DeviceState*) override {
    auto sample = collector::PollICMP(device.IP);
    // The scheduler takes an error from this probe as the device being down.
    if (!sample.ok()) return sample.error();
    std::vector<buffer::Sample> out;  // moved in: a braced list would copy
    out.push_back(std::move(*sample));
    return out;
  }
};

// A version 3 device's session, kept by the scheduler between polls.
struct V3State final : DeviceState {
  explicit V3State(collector::SNMPv3Credentials c) : session(std::move(c)) {}
  collector::SNMPv3Session session;
};

class SNMPProbe final : public Probe {
 public:
  explicit SNMPProbe(collector::SNMPOptions options) : options_(std::move(options)) {}

  std::unique_ptr<DeviceState> NewState(const config::Device& d) override {
    if (!d.V3()) return nullptr;
    collector::SNMPv3Credentials c;
    c.user = d.SNMPv3.User;
    c.auth = d.SNMPv3.Auth;
    c.priv = d.SNMPv3.Priv;
    // A passphrase is read only when its protocol is chosen: with auth set and priv kNone, a
    // configured PrivPassphrase is ignored.
    if (c.auth != collector::SNMPAuthProtocol::kNone) {
      c.auth_passphrase = base::Secret(d.SNMPv3.AuthPassphrase);
    }
    if (c.priv != collector::SNMPPrivProtocol::kNone) {
      c.priv_passphrase = base::Secret(d.SNMPv3.PrivPassphrase);
    }
    c.context_name = d.SNMPv3.ContextName;
    return std::make_unique<V3State>(std::move(c));
  }

  Samples Poll(const config::Device& d, DeviceState* state) override {
    if (!d.V3()) return collector::PollSNMP(d.IP, d.SNMPCommunity, d.SNMPPort, options_);
    // NewState made the session of every version 3 device.
    if (state == nullptr) return base::Error::New("snmp get on " + d.IP + ": no SNMPv3 session");
    // The cast is unchecked, so `state` must come from this class's NewState; the scheduler keeps
    // it apart from the ICMP probe's state.
    return collector::PollSNMPv3(d.IP, d.SNMPPort, static_cast<V3State*>(state)->session, options_);
  }

 private:
  // Const because concurrent polls of different devices read it without a lock.
  const collector::SNMPOptions options_;
};

class NotifierSink final : public AlertSink {
 public:
  explicit NotifierSink(std::shared_ptr<alert::Notifier> n) : notifier_(std::move(n)) {}
  base::Error Notify(const base::Context& ctx, const std::string& text) override {
    return notifier_->Notify(ctx, text);
  }

 private:
  // Shared ownership keeps the notifier alive as long as the sink.
  const std::shared_ptr<alert::Notifier> notifier_;
};

}  // namespace

std::shared_ptr<Probe> NewICMPProbe() { return std::make_shared<ICMPProbe>(); }

std::shared_ptr<Probe> NewSNMPProbe(collector::SNMPOptions options) {
  return std::make_shared<SNMPProbe>(std::move(options));
}

std::shared_ptr<AlertSink> NewNotifierSink(std::shared_ptr<alert::Notifier> notifier) {
  return std::make_shared<NotifierSink>(std::move(notifier));
}

}  // namespace agent::scheduler
