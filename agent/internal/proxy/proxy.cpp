#include "agent/internal/proxy/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/host_port.h"
#include "agent/internal/base/quote.h"

namespace agent::proxy {

using base::Error;

namespace {

constexpr std::string_view kDefaultProxyPort = "1080";
constexpr std::string_view kDefaultTargetPort = "443";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An IPv4 or IPv6 address in network order, 4 or 16 bytes.
struct IP {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;
};

// An address in inet_pton's form, with the IPv4 address that an IPv6 one
// stands for (::ffff:a.b.c.d) taken as such, and an IPv6 zone ("%eth0")
// dropped. With `resolver_forms`, also the shorter and hexadecimal or octal
// IPv4 forms of inet_aton ("127.1", "0x7f000001"), which the resolver takes
// for addresses.
std::optional<IP> parseIP(std::string text, bool resolver_forms) {
  IP ip;
  if (const std::size_t zone = text.find('%');
      zone != std::string::npos && text.find(':') != std::string::npos) {
    text.resize(zone);
  }
  if (::inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
    ip.size = 4;
    return ip;
  }
  if (::inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
    ip.size = 16;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, ip.bytes.begin())) {
      std::copy(ip.bytes.begin() + 12, ip.bytes.end(), ip.bytes.begin());
      ip.size = 4;
    }
    return ip;
  }
  if (!resolver_forms) return std::nullopt;
  // inet_aton stops at a blank and ignores what follows: only digits, dots
  // and the letters of hexadecimal numbers are given to it.
  const bool numeric =
      !text.empty() && std::isdigit(static_cast<unsigned char>(text.front())) &&
      std::all_of(text.begin(), text.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'x' || c == 'X';
      });
  in_addr v4{};
  if (numeric && ::inet_aton(text.c_str(), &v4) != 0) {
    std::memcpy(ip.bytes.data(), &v4, sizeof v4);
    ip.size = 4;
    return ip;
  }
  return std::nullopt;
}

bool samePrefix(const IP& a, const IP& b, std::size_t bits) {
  if (a.size != b.size || bits > a.size * 8) return false;
  const std::size_t whole = bits / 8;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + static_cast<long>(whole), b.bytes.begin())) {
    return false;
  }
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits % 8));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

bool isLoopback(const std::string& host, const std::optional<IP>& ip) {
  if (ip) {
    if (ip->size == 4) {
      return ip->bytes[0] == 127 || std::all_of(ip->bytes.begin(), ip->bytes.begin() + 4,
                                                [](std::uint8_t b) { return b == 0; });
    }
    // ::1, and :: (which, like 0.0.0.0, connects to this host).
    return std::all_of(ip->bytes.begin(), ip->bytes.begin() + 15,
                       [](std::uint8_t b) { return b == 0; }) &&
           ip->bytes[15] <= 1;
  }
  static constexpr std::string_view kNames[] = {
      "localhost",  "localhost.localdomain",   "localhost4",    "localhost4.localdomain4",
      "localhost6", "localhost6.localdomain6", "ip6-localhost", "ip6-loopback"};
  return std::find(std::begin(kNames), std::end(kNames), host) != std::end(kNames) ||
         host.ends_with(".localhost");
}

bool validPort(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int n = std::stoi(port);
  return n > 0 && n <= 65535;
}

// A name without the dot that may end a fully qualified one, in lower case.
std::string canonicalName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return lower(name);
}

// The host and port that a target connects to; nullopt when the target is
// never proxied (a scheme other than dns:, ipv4: and ipv6:, or a list of
// addresses).
std::optional<base::HostPort> targetHostPort(const std::string& target) {
  const bool scheme = base::HasGrpcScheme(target);
  if (scheme && !target.starts_with("dns:") && !target.starts_with("ipv4:") &&
      !target.starts_with("ipv6:")) {
    return std::nullopt;
  }
  const auto endpoint = base::GrpcEndpoint(target);
  if (!endpoint || (scheme && endpoint->find(',') != std::string_view::npos)) return std::nullopt;
  auto hp = base::SplitHostPort(*endpoint);
  if (!hp.ok() || hp->host.empty()) return std::nullopt;
  if (hp->port.empty()) hp->port = std::string(kDefaultTargetPort);
  return std::move(*hp);
}

