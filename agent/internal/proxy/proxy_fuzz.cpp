// ProxyFor on any proxy value, no_proxy list and target, for both kinds of
// connection. Properties:
// - an error is "proxy setting https_proxy: " and a fixed reason, or an
//   unsupported scheme that is the plain scheme word the value begins with;
// - the proxy chosen lies inside the value's authority (what follows the
//   scheme up to the first "/", "?" or "#"), after its last "@";
// - the outcome does not depend on the user information (what stands
//   before that "@"): with its bytes masked the result is the same, so no
//   byte run of a password can reach an error or the proxy address.
// The host:port rules underneath, on the target and on the value:
// - joining what was split and splitting again gives the same host and
//   port (for a host without brackets and a port without a colon);
// - an address refused with bare IPv6 hosts allowed is refused without;
//   one read both ways reads alike;
// - a default port makes an address name a port, unless its host is a bare
//   IPv6 address (which then cannot carry one);
// - a gRPC target's endpoint is a tail of the target.
// Input: the proxy value, then optionally a NUL and the no_proxy list, then
// optionally a NUL and the target (default "cp.example.com:443").
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/internal/base/host_port.h"
#include "agent/internal/proxy/proxy.h"

namespace {

using agent::proxy::Connection;
using agent::proxy::ProxyFor;

bool isSchemeWord(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// The value's authority: its offset and length.
std::pair<std::size_t, std::size_t> authority(const std::string& value) {
  std::size_t start = 0;
  if (const std::size_t sep = value.find("://");
      sep != std::string::npos && isSchemeWord(std::string_view(value).substr(0, sep))) {
    start = sep + 3;
  }
  const std::size_t end = value.find_first_of("/?#", start);
  return {start, (end == std::string::npos ? value.size() : end) - start};
}

// The offset where the user information starts and its length (0 when the
// value has none).
std::pair<std::size_t, std::size_t> userInfo(const std::string& value) {
  const auto [start, length] = authority(value);
  const std::size_t at = std::string_view(value).substr(start, length).rfind('@');
  if (at == std::string::npos) return {start, 0};
  return {start, at};
}

// The host of "host:port" or "[v6]:port".
std::string hostOf(const std::string& proxy) {
  if (proxy.starts_with("[")) return proxy.substr(1, proxy.find(']') - 1);
  return proxy.substr(0, proxy.rfind(':'));
}

struct Outcome {
  bool ok;
  std::string text;  // the error, or the proxy and CONNECT target
};

Outcome run(const std::string& target, const std::string& value, const std::string* no_proxy,
            Connection connection, std::string* host = nullptr) {
  const auto got = ProxyFor(
      target,
      [&](const char* name) -> const char* {
        const std::string_view n = name;
        if (n == "https_proxy") return value.c_str();
        if (n == "no_proxy" && no_proxy != nullptr) return no_proxy->c_str();
        return nullptr;
      },
      connection);
  if (!got.ok()) return {false, got.error().Message()};
  if (host != nullptr && !got->direct()) *host = hostOf(got->proxy);
  return {true, std::string(agent::proxy::SchemeName(got->scheme)) + " " + got->proxy + " " +
                    got->connect_to};
}

bool allowedError(const std::string& message, const std::string& value) {
  static constexpr std::string_view kPrefix = "proxy setting https_proxy: ";
  if (!message.starts_with(kPrefix)) return false;
  const std::string_view reason = std::string_view(message).substr(kPrefix.size());
  if (reason == "no proxy host" || reason == "invalid proxy host" ||
      reason == "invalid proxy port" || reason == agent::proxy::kUnencodedInUserInfo) {
    return true;
  }
  static constexpr std::string_view kScheme = "unsupported proxy scheme \"";
  if (!reason.starts_with(kScheme) || !reason.ends_with("\"")) return false;
  const std::string_view word = reason.substr(kScheme.size(), reason.size() - kScheme.size() - 1);
  if (!isSchemeWord(word) || value.size() < word.size() + 3) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != word[i]) return false;
  }
  return value.compare(word.size(), 3, "://") == 0;
}

