// The HTTPS proxy of the control-plane connection, decided from the host's
// proxy settings once per Dial. gRPC's own reading of the environment is not
// used: it takes only lower-case names, and it also takes http_proxy and
// grpc_proxy for a TLS connection.
//
// The rules, those of libcurl for an https:// URL:
// - The proxy is https_proxy, or HTTPS_PROXY when https_proxy is not set (an
//   empty https_proxy means no proxy). Its value is host[:port] or
//   http://[user[:password]@]host[:port][/]; the port defaults to 1080.
//   http_proxy, HTTP_PROXY, all_proxy and grpc_proxy play no part.
// - no_proxy, or NO_PROXY when no_proxy is not set, lists hosts reached
//   directly, separated by commas: "*" (every host), a host name that also
//   covers its subdomains (a leading dot changes nothing), an IP address or
//   a network in CIDR form; each may carry ":port", and then covers that port
//   only. Names compare without regard to case.
// - Loopback addresses and "localhost" are always reached directly.
// - A gRPC target with the scheme dns:, ipv4: or ipv6: (one address) gets
//   the same rules for its host; other schemes are always direct.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/internal/base/result.h"

namespace agent::sync {

struct ProxyRoute {
  // Empty when the connection goes directly to the target.
  std::string proxy;          // host:port of the proxy ("[v6]:port" for IPv6)
  std::string connect_to;     // host:port named in the CONNECT request
  std::string authorization;  // the Proxy-Authorization value, when the URL has a user

  bool direct() const { return proxy.empty(); }
};

// Whether `target` begins with a scheme of gRPC's naming syntax.
bool HasGrpcScheme(std::string_view target);

// Reads an environment variable: nullptr when it is not set.
using Getenv = std::function<const char*(const char*)>;

// The route to `target`, which is host:port (an IPv6 host in brackets) or a
// target of gRPC's naming syntax. Fails when the proxy setting cannot be
// used (an unsupported scheme, no host, a bad port); the error names the
// variable but never repeats its value, which may hold a password.
base::Result<ProxyRoute> ProxyFor(const std::string& target, const Getenv& getenv);

}  // namespace agent::sync
