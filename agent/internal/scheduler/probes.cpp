#include "agent/internal/scheduler/probes.h"

#include <utility>

#include "agent/internal/collector/icmp.h"

namespace agent::scheduler {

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

class ICMPProbe final : public Probe {
 public:
  Samples Poll(const config::Device& device, DeviceState*) override {
    auto sample = collector::PollICMP(device.IP);
    if (!sample.ok()) return sample.error();
    std::vector<buffer::Sample> out;  // moved in: a braced list would copy
    out.push_back(std::move(*sample));
    return out;
  }
};

// A version 3 device's session, kept by the scheduler between polls.
struct V3State final : DeviceState {
  explicit V3State(collector::SnmpV3Credentials c) : session(std::move(c)) {}
  collector::SnmpV3Session session;
};

class SNMPProbe final : public Probe {
 public:
  explicit SNMPProbe(collector::SnmpOptions options) : options_(std::move(options)) {}

  std::unique_ptr<DeviceState> NewState(const config::Device& d) override {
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
    return std::make_unique<V3State>(std::move(c));
  }

  Samples Poll(const config::Device& d, DeviceState* state) override {
    if (!d.V3()) return collector::PollSNMP(d.IP, d.SNMPCommunity, d.SNMPPort, options_);
    // NewState made the session of every version 3 device.
    if (state == nullptr) return base::Error::New("snmp get on " + d.IP + ": no SNMPv3 session");
    return collector::PollSNMPv3(d.IP, d.SNMPPort, static_cast<V3State*>(state)->session, options_);
  }

 private:
  const collector::SnmpOptions options_;
};

class NotifierSink final : public AlertSink {
 public:
  explicit NotifierSink(std::shared_ptr<alert::Notifier> n) : notifier_(std::move(n)) {}
  base::Error Notify(const base::Context& ctx, const std::string& text) override {
    return notifier_->Notify(ctx, text);
  }

 private:
  const std::shared_ptr<alert::Notifier> notifier_;
};

}  // namespace

std::shared_ptr<Probe> NewICMPProbe() { return std::make_shared<ICMPProbe>(); }

std::shared_ptr<Probe> NewSNMPProbe(collector::SnmpOptions options) {
  return std::make_shared<SNMPProbe>(std::move(options));
}

std::shared_ptr<AlertSink> NewNotifierSink(std::shared_ptr<alert::Notifier> notifier) {
  return std::make_shared<NotifierSink>(std::move(notifier));
}

}  // namespace agent::scheduler
