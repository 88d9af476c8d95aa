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
      {"upper case", "cp.example.com:443", {{"HTTPS_PROXY", kProxy}}, "proxy.example:3128",
       "cp.example.com:443"},
      {"lower case", "cp.example.com:443", {{"https_proxy", kProxy}}, "proxy.example:3128",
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
      {"bare host:port", "cp.example.com:443", {{"HTTPS_PROXY", "proxy.example:3128"}},
       "proxy.example:3128", "cp.example.com:443"},
      {"no port: 1080", "cp.example.com:443", {{"HTTPS_PROXY", "proxy.example"}},
       "proxy.example:1080", "cp.example.com:443"},
      {"scheme in capitals, a slash", "cp.example.com:443",
       {{"HTTPS_PROXY", "HTTP://10.9.9.9:8080/"}}, "10.9.9.9:8080", "cp.example.com:443"},
      {"IPv6 proxy", "cp.example.com:443", {{"HTTPS_PROXY", "http://[2001:db8::9]:3128"}},
       "[2001:db8::9]:3128", "cp.example.com:443"},
      {"http_proxy, HTTP_PROXY, grpc_proxy and all_proxy are not for this",
       "cp.example.com:443",
       {{"http_proxy", kProxy}, {"HTTP_PROXY", kProxy}, {"grpc_proxy", kProxy},
        {"all_proxy", kProxy}, {"ALL_PROXY", kProxy}},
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
      {"a number that is no loopback", "0x0a010203:443", {{"HTTPS_PROXY", kProxy}},
       "proxy.example:3128", "0x0a010203:443"},
      {"a hexadecimal-looking name", "cafe.example:443", {{"HTTPS_PROXY", kProxy}},
       "proxy.example:3128", "cafe.example:443"},
      {"a name that merely starts with localhost", "localhost.example.com:443",
       {{"HTTPS_PROXY", kProxy}}, "proxy.example:3128", "localhost.example.com:443"},
      {"no_proxy *", "cp.example.com:443", {{"HTTPS_PROXY", kProxy}, {"no_proxy", "*"}}, "", ""},
      {"no_proxy domain covers a subdomain", "cp.example.com:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "other.org, example.com"}}, "", ""},
      {"no_proxy domain covers itself", "example.com:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "example.com"}}, "", ""},
      {"no_proxy leading dot, case", "example.com:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", ".EXAMPLE.com"}}, "", ""},
      {"no_proxy is no mere suffix", "badexample.com:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "example.com"}}, "proxy.example:3128",
       "badexample.com:443"},
      {"no_proxy with the port", "cp.example.com:8443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "cp.example.com:8443"}}, "", ""},
      {"no_proxy with another port", "cp.example.com:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "cp.example.com:8443"}}, "proxy.example:3128",
       "cp.example.com:443"},
      {"no_proxy IP", "10.1.2.3:443", {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10.1.2.3"}}, "",
       ""},
      {"no_proxy IP with port", "10.1.2.3:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10.1.2.3:443"}}, "", ""},
      {"no_proxy other IP", "10.1.2.3:443", {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10.1.2.30"}},
       "proxy.example:3128", "10.1.2.3:443"},
      {"no_proxy network", "10.1.2.3:443", {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10.0.0.0/8"}},
       "", ""},
      {"no_proxy IPv6", "[2001:db8::1]:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "[2001:DB8:0::1]"}}, "", ""},
      {"no_proxy IPv6 network", "[2001:db8::1]:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "2001:db8::/32"}}, "", ""},
      {"no_proxy network and an address with a zone", "[fe80::1%eth0]:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "fe80::/10"}}, "", ""},
      {"no_proxy network, a short IPv4 form", "10.1:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10.0.0.0/8"}}, "", ""},
      {"a name entry does not cover an address", "10.1.2.3:443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "example.com"}}, "proxy.example:3128",
       "10.1.2.3:443"},
      {"lower-case no_proxy first", "cp.example.com:443",
       {{"HTTPS_PROXY", kProxy}, {"no_proxy", "other.org"}, {"NO_PROXY", "example.com"}},
       "proxy.example:3128", "cp.example.com:443"},
      {"no_grpc_proxy is not ours", "cp.example.com:443",
       {{"HTTPS_PROXY", kProxy}, {"no_grpc_proxy", "*"}}, "proxy.example:3128",
       "cp.example.com:443"},
      {"dns scheme", "dns:///cp.example.com:8443", {{"HTTPS_PROXY", kProxy}},
       "proxy.example:3128", "cp.example.com:8443"},
      {"dns scheme, no port", "dns:cp.example.com", {{"HTTPS_PROXY", kProxy}},
       "proxy.example:3128", "cp.example.com:443"},
      {"dns scheme with a resolver", "dns://8.8.8.8/cp.example.com:1", {{"HTTPS_PROXY", kProxy}},
       "proxy.example:3128", "cp.example.com:1"},
      {"dns scheme and no_proxy", "dns:///cp.example.com:8443",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "example.com"}}, "", ""},
      {"ipv4 scheme", "ipv4:10.1.2.3:5", {{"HTTPS_PROXY", kProxy}}, "proxy.example:3128",
       "10.1.2.3:5"},
      {"ipv6 scheme", "ipv6:[2001:db8::1]:5", {{"HTTPS_PROXY", kProxy}}, "proxy.example:3128",
       "[2001:db8::1]:5"},
      {"a list of addresses goes direct", "ipv4:10.1.2.3:5,10.1.2.4:5",
       {{"HTTPS_PROXY", kProxy}}, "", ""},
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
      // The user information ends at the last "@", wherever a "/" stands.
      {"http://alice:s3cr3t/x@127.0.0.1:9", "127.0.0.1:9", "alice", "s3cr3t/x",
       "Basic YWxpY2U6czNjcjN0L3g="},
      {"http://alice:8443/rest@proxy.corp:3128", "proxy.corp:3128", "alice", "8443/rest",
       "Basic YWxpY2U6ODQ0My9yZXN0"},
      {"alice:pw://x@proxy.corp", "proxy.corp:1080", "alice", "pw://x",
       "Basic YWxpY2U6cHc6Ly94"},
      {"http://bob@proxy.corp:3128/", "proxy.corp:3128", "bob", "", "Basic Ym9iOg=="},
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
      {"socks5://secret@proxy.example:1080",
       "proxy setting HTTPS_PROXY: unsupported proxy scheme \"socks5\""},
      {"https://proxy.example:3128",
       "proxy setting HTTPS_PROXY: unsupported proxy scheme \"https\""},
      {"http://:3128", "proxy setting HTTPS_PROXY: no proxy host"},
      {"http://proxy.example:99999", "proxy setting HTTPS_PROXY: invalid proxy port"},
      {"proxy.example:port", "proxy setting HTTPS_PROXY: invalid proxy port"},
      {"http://alice:secret", "proxy setting HTTPS_PROXY: invalid proxy port"},
      {"http://alice:se:cret", "proxy setting HTTPS_PROXY: invalid proxy host"},
      {"http://pa ss@proxy.example x:1", "proxy setting HTTPS_PROXY: invalid proxy host"},
      {"http://[secret", "proxy setting HTTPS_PROXY: invalid proxy host"},
      {"http://[::1]secret", "proxy setting HTTPS_PROXY: invalid proxy host"},
      {"http://proxy\r\nX-Injected: yes", "proxy setting HTTPS_PROXY: invalid proxy host"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.value);
    const auto got = route(c.value);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace agent::proxy
