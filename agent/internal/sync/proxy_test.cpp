// The proxy decision as a table, and the connection through Debian's
// tinyproxy to a control plane in a namespace that only the proxy reaches.
#include "agent/internal/sync/proxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/sync/client.h"
#include "agent/internal/sync/test_env.h"
#include "agent/internal/testutil/netns.h"
#include "agent/internal/testutil/tinyproxy.h"

namespace agent::sync {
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
    EXPECT_EQ(got->authorization, "");
  }
}

TEST(ProxyForTest, CredentialsAndUnusableSettings) {
  const auto route = [](const char* value) {
    return ProxyFor("cp.example.com:443", [value](const char* name) -> const char* {
      return std::string(name) == "HTTPS_PROXY" ? value : nullptr;
    });
  };
  const auto with_user = route("http://us%65r:p%40ss:w@proxy.example:3128");
  ASSERT_TRUE(with_user.has_value()) << with_user.error().Message();
  EXPECT_EQ(with_user->proxy, "proxy.example:3128");
  EXPECT_EQ(with_user->authorization, "Basic dXNlcjpwQHNzOnc=");  // user:p@ss:w

  const struct {
    const char* value;
    const char* error;
  } kBad[] = {
      {"socks5://secret@proxy.example:1080",
       "proxy setting HTTPS_PROXY: unsupported proxy scheme \"socks5\""},
      {"https://proxy.example:3128",
       "proxy setting HTTPS_PROXY: unsupported proxy scheme \"https\""},
      {"http://:3128", "proxy setting HTTPS_PROXY: no proxy host"},
      {"http://proxy.example:99999", "proxy setting HTTPS_PROXY: invalid proxy port \"99999\""},
      {"proxy.example:port", "proxy setting HTTPS_PROXY: invalid proxy port \"port\""},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.value);
    const auto got = route(c.value);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// ---- through tinyproxy ----

constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                           "HTTP_PROXY",  "grpc_proxy",  "no_proxy",
                                           "NO_PROXY",    "no_grpc_proxy"};

// The control plane listens inside the destination namespace of a
// ProxiedNetwork, on its address and port 443, with a certificate for that address and
// for the name cp.test (which only the proxy's namespace resolves). Our
// namespace has no route there unless a test asks for one.
class ThroughProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testutil::NetnsAvailable(&why)) GTEST_SKIP() << why;
    if (::access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
    clearProxyVariables();
    net_ = std::make_unique<testutil::ProxiedNetwork>(
        testutil::ProxiedNetwork::Options{.client = nullptr, .destination_names = {"cp.test"}});
    ASSERT_TRUE(net_->ok()) << net_->error();
    const testutil::CertPair cert =
        env_.ca().Issue("control plane", {"cp.test"}, {net_->destination_address()});
    controlplane::Options options = env_.ServerOptions();
    // 443: the one port the proxy lets a tunnel reach.
    options.listen = net_->destination_address() + ":443";
    options.cert_pem = cert.cert_pem;
    options.key_pem = cert.key_pem;
    testutil::InNetns(net_->destination(),
                      [&] { server_ = env_.StartServer(std::move(options)); });
    ASSERT_TRUE(server_);
    proxy_ = net_->StartProxy();
    ASSERT_TRUE(proxy_->ok()) << proxy_->log();
    refusing_ = net_->StartProxy({});
    ASSERT_TRUE(refusing_->ok()) << refusing_->log();
  }

  void TearDown() override { clearProxyVariables(); }

  static void clearProxyVariables() {
    for (const char* name : kProxyVariables) ::unsetenv(name);
  }

  std::string address() const {
    return net_->destination_address() + ":" + std::to_string(server_->port());
  }

  // Dials `address` with `env` set and registers, with 10 s to spare.
  base::Error dialAndRegister(const std::string& target, const Env& env) {
    clearProxyVariables();
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    auto client = Client::Dial(env_.Config(target));
    if (!client) return client.error();
    base::Error err;
    {
      const base::ScopedContext ctx(base::Context::Background(), std::chrono::seconds(10));
      err = (*client)->Register(ctx);
    }
    (void)(*client)->Close();
    return err;
  }

  TestEnv env_;
  std::unique_ptr<testutil::ProxiedNetwork> net_;
  std::unique_ptr<controlplane::Server> server_;
  std::unique_ptr<testutil::TinyProxy> proxy_;
  std::unique_ptr<testutil::TinyProxy> refusing_;
};

