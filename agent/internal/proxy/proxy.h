// The HTTPS proxy of a connection, decided from the host's proxy settings.
// Both of the agent's outgoing connections, the control-plane link and the
// alert sender, take their route from here; neither gRPC nor libcurl reads
// a proxy setting by itself.
//
// The rules:
// - The proxy is the first of https_proxy and HTTPS_PROXY that is set, and
//   for the alert sender after them all_proxy and ALL_PROXY: a variable
//   that is set, even to an empty value, decides, so a lower-case variable
//   wins over its upper-case twin and an empty one means no proxy.
//   The control-plane link goes through a proxy only when an HTTPS proxy is
//   configured; all_proxy names one for every protocol, SOCKS ones
//   included, which the alert sender's HTTP client honours by default and
//   a gRPC tunnel cannot use. http_proxy, HTTP_PROXY and grpc_proxy play no
//   part (the connections speak HTTPS only).
// - Its value is host[:port] or scheme://[user[:password]@]host[:port][/...]
//   with the scheme http (also when none is written), https, socks4,
//   socks4a, socks5 or socks5h; the port defaults to 1080. The authority
//   ends at the first "/", "?" or "#" after the scheme, and the user
//   information is what stands before the last "@" inside it; user and
//   password are percent-decoded. So a "/", "?" or "#" in a password must be
//   percent-encoded; an "@" after the authority is taken for one that was
//   not, and the value is refused. What follows the authority says nothing.
//   Which schemes a connection can use, its caller says (Connection).
// - The proxy host is a name, an IPv4 address or an IPv6 address in
//   brackets, which may carry a zone ("[fe80::1%25eth0]" or
//   "[fe80::1%eth0]"). A name is given to the resolver as written: only a
//   blank, a control byte, a bracket or a "%" cannot stand in one. A "%"
//   belongs to an IPv6 zone alone: a URI parser would decode
//   "%31%32%37.0.0.1" to 127.0.0.1 where the resolver looks the literal up,
//   and both connections must reach the same host.
// - no_proxy, or NO_PROXY when no_proxy is not set, lists hosts reached
//   directly, separated by commas. Each entry is taken as written: "*"
//   (every host), a host name that also covers its subdomains (a leading
//   dot changes nothing), an IP address in its usual form (dotted IPv4,
//   IPv6 with or without brackets) or a network in CIDR form; each but a
//   network may carry ":port", and then covers that port only. Names compare
//   without regard to case; an IPv6 zone ("%eth0") is no part of the
//   address compared. An entry such as "10.1" is a name, not an address.
// - The target, by contrast, is read as the resolver reads it: an IPv4
//   address in any form inet_aton accepts ("10.1" is 10.0.0.1, "127.1" and
//   "0x7f000001" are loopback). Loopback is always reached directly, in
//   every spelling: 127.0.0.0/8, ::1 and ::ffff:127.x.y.z, the unspecified
//   addresses 0.0.0.0 and ::, "localhost" and its subdomains, and the
//   loopback names of common hosts files ("localhost.localdomain",
//   "ip6-localhost", ...).
// - A gRPC target with the scheme dns:, ipv4: or ipv6: (one address) gets
//   the same rules for its host; other schemes are always direct.
#pragma once

#include <cstdint>
#include <string>

#include "agent/internal/base/env.h"
#include "agent/internal/base/result.h"
#include "agent/internal/base/secret.h"

namespace agent::proxy {

// The kinds of proxy, by the scheme of the setting.
enum class ProxyScheme : std::uint8_t { kHttp, kHttps, kSocks4, kSocks4a, kSocks5, kSocks5h };

// The scheme as it is written in a setting ("http", "socks5h", ...).
const char* SchemeName(ProxyScheme scheme);

// The connection a route is for. The control-plane link reads https_proxy
// and HTTPS_PROXY and goes through an HTTP proxy's CONNECT tunnel only (as
// gRPC tunnels); the alert sender also reads all_proxy and ALL_PROXY and
// takes every scheme above (as libcurl speaks them all).
enum class Connection : std::uint8_t { kControlPlane, kAlerts };

struct ProxyRoute {
  // Empty when the connection goes directly to the target.
  std::string proxy;       // host:port of the proxy ("[v6%zone]:port" for IPv6)
  std::string connect_to;  // host:port the proxy is asked to reach
  ProxyScheme scheme = ProxyScheme::kHttp;
  // The proxy's user, when its setting names one.
  bool has_user = false;
  std::string username;
  base::Secret password;

  bool direct() const { return proxy.empty(); }
  // The proxy as an address for a URI parser: "scheme://host:port" with
  // `with_scheme`, else "host:port", where a "%" (of an IPv6 zone) is
  // written "%25".
  std::string ProxyURI(bool with_scheme) const;
  // The Proxy-Authorization value for the user ("Basic ..."); empty without
  // a user.
  base::Secret Authorization() const;
};

// The environment's reader (base/env.h), under the names the clients use.
using Getenv = base::Getenv;
using base::ProcessEnv;

// The route to `target`, which is host:port (an IPv6 host in brackets) or a
// target of gRPC's naming syntax, for `connection`.
// Fails when the proxy setting cannot be used: "proxy setting <variable>:
// <fault>" with the variable's name and the kind of fault ("unsupported proxy
// scheme <quoted scheme>", "no proxy host", "invalid proxy host", "invalid
// proxy port", or kUnencodedInUserInfo). No error repeats any part of the value, which may
// hold a password, but for a scheme that is a plain scheme word.
base::Result<ProxyRoute> ProxyFor(const std::string& target, const Getenv& getenv,
                                  Connection connection = Connection::kControlPlane);

// The fault of a value with an "@" after its authority.
inline constexpr const char* kUnencodedInUserInfo =
    "unencoded \"/\", \"?\" or \"#\" in the user information (percent-encode it)";

}  // namespace agent::proxy
