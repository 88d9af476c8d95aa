#include "agent/internal/sync/client.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "agent/internal/base/host_port.h"
#include "agent/internal/base/quote.h"
#include "agent/internal/base/secret.h"
#include "agent/internal/base/utf8.h"
#include "agent/internal/hostid/hostid.h"
#include "agent/internal/proxy/proxy.h"
#include "agent/internal/sync/client_internal.h"
#include "agent/internal/sync/tls.h"
#include "agent/internal/version/version.h"

namespace agent::sync {

using base::Error;

namespace {

#if defined(__linux__)
constexpr const char* kOS = "linux";
#else
constexpr const char* kOS = "unknown";
#endif

// How far ahead of the context's deadline a DeadlineExceeded status may come
// and still be that deadline: gRPC keeps its own clock, converted from ours.
constexpr auto kDeadlineSlack = std::chrono::milliseconds(100);

// Standard error carries the agent's log lines only; gRPC and protobuf would
// write diagnostics of their own there (failed handshakes, for example).
void silenceLibraryLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function([](gpr_log_func_args*) {});
    google::protobuf::SetLogHandler(nullptr);
  });
}

// The channel arguments of gRPC's CONNECT handshake (not in its public
// headers): the host:port to ask the proxy for, and extra request headers
// as "Name:value" lines.
constexpr const char* kArgHttpConnectServer = "grpc.http_connect_server";
constexpr const char* kArgHttpConnectHeaders = "grpc.http_connect_headers";

struct Target {
  std::string target;     // what gRPC is given
  std::string authority;  // when not the one gRPC takes from the target
  std::string problem;    // why no call can succeed; the rest is then unused
};

// Any other address is host:port. gRPC would resolve an empty host to
// nothing, and an IP address without a port to port 0, so the address is
// completed first: ":PORT" names localhost, and the port defaults to 443.
// The authority of the calls, and with it the TLS server name, is the
// address as written, with "localhost" put in front of a leading colon.
Target channelTarget(const std::string& address) {
  if (base::HasGrpcScheme(address)) return {address, {}, {}};
  if (address.empty()) return {{}, {}, "missing address"};
  const std::string target = address.front() == ':' ? "localhost" + address : address;
  const auto hp = base::SplitHostPort(target, base::BareIPv6::kRefuse);
  if (!hp.ok()) return {{}, {}, "address " + address + ": " + hp.error().Message()};
  if (!hp->has_port) return {target + ":443", target, {}};
  if (hp->port.empty()) {
    return {{}, {}, "address " + address + ": missing port after port-separator colon"};
  }
  return {target, {}, {}};
}

// The authority gRPC gives a channel for `target` by itself: the target
// without its scheme and the resolver authority of a dns: target.
std::string defaultAuthority(const std::string& target) {
  return std::string(base::GrpcEndpoint(target).value_or(""));
}

}  // namespace

CallBinding::CallBinding(const base::Context& ctx, grpc::ClientContext& call) {
  if (auto deadline = ctx.Deadline()) {
    // A deadline past the wall clock's range is one that never comes: the
    // call then gets none rather than an overflowed one.
    const auto left = *deadline - base::Context::Clock::now();
    const auto wall_now = std::chrono::system_clock::now();
    const auto wall_left = std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
    if (wall_left < std::chrono::system_clock::time_point::max() - wall_now) {
      call.set_deadline(wall_now + wall_left);
    }
  }
  on_done_ = ctx.OnDone([&call] { call.TryCancel(); });
}

Error statusError(const grpc::Status& status, const base::Context& ctx) {
  const int code = static_cast<int>(status.error_code());
  if (status.error_code() == grpc::StatusCode::CANCELLED ||
      status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    Error cause = ctx.Err();
    if (cause.ok() && status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      const auto deadline = ctx.Deadline();
      if (deadline && base::Context::Clock::now() + kDeadlineSlack >= *deadline) {
        cause = Error::DeadlineExceeded();
      }
    }
    if (!cause.ok()) return Error::GrpcWithCause(code, status.error_message(), std::move(cause));
  }
  return Error::Grpc(code, status.error_message());
}

Error closedError() {
  return Error::New("control-plane client is closed", base::ErrorKind::kClosed);
}

bool identityIsUTF8(const telemetry::v1::AgentIdentity& id) {
  return base::ValidUTF8(id.tenant_id()) && base::ValidUTF8(id.agent_id()) &&
         base::ValidUTF8(id.agent_version()) && base::ValidUTF8(id.hostname()) &&
         base::ValidUTF8(id.machine_id());
}

bool sampleIsUTF8(const telemetry::v1::MetricSample& s) {
  return base::ValidUTF8(s.device_ip()) && base::ValidUTF8(s.metric_name()) &&
         base::ValidUTF8(s.oid()) && base::ValidUTF8(s.unit());
}