TEST_F(ThroughProxyTest, EitherCaseOfTheVariableReachesTheControlPlaneThroughTheProxy) {
  const struct {
    const char* name;
    std::string target;
    Env env;
  } kCases[] = {
      {"HTTPS_PROXY, a URL", address(), {{"HTTPS_PROXY", proxy_->url()}}},
      {"https_proxy, host:port", address(), {{"https_proxy", proxy_->address()}}},
      {"a name only the proxy resolves",
       "dns:///cp.test:" + std::to_string(server_->port()),
       {{"HTTPS_PROXY", proxy_->url()}}},
      {"gRPC's own variables change nothing",
       address(),
       {{"HTTPS_PROXY", proxy_->url()},
        {"no_grpc_proxy", net_->destination_address()},
        {"grpc_proxy", refusing_->url()}}},
  };
  int tunnels = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Error err = dialAndRegister(c.target, c.env);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(proxy_->ConnectRequests(), ++tunnels);
  }
  EXPECT_EQ(refusing_->ConnectRequests(), 0);

  // A proxy that wants a user: the credentials of the URL, percent-decoded.
  testutil::TinyProxyOptions options;
  options.basic_auth = "agent s3cr.t";
  const auto guarded = net_->StartProxyWith(options);
  ASSERT_TRUE(guarded->ok()) << guarded->log();
  EXPECT_FALSE(
      dialAndRegister(address(), {{"HTTPS_PROXY", "http://agent:s3cr%2Et@" + guarded->address()}}));
  const base::Error err = dialAndRegister(address(), {{"HTTPS_PROXY", guarded->url()}});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("HTTP proxy returned response code 407"), std::string::npos)
      << err.Message();
}

TEST_F(ThroughProxyTest, NoProxyAndHttpProxyAndLoopbackGoDirect) {
  ASSERT_TRUE(net_->SetDirectRoute(true));
  const auto loopback = env_.StartServer(env_.ServerOptions());
  ASSERT_TRUE(loopback);
  const struct {
    const char* name;
    std::string target;
    Env env;
  } kCases[] = {
      {"NO_PROXY names the address", address(),
       {{"https_proxy", refusing_->url()}, {"NO_PROXY", net_->destination_address()}}},
      {"no_proxy names the network", address(),
       {{"HTTPS_PROXY", refusing_->url()}, {"no_proxy", "10.0.0.0/8"}}},
      {"only http_proxy, HTTP_PROXY and grpc_proxy",
       address(),
       {{"http_proxy", refusing_->url()},
        {"HTTP_PROXY", refusing_->url()},
        {"grpc_proxy", refusing_->url()}}},
      {"loopback", "127.0.0.1:" + std::to_string(loopback->port()),
       {{"https_proxy", refusing_->url()}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Error err = dialAndRegister(c.target, c.env);
    EXPECT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(refusing_->ConnectRequests(), 0) << refusing_->log();
  EXPECT_EQ(proxy_->ConnectRequests(), 0);
}

TEST_F(ThroughProxyTest, RefusedTunnelFailsTheRegistrationAsUnavailable) {
  const base::Error err = dialAndRegister(address(), {{"HTTPS_PROXY", refusing_->url()}});
  ASSERT_TRUE(err);
  EXPECT_EQ(refusing_->ConnectRequests(), 1) << refusing_->log();
  EXPECT_EQ(err.Message().rfind("registering agent: rpc error: code = Unavailable desc = ", 0), 0u)
      << err.Message();
  EXPECT_NE(err.Message().find("HTTP proxy returned response code 403"), std::string::npos)
      << err.Message();
}

}  // namespace
}  // namespace agent::sync