// Whether one entry of a no_proxy list covers host:port.
// `host` is the target's host in lower case, `ip` its address when it is
// one.
bool entryCovers(std::string_view entry, const std::string& host, const std::optional<IP>& ip,
                 const std::string& port) {
  if (entry == "*") return true;
  // A network: address/bits, no port.
  if (const std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    const auto net = parseIP(std::string(entry.substr(0, slash)), false);
    const std::string bits(entry.substr(slash + 1));
    if (!ip || !net || bits.empty() || bits.size() > 3 ||
        !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    std::size_t n = static_cast<std::size_t>(std::stoi(bits));
    // An IPv4 network written as IPv6 (::ffff:a.b.c.d/120) counts in IPv4 bits.
    if (net->size == 4 && entry.substr(0, slash).find(':') != std::string_view::npos) {
      if (n < 96) return false;
      n -= 96;
    }
    return samePrefix(*ip, *net, n);
  }
  const auto hp = base::SplitHostPort(entry);
  if (!hp.ok() || hp->host.empty()) return false;
  if (!hp->port.empty() && hp->port != port) return false;
  if (const auto entry_ip = parseIP(hp->host, false)) {
    return ip && samePrefix(*ip, *entry_ip, entry_ip->size * 8);
  }
  std::string_view name = hp->host;
  while (name.starts_with(".")) name.remove_prefix(1);
  const std::string want = canonicalName(name);
  if (want.empty()) return false;
  // An address covered by a name only as written: "10.1" names the target
  // "10.1", not 10.0.0.1, and no part of an address is a subdomain.
  if (ip) return host == want;
  return host == want || (host.size() > want.size() && host.ends_with("." + want));
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());  // no reallocation leaves a piece behind
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

base::Secret base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return base::Secret(std::move(out));
}

bool isSchemeWord(std::string_view s) {
  return !s.empty() && std::isalpha(static_cast<unsigned char>(s.front())) &&
         std::all_of(s.begin(), s.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
         });
}

// The variables that name a proxy, in the order they are read: the alert
// sender reads all four, the control-plane link the first two.
constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

// The schemes of a setting, and the word each is written with.
constexpr std::pair<std::string_view, ProxyScheme> kSchemes[] = {
    {"http", ProxyScheme::kHttp},     {"https", ProxyScheme::kHttps},
    {"socks4", ProxyScheme::kSocks4}, {"socks4a", ProxyScheme::kSocks4a},
    {"socks5", ProxyScheme::kSocks5}, {"socks5h", ProxyScheme::kSocks5h},
};

// A proxy host the resolver can be asked for: an IPv6 address, with or
// without a zone (the zone as in a URI, "%25eth0", or bare, "%eth0"), or a
// name or IPv4 address without blanks, control bytes, brackets or "%". The
// zone is written bare in `host` afterwards.
bool validHost(std::string& host) {
  if (host.empty()) return false;
  if (std::any_of(host.begin(), host.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '[' || c == ']';
      })) {
    return false;
  }
  if (host.find(':') == std::string::npos) return host.find('%') == std::string::npos;
  const std::size_t zone = host.find('%');
  if (zone != std::string::npos) {
    if (host.compare(zone + 1, 2, "25") == 0 && host.size() > zone + 3) host.erase(zone + 1, 2);
    // An interface's name or number, one "%" before it.
    if (host.size() == zone + 1 || host.find('%', zone + 1) != std::string::npos) return false;
  }
  in6_addr addr{};
  return ::inet_pton(AF_INET6, host.substr(0, zone).c_str(), &addr) == 1;
}