Error invalidUTF8Error() {
  return Error::Grpc(static_cast<int>(grpc::StatusCode::INTERNAL),
                     "error while marshaling: string field contains invalid UTF-8");
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() = default;

base::Result<std::unique_ptr<Client>> Client::Dial(const config::Config& cfg,
                                                   const DialOptions& options) {
  silenceLibraryLogs();
  auto impl = std::make_unique<Impl>();
  impl->machine_id_paths = options.machine_id_paths;
  // Everything but the device list, which is the poll task's.
  impl->cfg.ControlPlane = cfg.ControlPlane;
  impl->cfg.TenantID = cfg.TenantID;
  impl->cfg.AgentID = cfg.AgentID;
  impl->cfg.Hostname = cfg.Hostname;
  auto creds = loadTLSCredentials(impl->cfg.ControlPlane.TLS);
  if (!creds.ok()) return Error::Wrap("loading tls credentials", creds.error());

  const std::string& address = impl->cfg.ControlPlane.Address;
  // gRPC takes the target as a C string: a NUL would end it there, and the
  // channel would dial another host than the one named.
  if (address.find('\0') != std::string::npos) {
    return Error::Wrap("dialing control plane " + address,
                       Error::New("address contains a NUL byte"));
  }
  Target target = channelTarget(address);
  if (!target.problem.empty()) {
    // Like a name that does not resolve: the dial succeeds, every call fails.
    impl->unusable = Error::Grpc(static_cast<int>(grpc::StatusCode::UNAVAILABLE), target.problem);
    return std::unique_ptr<Client>(new Client(std::move(impl)));
  }
  auto route = proxy::ProxyFor(target.target, options.env);
  if (!route.ok()) return Error::Wrap("dialing control plane " + address, route.error());
  // Through a proxy, a blank would split the CONNECT request's line and a
  // line break would start a header line of the address's own. Without a
  // proxy both are the resolver's to judge, as any name it cannot find (a
  // unix: path may hold them).
  const auto contains = [&](auto pred) {
    return std::any_of(route->connect_to.begin(), route->connect_to.end(), pred);
  };
  if (contains([](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Error::Wrap("dialing control plane " + address,
                       Error::New("address contains a control character, which a proxy's "
                                  "CONNECT request cannot carry"));
  }
  if (contains([](char c) { return c == ' '; })) {
    return Error::Wrap("dialing control plane " + address,
                       Error::New("address contains a blank, which a proxy's CONNECT request "
                                  "cannot carry"));
  }
  grpc::ChannelArguments args;
  // The route above is the only one: gRPC's own reading of the proxy
  // settings is off. With it off, gRPC 1.51 also ignores GRPC_ARG_HTTP_PROXY,
  // and with it on, it still reads no_proxy and no_grpc_proxy from the
  // environment. So a proxied channel is given what gRPC's proxy mapper
  // would have made of the proxy: the proxy as the address to connect to,
  // the control plane as the CONNECT request's target, and the control
  // plane's authority, which is also the TLS server name.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  if (!route->direct()) {
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY,
                   target.authority.empty() ? defaultAuthority(target.target) : target.authority);
    args.SetString(kArgHttpConnectServer, route->connect_to);
    if (route->has_user) {
      std::string header = "Proxy-Authorization:";
      const base::Secret authorization = route->Authorization();
      header.reserve(header.size() + authorization.size());
      header.append(authorization.view());
      args.SetString(kArgHttpConnectHeaders, header);
      base::WipeString(header);
    }
    target.target = "dns:///" + route->ProxyURI(false);
  } else if (!target.authority.empty()) {
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, target.authority);
  }
  impl->conn = grpc::CreateCustomChannel(target.target, *creds, args);
  if (!impl->conn) {
    return Error::Wrap("dialing control plane " + address,
                       Error::New("no channel for target " + base::Quote(target.target)));
  }
  impl->client = telemetry::v1::TelemetryService::NewStub(impl->conn);
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

telemetry::v1::AgentIdentity Client::identity() const {
  telemetry::v1::AgentIdentity id;
  id.set_tenant_id(impl_->cfg.TenantID);
  id.set_agent_id(impl_->cfg.AgentID);
  id.set_agent_version(version::Version);
  id.set_hostname(impl_->cfg.Hostname);
  id.set_machine_id(hostid::GetFromPaths(impl_->machine_id_paths));
  return id;
}

Error Client::Register(const base::Context& ctx) {
  if (!impl_->unusable.ok()) return Error::Wrap("registering agent", impl_->unusable);
  if (!impl_->client) return Error::Wrap("registering agent", closedError());
  telemetry::v1::RegisterAgentRequest request;
  *request.mutable_agent() = identity();
  request.set_os(kOS);
  request.set_arch(version::Arch);
  if (!identityIsUTF8(request.agent())) return Error::Wrap("registering agent", invalidUTF8Error());

  telemetry::v1::RegisterAgentResponse response;
  grpc::ClientContext call;
  const CallBinding binding(ctx, call);
  const grpc::Status status = impl_->client->RegisterAgent(&call, request, &response);
  if (!status.ok()) return Error::Wrap("registering agent", statusError(status, ctx));
  if (!response.accepted()) {
    return Error::New("control plane rejected agent registration: " + response.message());
  }
  return {};
}

void Client::Close() {
  impl_->unusable = {};
  impl_->client.reset();
  impl_->conn.reset();
}

}  // namespace agent::sync
