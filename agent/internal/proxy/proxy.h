// The HTTPS proxy of a connection, decided from the host's proxy settings.
// Both of the agent's outgoing connections, the control-plane link and the
// alert sender, take their route from here; neither gRPC nor libcurl reads
// a proxy setting by itself.
//
// The rules:
// - The proxy is https_proxy, or HTTPS_PROXY when https_proxy is not set (an
//   empty https_proxy means no proxy). Its value is host[:port] or
//   http://[user[:password]@]host[:port][/...]; the port defaults to 1080.
//   The user information ends at the last "@", so that a password may hold
//   "/", ":" or "@" unencoded; what follows the host and port (a path, a
//   query) says nothing. User and password are percent-decoded.
//   http_proxy, HTTP_PROXY, all_proxy, ALL_PROXY and grpc_proxy play no part.
// - no_proxy, or NO_PROXY when no_proxy is not set, lists hosts reached
//   directly, separated by commas: "*" (every host), a host name that also
//   covers its subdomains (a leading dot changes nothing), an IP address or
//   a network in CIDR form; each may carry ":port", and then covers that port
//   only. Names compare without regard to case; an IPv6 zone ("%eth0") is no
//   part of the address compared.
// - Loopback is always reached directly, in every spelling the resolver
//   takes: 127.0.0.0/8 written in any form inet_aton accepts ("127.1",
//   "0x7f000001"), ::1 and ::ffff:127.x.y.z, the unspecified addresses
//   0.0.0.0 and ::, "localhost" and its subdomains, and the loopback names of
//   common hosts files ("localhost.localdomain", "ip6-localhost", ...).
// - A gRPC target with the scheme dns:, ipv4: or ipv6: (one address) gets
//   the same rules for its host; other schemes are always direct.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/internal/base/result.h"
#include "agent/internal/base/secret.h"

namespace agent::proxy {

struct ProxyRoute {
  // Empty when the connection goes directly to the target.
  std::string proxy;       // host:port of the proxy ("[v6]:port" for IPv6)
  std::string connect_to;  // host:port named in the CONNECT request
  // The proxy's user, when its setting names one.
  bool has_user = false;
  std::string username;
  base::Secret password;

  bool direct() const { return proxy.empty(); }
  // The Proxy-Authorization value for the user ("Basic ..."); empty without
  // a user.
  base::Secret Authorization() const;
};

// Whether `target` begins with a scheme of gRPC's naming syntax.
bool HasGrpcScheme(std::string_view target);

// Reads an environment variable: nullptr when it is not set.
using Getenv = std::function<const char*(const char*)>;

// The route to `target`, which is host:port (an IPv6 host in brackets) or a
// target of gRPC's naming syntax. Fails when the proxy setting cannot be
// used: "proxy setting %s: %s" with the variable's name and the kind of
// fault ("unsupported proxy scheme %q", "no proxy host", "invalid proxy
// host", "invalid proxy port"). No error repeats any part of the value, which
// may hold a password, but for a scheme that is a plain scheme word.
base::Result<ProxyRoute> ProxyFor(const std::string& target, const Getenv& getenv);

}  // namespace agent::proxy
