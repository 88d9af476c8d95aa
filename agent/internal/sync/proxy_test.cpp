// The connection through Debian's tinyproxy to a control plane in a
// namespace that only the proxy reaches.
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
#include "agent/internal/testutil/in_process_control_plane.h"
#include "agent/internal/testutil/netns.h"
#include "agent/internal/testutil/tinyproxy.h"

namespace agent::sync {
namespace {

using Env = std::map<std::string, std::string>;

// ---- through tinyproxy ----

constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY",  "all_proxy",  "ALL_PROXY",
                                           "http_proxy",  "HTTP_PROXY",   "grpc_proxy", "no_proxy",
                                           "NO_PROXY",    "no_grpc_proxy"};

// The control plane listens inside the destination namespace of a
// ProxiedNetwork, on its address and port 443, with a certificate for that address and
// for the name cp.test (which only the proxy's namespace resolves). Our
// namespace has no route there unless a test asks for one.
class ThroughProxyTest : public ::testing::Test {
 protected:
  // A machine without network namespaces or tinyproxy skips these tests instead of failing them.
  // The order matters: the network gives the address that the certificate and the listener need,
  // and the proxies are started in it last.
  void SetUp() override {
    std::string why;
    if (!testutil::NetnsAvailable(&why)) GTEST_SKIP() << why;
    if (::access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
    // Proxy settings inherited from the shell that runs the tests would otherwise change the
    // routes.
    clearProxyVariables();
    net_ = std::make_unique<testutil::ProxiedNetwork>(
        testutil::ProxiedNetwork::Options{.client = nullptr, .destination_names = {"cp.test"}});
    ASSERT_TRUE(net_->ok()) << net_->error();
    // Covers both the address and the name, since the cases dial the control plane by either one.
    const testutil::CertPair cert =
        env_.ca().Issue("control plane", {"cp.test"}, {net_->destination_address()});
    controlplane::Options options = env_.ServerOptions();
    // 443: the one port the proxy lets a tunnel reach.
    options.listen = net_->destination_address() + ":443";
    options.cert_pem = cert.cert_pem;
    options.key_pem = cert.key_pem;
    // The server is started from within the destination namespace, so that its listening socket
    // belongs there and not to the test's own namespace.
    testutil::InNetns(net_->destination(), [&] { server_ = env_.StartServer(std::move(options)); });
    ASSERT_TRUE(server_);
    proxy_ = net_->StartProxy();
    ASSERT_TRUE(proxy_->ok()) << proxy_->log();
    // Started with an empty list, this proxy answers tunnel requests with 403. Its request counter
    // shows whether a connection wrongly went to it.
    refusing_ = net_->StartProxy({});
    ASSERT_TRUE(refusing_->ok()) << refusing_->log();
  }

  // Also runs after a skipped SetUp, when the network and proxies are still null, so it touches
  // nothing but the environment.
  void TearDown() override { clearProxyVariables(); }

  static void clearProxyVariables() {
    for (const char* name : kProxyVariables) ::unsetenv(name);
  }

  std::string address() const {
    return net_->destination_address() + ":" + std::to_string(server_->port());
  }

  // Dials `address` with `env` set and registers, with 10 s to spare.
  base::Error dialAndRegister(const std::string& target, const Env& env) {
    // Variables set for the previous case are still there, so they go first. The new ones must be
    // in place before Dial, which is when the proxy settings are read.
    clearProxyVariables();
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    auto client = Client::Dial(env_.Config(target));
    if (!client.ok()) return client.error();
    base::Error err;
    {
      // The inner block ends the context before the client is closed; the error is copied out to
      // outlive both.
      const base::ScopedContext ctx(base::Context::Background(), std::chrono::seconds(10));
      err = (*client)->Register(ctx);
    }
    (*client)->Close();
    return err;
  }

  // Destruction runs from the bottom up: the proxies and the server go before the network they run
  // in.
  testutil::InProcessControlPlane env_;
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
      {"ALL_PROXY after HTTPS_PROXY",
       address(),
       {{"HTTPS_PROXY", proxy_->url()}, {"ALL_PROXY", refusing_->url()}}},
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
    EXPECT_TRUE(err.ok()) << err.Message();
    // The counter runs on across the cases, so each one must add exactly one tunnel: the first
    // leaves it at 1, the fifth at 5.
    EXPECT_EQ(proxy_->ConnectRequests(), ++tunnels);
  }
  EXPECT_EQ(refusing_->ConnectRequests(), 0);

