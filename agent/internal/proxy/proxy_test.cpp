// The proxy decision as a table.
#include "agent/internal/proxy/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace agent::proxy {
namespace {

using Env = std::map<std::string, std::string>;

TEST(ProxyForTest, FollowsTheRulesOfCurlForHttps) {
  const std::string kProxy = "http://proxy.example:3128";
  const struct {
    const char* name;
    std::string target;
    Env env;
    std::string proxy;       // empty: direct
    std::string connect_to;  // when proxied
  } kCases[] = {
      {"no settings", "cp.example.com:443", {}, "", ""},
      {"upper case",
       "cp.example.com:443",
       {{"HTTPS_PROXY", kProxy}},
       "proxy.example:3128",
       "cp.example.com:443"},
      {"lower case",
       "cp.example.com:443",
       {{"https_proxy", kProxy}},
       "proxy.example:3128",
       "cp.example.com:443"},
      {"lower case first",
       "cp.example.com:443",
       {{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:2"}},
       "lower:1",
       "cp.example.com:443"},
      {"an empty lower-case value means none",
       "cp.example.com:443",
       {{"https_proxy", ""}, {"HTTPS_PROXY", kProxy}},
       "",
       ""},
      {"bare host:port",
       "cp.example.com:443",
       {{"HTTPS_PROXY", "proxy.example:3128"}},
       "proxy.example:3128",
       "cp.example.com:443"},
      {"no port: 1080",
       "cp.example.com:443",
       {{"HTTPS_PROXY", "proxy.example"}},
       "proxy.example:1080",
       "cp.example.com:443"},
      {"scheme in capitals, a slash",
       "cp.example.com:443",
       {{"HTTPS_PROXY", "HTTP://10.9.9.9:8080/"}},
       "10.9.9.9:8080",
       "cp.example.com:443"},
      {"IPv6 proxy",
       "cp.example.com:443",
       {{"HTTPS_PROXY", "http://[2001:db8::9]:3128"}},
       "[2001:db8::9]:3128",
       "cp.example.com:443"},
      {"http_proxy, HTTP_PROXY and grpc_proxy are not for this",
       "cp.example.com:443",
       {{"http_proxy", kProxy}, {"HTTP_PROXY", kProxy}, {"grpc_proxy", kProxy}},
       "",
       ""},
      {"loopback IPv4", "127.0.0.1:8443", {{"HTTPS_PROXY", kProxy}}, "", ""},
      {"loopback IPv4, not 127.0.0.1", "127.20.30.40:8443", {{"HTTPS_PROXY", kProxy}}, "", ""},
      {"loopback IPv6", "[::1]:8443", {{"HTTPS_PROXY", kProxy}}, "", ""},
      {"loopback mapped", "[::ffff:127.0.0.1]:8443", {{"HTTPS_PROXY", kProxy}}, "", ""},
      {"localhost", "LocalHost.:8443", {{"HTTPS_PROXY", kProxy}}, "", ""},
      {"localhost by scheme", "dns:///localhost:8443", {{"HTTPS_PROXY", kProxy}}, "", ""},
      {"loopback, short form", "127.1:443", {{"HTTPS_PROXY", kProxy}}, "", ""},
      {"loopback, one hexadecimal number", "0x7f000001:443", {{"HTTPS_PROXY", kProxy}}, "", ""},
      {"loopback, one decimal number", "2130706433:443", {{"HTTPS_PROXY", kProxy}}, "", ""},
      {"loopback, octal parts", "0177.0.0.01:443", {{"HTTPS_PROXY", kProxy}}, "", ""},
      {"loopback, IPv6 in full", "[0:0:0:0:0:0:0:1]:443", {{"HTTPS_PROXY", kProxy}}, "", ""},
      {"loopback with a zone", "[::1%lo]:443", {{"HTTPS_PROXY", kProxy}}, "", ""},
      {"this host, 0.0.0.0", "0.0.0.0:443", {{"HTTPS_PROXY", kProxy}}, "", ""},
      {"localhost.localdomain", "localhost.localdomain:443", {{"HTTPS_PROXY", kProxy}}, "", ""},
      {"a subdomain of localhost", "cp.localhost:443", {{"HTTPS_PROXY", kProxy}}, "", ""},
      {"ip6-localhost", "ip6-localhost:443", {{"HTTPS_PROXY", kProxy}}, "", ""},
      {"a number that is no loopback",
       "0x0a010203:443",
       {{"HTTPS_PROXY", kProxy}},
       "proxy.example:3128",
       "0x0a010203:443"},
      {"a hexadecimal-looking name",
       "cafe.example:443",
       {{"HTTPS_PROXY", kProxy}},
       "proxy.example:3128",
       "cafe.example:443"},
      {"a name that merely starts with localhost",
       "localhost.example.com:443",
       {{"HTTPS_PROXY", kProxy}},
       "proxy.example:3128",
       "localhost.example.com:443"},
      {"no_proxy *", "cp.example.com:443", {{"HTTPS_PROXY", kProxy}, {"no_proxy", "*"}}, "", ""},
      {"no_proxy domain covers a subdomain",
       "cp.example.com:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "other.org, example.com"}},
       "",
       ""},
      {"no_proxy domain covers itself",
       "example.com:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "example.com"}},
       "",
       ""},
      {"no_proxy leading dot, case",
       "example.com:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", ".EXAMPLE.com"}},
       "",
       ""},
      {"no_proxy is no mere suffix",
       "badexample.com:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "example.com"}},
       "proxy.example:3128",
       "badexample.com:443"},
      {"no_proxy with the port",
       "cp.example.com:8443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "cp.example.com:8443"}},
       "",
       ""},
      {"no_proxy with another port",
       "cp.example.com:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "cp.example.com:8443"}},
       "proxy.example:3128",
       "cp.example.com:443"},
      {"no_proxy IP", "10.1.2.3:443", {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10.1.2.3"}}, "", ""},
      {"no_proxy IP with port",
       "10.1.2.3:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10.1.2.3:443"}},
       "",
       ""},
      {"no_proxy other IP",
       "10.1.2.3:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10.1.2.30"}},
       "proxy.example:3128",
       "10.1.2.3:443"},
      {"no_proxy network",
       "10.1.2.3:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10.0.0.0/8"}},
       "",
       ""},
      {"no_proxy IPv6",
       "[2001:db8::1]:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "[2001:DB8:0::1]"}},
       "",
       ""},
      {"no_proxy IPv6 network",
       "[2001:db8::1]:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "2001:db8::/32"}},
       "",
       ""},
      {"no_proxy network and an address with a zone",
       "[fe80::1%eth0]:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "fe80::/10"}},
       "",
       ""},
      {"no_proxy network, a short IPv4 form",
       "10.1:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10.0.0.0/8"}},
       "",
       ""},
      // Entries are taken as written: only the target is read in the
      // resolver's shorter forms.
      {"a short form in no_proxy is a name, not an address",
       "10.0.0.1:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10.1"}},
       "proxy.example:3128",
       "10.0.0.1:443"},
      {"a short form in no_proxy covers that target as written",
       "10.1:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10.1"}},
       "",
       ""},
      {"a hexadecimal number in no_proxy is no address",
       "10.0.0.1:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "0x0a000001"}},
       "proxy.example:3128",
       "10.0.0.1:443"},
      {"a short form in a no_proxy network is no network",
       "10.0.0.1:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10/8"}},
       "proxy.example:3128",
       "10.0.0.1:443"},
      {"a name in no_proxy covers no subdomain of an address",
       "10.0.0.1:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "0.1"}},
       "proxy.example:3128",
       "10.0.0.1:443"},
      {"a name entry does not cover an address",
       "10.1.2.3:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "example.com"}},
       "proxy.example:3128",
       "10.1.2.3:443"},
      {"lower-case no_proxy first",
       "cp.example.com:443",
       {{"HTTPS_PROXY", kProxy}, {"no_proxy", "other.org"}, {"NO_PROXY", "example.com"}},
       "proxy.example:3128",
       "cp.example.com:443"},
      {"no_grpc_proxy is not ours",
       "cp.example.com:443",
       {{"HTTPS_PROXY", kProxy}, {"no_grpc_proxy", "*"}},
       "proxy.example:3128",
       "cp.example.com:443"},
      {"dns scheme",
       "dns:///cp.example.com:8443",
       {{"HTTPS_PROXY", kProxy}},
       "proxy.example:3128",
       "cp.example.com:8443"},
      {"dns scheme, no port",
       "dns:cp.example.com",
       {{"HTTPS_PROXY", kProxy}},
       "proxy.example:3128",
       "cp.example.com:443"},
      {"dns scheme with a resolver",
       "dns://8.8.8.8/cp.example.com:1",
       {{"HTTPS_PROXY", kProxy}},
       "proxy.example:3128",
       "cp.example.com:1"},
      {"dns scheme and no_proxy",
       "dns:///cp.example.com:8443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "example.com"}},
       "",
       ""},
      {"ipv4 scheme",
       "ipv4:10.1.2.3:5",
       {{"HTTPS_PROXY", kProxy}},
       "proxy.example:3128",
       "10.1.2.3:5"},
      {"ipv6 scheme",
       "ipv6:[2001:db8::1]:5",
       {{"HTTPS_PROXY", kProxy}},
       "proxy.example:3128",
       "[2001:db8::1]:5"},
      {"a list of addresses goes direct",
       "ipv4:10.1.2.3:5,10.1.2.4:5",
       {{"HTTPS_PROXY", kProxy}},
       "",
       ""},
      {"unix socket", "unix:/run/cp.sock", {{"HTTPS_PROXY", kProxy}}, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = ProxyFor(c.target, [&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->proxy, c.proxy);
    EXPECT_EQ(got->connect_to, c.connect_to);
    EXPECT_FALSE(got->has_user);
  }
}