// The proxy of a setting: scheme, host:port and its user. The errors name
// the kind of fault only: any part of the value but a plain scheme word may
// be a piece of the password.
Error parseProxy(const std::string& name, std::string_view value, Connection connection,
                 ProxyRoute& route) {
  const auto problem = [&](const std::string& what) {
    return Error::New("proxy setting " + name + ": " + what);
  };
  if (const std::size_t sep = value.find("://");
      sep != std::string_view::npos && isSchemeWord(value.substr(0, sep))) {
    const std::string word = lower(value.substr(0, sep));
    const auto* known = std::find_if(std::begin(kSchemes), std::end(kSchemes),
                                     [&](const auto& s) { return s.first == word; });
    if (known == std::end(kSchemes) ||
        (connection == Connection::kControlPlane && known->second != ProxyScheme::kHttp)) {
      return problem("unsupported proxy scheme " + base::Quote(word));
    }
    route.scheme = known->second;
    value.remove_prefix(sep + 3);
  }
  // What follows the authority (a path, a query) says nothing for a proxy,
  // but an "@" there is the end of a user information with an unencoded
  // "/", "?" or "#" in it: the host would be a piece of the password.
  const std::size_t end = value.find_first_of("/?#");
  if (end != std::string_view::npos) {
    if (value.find('@', end) != std::string_view::npos) return problem(kUnencodedInUserInfo);
    value = value.substr(0, end);
  }
  if (const std::size_t at = value.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_info = value.substr(0, at);
    const std::size_t colon = user_info.find(':');
    route.has_user = true;
    route.username = percentDecode(user_info.substr(0, colon));
    if (colon != std::string_view::npos) {
      route.password = base::Secret(percentDecode(user_info.substr(colon + 1)));
    }
    value.remove_prefix(at + 1);
  }
  auto hp = base::SplitHostPort(value);
  if (!hp.ok()) return problem("invalid proxy host");
  if (hp->host.empty()) return problem("no proxy host");
  // Brackets hold an IPv6 address and nothing else.
  const bool bracketed = value.starts_with("[");
  if (!validHost(hp->host) || (bracketed && hp->host.find(':') == std::string::npos)) {
    return problem("invalid proxy host");
  }
  if (hp->port.empty()) hp->port = std::string(kDefaultProxyPort);
  if (!validPort(hp->port)) return problem("invalid proxy port");
  route.proxy = base::JoinHostPort(hp->host, hp->port);
  return {};
}

}  // namespace

base::Secret ProxyRoute::Authorization() const {
  if (!has_user) return {};
  std::string credentials;
  credentials.reserve(username.size() + 1 + password.size());
  credentials.append(username).append(":").append(password.view());
  const base::Secret encoded = base64(credentials);
  base::WipeString(credentials);
  std::string value;
  value.reserve(6 + encoded.size());
  value.append("Basic ").append(encoded.view());
  return base::Secret(std::move(value));
}

const char* SchemeName(ProxyScheme scheme) {
  for (const auto& [word, known] : kSchemes) {
    if (known == scheme) return word.data();
  }
  return "http";
}

std::string ProxyRoute::ProxyURI(bool with_scheme) const {
  std::string out = with_scheme ? std::string(SchemeName(scheme)) + "://" : std::string();
  for (const char c : proxy) {
    if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<ProxyRoute> ProxyFor(const std::string& target, const Getenv& getenv,
                                  Connection connection) {
  ProxyRoute route;
  const char* proxy_name = nullptr;
  const char* proxy = nullptr;
  const std::size_t variables = connection == Connection::kAlerts ? 4 : 2;
  for (const char* name : std::span(kProxyVariables).first(variables)) {
    proxy = getenv(name);
    if (proxy != nullptr) {
      proxy_name = name;
      break;
    }
  }
  if (proxy == nullptr || *proxy == '\0') return route;

  const auto hp = targetHostPort(target);
  if (!hp) return route;
  const std::optional<IP> ip = parseIP(hp->host, true);
  const std::string host = canonicalName(hp->host);
  if (isLoopback(host, ip)) return route;

  const char* no_proxy = getenv("no_proxy");
  if (no_proxy == nullptr) no_proxy = getenv("NO_PROXY");
  if (no_proxy != nullptr) {
    std::string_view list = no_proxy;
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string_view entry = trim(list.substr(0, comma));
      if (!entry.empty() && entryCovers(entry, host, ip, hp->port)) return route;
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }

  if (Error err = parseProxy(proxy_name, proxy, connection, route); !err.ok()) return err;
  route.connect_to = base::JoinHostPort(hp->host, hp->port);
  return route;
}

}  // namespace agent::proxy