  // A proxy that wants a user: the credentials of the URL, percent-decoded.
  testutil::TinyProxyOptions options;
  // User and password, separated by a blank. The URL below writes the dot of the password as %2E,
  // so the login works only if the client decodes it.
  options.basic_auth = "agent s3cr.t";
  const auto guarded = net_->StartProxyWith(options);
  ASSERT_TRUE(guarded->ok()) << guarded->log();
  EXPECT_TRUE(
      dialAndRegister(address(), {{"HTTPS_PROXY", "http://agent:s3cr%2Et@" + guarded->address()}})
          .ok());
  // The same proxy without credentials in the URL: its 407 must reach the caller in the error
  // text.
  const base::Error err = dialAndRegister(address(), {{"HTTPS_PROXY", guarded->url()}});
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Message().find("HTTP proxy returned response code 407"), std::string::npos)
      << err.Message();
}

TEST_F(ThroughProxyTest, NoProxyAllProxyHttpProxyAndLoopbackGoDirect) {
  // Without this route a direct connection could not arrive, and a correct choice to bypass the
  // proxy would look like a failure.
  ASSERT_TRUE(net_->SetDirectRoute(true));
  // A second control plane in the test's own namespace, for the case that dials 127.0.0.1.
  const auto loopback = env_.StartServer(env_.ServerOptions());
  ASSERT_TRUE(loopback);
  const struct {
    const char* name;
    std::string target;
    Env env;
  } kCases[] = {
      {"NO_PROXY names the address",
       address(),
       {{"https_proxy", refusing_->url()}, {"NO_PROXY", net_->destination_address()}}},
      {"no_proxy names the network",
       address(),
       {{"HTTPS_PROXY", refusing_->url()}, {"no_proxy", "10.0.0.0/8"}}},
      {"only http_proxy, HTTP_PROXY and grpc_proxy",
       address(),
       {{"http_proxy", refusing_->url()},
        {"HTTP_PROXY", refusing_->url()},
        {"grpc_proxy", refusing_->url()}}},
      // A proxy for every protocol, the alert sender's only.
      {"all_proxy and ALL_PROXY",
       address(),
       {{"all_proxy", refusing_->url()}, {"ALL_PROXY", "socks5h://127.0.0.1:1080"}}},
      {"loopback",
       "127.0.0.1:" + std::to_string(loopback->port()),
       {{"https_proxy", refusing_->url()}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Error err = dialAndRegister(c.target, c.env);
    EXPECT_TRUE(err.ok()) << err.Message();
  }
  // The refusing proxy is the one named in the settings, so a count of 0 proves that it was not
  // even tried before the direct connection succeeded.
  EXPECT_EQ(refusing_->ConnectRequests(), 0) << refusing_->log();
  EXPECT_EQ(proxy_->ConnectRequests(), 0);
}

TEST_F(ThroughProxyTest, RefusedTunnelFailsTheRegistrationAsUnavailable) {
  const base::Error err = dialAndRegister(address(), {{"HTTPS_PROXY", refusing_->url()}});
  ASSERT_FALSE(err.ok());
  // One request proves that the proxy was asked, and that the client neither repeated the refused
  // tunnel nor hid the refusal behind a direct attempt.
  EXPECT_EQ(refusing_->ConnectRequests(), 1) << refusing_->log();
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the message begins with this text.
  EXPECT_EQ(err.Message().rfind("registering agent: rpc error: code = Unavailable desc = ", 0), 0u)
      << err.Message();
  EXPECT_NE(err.Message().find("HTTP proxy returned response code 403"), std::string::npos)
      << err.Message();
}

}  // namespace
}  // namespace agent::sync
