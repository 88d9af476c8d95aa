// Network addresses written as host and port: "host:port", an IPv6 host in
// brackets ("[::1]:443"), and the targets of gRPC's naming syntax
// ("dns:///cp.example.com:443"). Every part of the agent that reads or
// writes such an address does it here, so that brackets, missing ports and
// schemes follow one set of rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/base/result.h"

namespace agent::base {

struct HostPort {
  std::string host;       // without brackets
  std::string port;       // as written; empty when none is
  bool has_port = false;  // a colon after the host is written, even with no port after it
};

// How an address with more than one colon and no brackets is read.
enum class BareIPv6 : std::uint8_t {
  kHost,    // an IPv6 address without a port ("fe80::1")
  kRefuse,  // an error: an IPv6 host must be in brackets to carry a port
};

// Splits "host:port", "[host]:port", "host" or "[host]"; the port may be
// empty ("host:"), and so may the host (":443"). The text inside brackets is
// the host, whatever it is.
// Errors: "missing ']' in address", "unexpected text after ']' in address",
// and with BareIPv6::kRefuse "too many colons in address".
Result<HostPort> SplitHostPort(std::string_view address, BareIPv6 bare = BareIPv6::kHost);

// "host:port", the host in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, std::uint16_t port);

// `address` with ":<port>" added when it names no port (an empty one after a
// colon counts as named). An address SplitHostPort cannot read is returned
// as it is.
std::string WithDefaultPort(std::string_view address, std::string_view port);

// Whether `target` begins with a scheme of gRPC's naming syntax ("dns:",
// "ipv4:", "ipv6:", "unix:", "unix-abstract:", "vsock:", "xds:",
// "google-c2p:").
bool HasGrpcScheme(std::string_view target);

// What a gRPC target names after its scheme: the scheme, an authority
// ("//8.8.8.8" in "dns://8.8.8.8/host:port") and the slash before the rest
// are dropped. A target without a scheme is returned as it is; nullopt for
// an authority with nothing after it.
std::optional<std::string_view> GrpcEndpoint(std::string_view target);

}  // namespace agent::base