void checkHostPort(std::string_view s) {
  using agent::base::BareIPv6;
  using agent::base::SplitHostPort;
  const auto loose = SplitHostPort(s, BareIPv6::kHost);
  const auto strict = SplitHostPort(s, BareIPv6::kRefuse);
  if (strict.ok() && (!loose.ok() || strict->host != loose->host || strict->port != loose->port ||
                      strict->has_port != loose->has_port)) {
    std::abort();
  }
  if (loose.ok() && loose->has_port && loose->host.find_first_of("[]") == std::string::npos &&
      loose->port.find(':') == std::string::npos) {
    const auto back =
        SplitHostPort(agent::base::JoinHostPort(loose->host, loose->port), BareIPv6::kRefuse);
    if (!back.ok() || back->host != loose->host || back->port != loose->port) std::abort();
  }
  if (strict.ok()) {
    const auto with = SplitHostPort(agent::base::WithDefaultPort(s, "443"));
    if (!with.ok() || !with->has_port) std::abort();
  }
  const auto endpoint = agent::base::GrpcEndpoint(s);
  if (endpoint && !s.ends_with(*endpoint)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::size_t first = in.find('\0');
  const std::string value = in.substr(0, first);
  std::string no_proxy;
  std::string target = "cp.example.com:443";
  bool has_no_proxy = false;
  if (first != std::string::npos) {
    const std::size_t second = in.find('\0', first + 1);
    no_proxy = in.substr(first + 1, second == std::string::npos ? second : second - first - 1);
    has_no_proxy = true;
    if (second != std::string::npos && second + 1 < in.size()) target = in.substr(second + 1);
  }
  checkHostPort(target);
  checkHostPort(value);
  if (value.empty()) return 0;
  const std::string* no_proxy_list = has_no_proxy ? &no_proxy : nullptr;

  for (const Connection connection : {Connection::kControlPlane, Connection::kAlerts}) {
    std::string host;
    const Outcome got = run(target, value, no_proxy_list, connection, &host);
    if (!got.ok && !allowedError(got.text, value)) std::abort();

    // The proxy's host is written in the authority, after the user
    // information; a zone may be written "%25" there.
    const auto [auth_start, auth_length] = authority(value);
    const auto [info_start, info_length] = userInfo(value);
    if (!host.empty()) {
      const std::size_t host_start = info_length == 0 ? auth_start : info_start + info_length + 1;
      const std::string written = value.substr(host_start, auth_start + auth_length - host_start);
      std::string zone_decoded = written;
      if (const std::size_t zone = written.find('%');
          zone != std::string::npos && written.compare(zone + 1, 2, "25") == 0) {
        zone_decoded.erase(zone + 1, 2);
      }
      if (written.find(host) == std::string::npos && zone_decoded.find(host) == std::string::npos) {
        std::abort();
      }
    }

    if (info_length == 0) continue;
    std::string masked = value;
    masked.replace(info_start, info_length, info_length, 'u');
    const Outcome without = run(target, masked, no_proxy_list, connection);
    if (got.ok != without.ok || got.text != without.text) std::abort();

    // The same property as the text of the rule: no four bytes of the
    // password in a row appear in the outcome unless they also appear in
    // the outcome for the masked value.
    const std::string_view info = std::string_view(value).substr(info_start, info_length);
    const std::size_t colon = info.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view password = info.substr(colon + 1);
    for (std::size_t i = 0; i + 4 <= password.size(); ++i) {
      const std::string_view run4 = password.substr(i, 4);
      if (got.text.find(run4) != std::string::npos &&
          without.text.find(run4) == std::string::npos) {
        std::abort();
      }
    }
  }
  return 0;
}
