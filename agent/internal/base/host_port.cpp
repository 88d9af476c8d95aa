/*
 * Splits and joins host and port text, and strips gRPC target syntax down to the endpoint. It is
 * purely textual: nothing checks that a host resolves or that a port is a number. WithDefaultPort
 * relies on SplitHostPort to tell whether a port is written, and GrpcEndpoint on HasGrpcScheme to
 * know that a scheme is there to cut off.
 */
#include "agent/internal/base/host_port.h"

#include <algorithm>
#include <iterator>

#include "agent/internal/base/error.h"

namespace agent::base {

Result<HostPort> SplitHostPort(std::string_view address, BareIPv6 bare) {
  HostPort hp;
  std::string_view rest;
  if (address.starts_with("[")) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in address");
    hp.host = std::string(address.substr(1, close - 1));
    rest = address.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      return Error::New("unexpected text after ']' in address");
    }
  } else {
    // A second colon without brackets makes the split ambiguous: "::1:443" could be a whole
    // address or a host and port. It is either taken whole as the host or refused.
    const std::size_t colon = address.find(':');
    if (colon != std::string_view::npos && address.find(':', colon + 1) != std::string_view::npos) {
      if (bare == BareIPv6::kRefuse) return Error::New("too many colons in address");
      hp.host = std::string(address);
      return hp;
    }
    // Without a colon the npos length takes the whole address, and `rest` stays empty.
    hp.host = std::string(address.substr(0, colon));
    if (colon != std::string_view::npos) rest = address.substr(colon);
  }
  // From here `rest` is empty or starts with the colon, so "host:" sets has_port with an empty
  // port.
  if (!rest.empty()) {
    hp.has_port = true;
    hp.port = std::string(rest.substr(1));
  }
  return hp;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // Three extra bytes: two brackets and the colon.
  out.reserve(host.size() + port.size() + 3);
  const bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  return JoinHostPort(host, std::to_string(port));
}

std::string WithDefaultPort(std::string_view address, std::string_view port) {
  const auto hp = SplitHostPort(address);
  std::string out(address);
  if (hp.ok() && !hp->has_port) out.append(":").append(port);
  return out;
}

bool HasGrpcScheme(std::string_view target) {
  static constexpr std::string_view kSchemes[] = {
      "dns:", "unix:", "unix-abstract:", "ipv4:", "ipv6:", "vsock:", "xds:", "google-c2p:"};
  return std::any_of(std::begin(kSchemes), std::end(kSchemes),
                     [&](std::string_view scheme) { return target.starts_with(scheme); });
}

std::optional<std::string_view> GrpcEndpoint(std::string_view target) {
  if (!HasGrpcScheme(target)) return target;
  // No scheme in the list has a colon inside it, so the first colon ends the scheme.
  std::string_view rest = target.substr(target.find(':') + 1);
  if (rest.starts_with("//")) {
    const std::size_t slash = rest.find('/', 2);
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash);
  }
  // Drops a single slash, whether it followed an authority or the scheme directly. The returned
  // view points into `target`, whose text must outlive it.
  if (rest.starts_with("/")) rest.remove_prefix(1);
  return rest;
}

}  // namespace agent::base