// The control-plane link goes through a proxy only when an HTTPS proxy is
// set; the alert sender, an ordinary HTTP client, also takes all_proxy.
TEST(ProxyForTest, EachConnectionReadsItsOwnVariables) {
  const struct {
    const char* name;
    Env env;
    const char* control_plane;  // the proxy, empty: direct
    const char* alerts;
  } kCases[] = {
      {"all_proxy alone",
       {{"all_proxy", "http://all:1"}, {"ALL_PROXY", "http://ALL:2"}},
       "",
       "all:1"},
      {"ALL_PROXY alone", {{"ALL_PROXY", "http://ALL:2"}}, "", "ALL:2"},
      {"a SOCKS all_proxy stops no dial",
       {{"ALL_PROXY", "socks5h://127.0.0.1:1080"}},
       "",
       "127.0.0.1:1080"},
      {"HTTPS_PROXY before all_proxy",
       {{"HTTPS_PROXY", "http://upper:2"}, {"all_proxy", "http://all:1"}},
       "upper:2",
       "upper:2"},
      {"an empty HTTPS_PROXY means none, all_proxy too",
       {{"HTTPS_PROXY", ""}, {"all_proxy", "http://all:1"}},
       "",
       ""},
      {"an empty all_proxy means none", {{"all_proxy", ""}, {"ALL_PROXY", "http://ALL:2"}}, "", ""},
      {"no_proxy for both",
       {{"all_proxy", "http://all:1"}, {"no_proxy", "example.com,telegram.org"}},
       "",
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Getenv env = [&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    const auto control_plane = ProxyFor("cp.example.com:443", env, Connection::kControlPlane);
    ASSERT_TRUE(control_plane.has_value()) << control_plane.error().Message();
    EXPECT_EQ(control_plane->proxy, c.control_plane);
    const auto alerts = ProxyFor("api.telegram.org:443", env, Connection::kAlerts);
    ASSERT_TRUE(alerts.has_value()) << alerts.error().Message();
    EXPECT_EQ(alerts->proxy, c.alerts);
  }
}

TEST(ProxyForTest, CredentialsAndUnusableSettings) {
  const auto route = [](const char* value) {
    return ProxyFor("cp.example.com:443", [value](const char* name) -> const char* {
      return std::string(name) == "HTTPS_PROXY" ? value : nullptr;
    });
  };
  const struct {
    const char* value;
    const char* proxy;
    const char* username;
    const char* password;
    const char* authorization;
  } kGood[] = {
      {"http://us%65r:p%40ss:w@proxy.example:3128", "proxy.example:3128", "user", "p@ss:w",
       "Basic dXNlcjpwQHNzOnc="},
      // A "/" in a password, percent-encoded.
      {"http://alice:s3cr3t%2Fx@127.0.0.1:9", "127.0.0.1:9", "alice", "s3cr3t/x",
       "Basic YWxpY2U6czNjcjN0L3g="},
      {"http://bob@proxy.corp:3128/", "proxy.corp:3128", "bob", "", "Basic Ym9iOg=="},
      {"http://bob:p:w@proxy.corp:3128/a?b#c", "proxy.corp:3128", "bob", "p:w",
       "Basic Ym9iOnA6dw=="},
      {"http://a:b@c@[2001:db8::9]:3128?x", "[2001:db8::9]:3128", "a", "b@c", "Basic YTpiQGM="},
  };
  for (const auto& c : kGood) {
    SCOPED_TRACE(c.value);
    const auto got = route(c.value);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->proxy, c.proxy);
    EXPECT_TRUE(got->has_user);
    EXPECT_EQ(got->username, c.username);
    EXPECT_EQ(got->password.view(), c.password);
    EXPECT_EQ(got->Authorization().view(), c.authorization);
  }

  // The errors name the fault, never a piece of the value but a scheme word.
  const struct {
    const char* value;
    const char* error;
  } kBad[] = {
      // The authority ends at the first "/", "?" or "#": an "@" after it is
      // that of a password with one of them unencoded.
      {"http://alice:s3cr3t/x@127.0.0.1:9",
       "proxy setting HTTPS_PROXY: unencoded \"/\", \"?\" or \"#\" in the user information "
       "(percent-encode it)"},
      {"http://alice:8443/rest@proxy.corp:3128",
       "proxy setting HTTPS_PROXY: unencoded \"/\", \"?\" or \"#\" in the user information "
       "(percent-encode it)"},
      {"http://proxy.corp:3128/path?a=b@evil.example",
       "proxy setting HTTPS_PROXY: unencoded \"/\", \"?\" or \"#\" in the user information "
       "(percent-encode it)"},
      {"alice:pw://x@proxy.corp",
       "proxy setting HTTPS_PROXY: unencoded \"/\", \"?\" or \"#\" in the user information "
       "(percent-encode it)"},
      {"http://alice:pa?ss@proxy.corp",
       "proxy setting HTTPS_PROXY: unencoded \"/\", \"?\" or \"#\" in the user information "
       "(percent-encode it)"},
      {"http://alice:pa#ss@proxy.corp",
       "proxy setting HTTPS_PROXY: unencoded \"/\", \"?\" or \"#\" in the user information "
       "(percent-encode it)"},
      {"socks5://secret@proxy.example:1080",
       "proxy setting HTTPS_PROXY: unsupported proxy scheme \"socks5\""},
      {"https://proxy.example:3128",
       "proxy setting HTTPS_PROXY: unsupported proxy scheme \"https\""},
      {"ftp://proxy.example:3128", "proxy setting HTTPS_PROXY: unsupported proxy scheme \"ftp\""},
      {"http://:3128", "proxy setting HTTPS_PROXY: no proxy host"},
      {"http://proxy.example:99999", "proxy setting HTTPS_PROXY: invalid proxy port"},
      {"proxy.example:port", "proxy setting HTTPS_PROXY: invalid proxy port"},
      {"http://alice:secret", "proxy setting HTTPS_PROXY: invalid proxy port"},
      {"http://alice:se:cret", "proxy setting HTTPS_PROXY: invalid proxy host"},
      {"http://pa ss@proxy.example x:1", "proxy setting HTTPS_PROXY: invalid proxy host"},
      {"http://[secret", "proxy setting HTTPS_PROXY: invalid proxy host"},
      {"http://[::1]secret", "proxy setting HTTPS_PROXY: invalid proxy host"},
      {"http://proxy\r\nX-Injected: yes", "proxy setting HTTPS_PROXY: invalid proxy host"},
      {"http://pro\txy:1", "proxy setting HTTPS_PROXY: invalid proxy host"},
      {"http://pro]xy:1", "proxy setting HTTPS_PROXY: invalid proxy host"},
      {"http://[fe80::1%]:1", "proxy setting HTTPS_PROXY: invalid proxy host"},
      {"http://[fe80::1%%25eth0]:1", "proxy setting HTTPS_PROXY: invalid proxy host"},
      {"http://[proxy.corp]:1", "proxy setting HTTPS_PROXY: invalid proxy host"},
      // A "%" outside an IPv6 zone: a URI parser would read 127.0.0.1 where
      // the resolver reads the name as written.
      {"http://%31%32%37.0.0.1:18099", "proxy setting HTTPS_PROXY: invalid proxy host"},
      {"http://u:p@proxy%2Ecorp:3128", "proxy setting HTTPS_PROXY: invalid proxy host"},
      {"proxy.corp%eth0:3128", "proxy setting HTTPS_PROXY: invalid proxy host"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.value);
    const auto got = route(c.value);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// Names are the resolver's to judge: any but one with a blank, a control
// byte or a bracket is taken, and so is an IPv6 address with a zone, in the
// URI's form or bare.
TEST(ProxyForTest, AnyNameTheResolverMayKnowAndAZonedIPv6Proxy) {
  const struct {
    const char* value;
    const char* proxy;
    const char* uri;  // for a URI parser, with the scheme
  } kCases[] = {
      {"http://proxy_a.corp:3128", "proxy_a.corp:3128", "http://proxy_a.corp:3128"},
      {"http://xn--prxy-hoa.example:8080", "xn--prxy-hoa.example:8080",
       "http://xn--prxy-hoa.example:8080"},
      {"pr\xc3\xb6xy.example", "pr\xc3\xb6xy.example:1080", "http://pr\xc3\xb6xy.example:1080"},
      {"http://proxy~1+b.corp", "proxy~1+b.corp:1080", "http://proxy~1+b.corp:1080"},
      {"http://[fe80::1%25eth0]:3128", "[fe80::1%eth0]:3128", "http://[fe80::1%25eth0]:3128"},
      {"http://[fe80::1%eth0]:3128", "[fe80::1%eth0]:3128", "http://[fe80::1%25eth0]:3128"},
      {"http://u:p@[fe80::1%25eth0]", "[fe80::1%eth0]:1080", "http://[fe80::1%25eth0]:1080"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    const auto got = ProxyFor("cp.example.com:443", [&](const char* name) -> const char* {
      return std::string(name) == "https_proxy" ? c.value : nullptr;
    });
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->proxy, c.proxy);
    EXPECT_EQ(got->ProxyURI(true), c.uri);
  }
}

// The control-plane link tunnels through an HTTP proxy only; the alert
// sender takes every scheme libcurl speaks, and each setting gives its
// scheme to the route. A "%" in a name is refused for both alike.
TEST(ProxyForTest, WhichSchemesEachConnectionTakes) {
  const struct {
    const char* value;
    ProxyScheme scheme;
    const char* uri;
  } kCases[] = {
      {"proxy.corp:3128", ProxyScheme::kHttp, "http://proxy.corp:3128"},
      {"HTTP://proxy.corp:3128", ProxyScheme::kHttp, "http://proxy.corp:3128"},
      {"https://proxy.corp:3129", ProxyScheme::kHttps, "https://proxy.corp:3129"},
      {"socks4://proxy.corp", ProxyScheme::kSocks4, "socks4://proxy.corp:1080"},
      {"socks4a://proxy.corp:1", ProxyScheme::kSocks4a, "socks4a://proxy.corp:1"},
      {"Socks5://u:p%2F@proxy.corp:2", ProxyScheme::kSocks5, "socks5://proxy.corp:2"},
      {"socks5h://proxy.corp:3", ProxyScheme::kSocks5h, "socks5h://proxy.corp:3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    const Getenv env = [&](const char* name) -> const char* {
      return std::string(name) == "https_proxy" ? c.value : nullptr;
    };
    const auto alerts = ProxyFor("api.telegram.org:443", env, Connection::kAlerts);
    ASSERT_TRUE(alerts.has_value()) << alerts.error().Message();
    EXPECT_EQ(alerts->scheme, c.scheme);
    EXPECT_EQ(alerts->ProxyURI(true), c.uri);
    const auto control_plane = ProxyFor("cp.example.com:443", env);
    if (c.scheme == ProxyScheme::kHttp) {
      EXPECT_TRUE(control_plane.has_value());
    } else {
      ASSERT_FALSE(control_plane.has_value());
      EXPECT_EQ(control_plane.error().Message(),
                std::string("proxy setting https_proxy: unsupported proxy scheme \"") +
                    SchemeName(c.scheme) + "\"");
    }
  }
  const auto unknown = ProxyFor(
      "api.telegram.org:443",
      [](const char* name) -> const char* {
        return std::string(name) == "ALL_PROXY" ? "socks9://u:secret@proxy.corp" : nullptr;
      },
      Connection::kAlerts);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(),
            "proxy setting ALL_PROXY: unsupported proxy scheme \"socks9\"");
  const auto encoded = ProxyFor(
      "api.telegram.org:443",
      [](const char* name) -> const char* {
        return std::string(name) == "all_proxy" ? "socks5h://%31%32%37.0.0.1:1080" : nullptr;
      },
      Connection::kAlerts);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().Message(), "proxy setting all_proxy: invalid proxy host");
}

}  // namespace
}  // namespace agent::proxy
