/*
 * Exercises Dial and Register against a control plane in the test process and checks what arrives
 * there, which error comes back and how addresses and proxies are treated. The usual path is a
 * fixture that supplies configuration, dial options and server options, a server started from it,
 * a client made by dial(), then Register under a context. Results are read from two sides: the
 * returned error and the registrations the server recorded. Anything Dial copies or reads, such as
 * the hostname, the certificates and the proxy setting, must be in place before the dial, while
 * the machine identity is read at each Register. The address tests that need no answer start no
 * server.
 */
#include "agent/internal/sync/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/testutil/in_process_control_plane.h"
#include "agent/internal/testutil/wait.h"
#include "agent/internal/version/version.h"

// c-ares 1.18, gRPC's resolver here, leaks its copy of the name on every
// lookup of "localhost" (10 bytes); not ours to fix.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so.2\n"; }

namespace agent::sync {
namespace {

using base::ErrorKind;
using namespace std::chrono_literals;

// The name the registration gives: that of the compiler's target, whatever
// machine the build ran on.
#if defined(__x86_64__)
constexpr const char* kTargetArch = "amd64";  // not "x86_64"
#elif defined(__aarch64__)
constexpr const char* kTargetArch = "arm64";
#elif defined(__i386__)
constexpr const char* kTargetArch = "386";
#else
// Has to agree with version::Arch on each target, since the registration test compares the two
// through the wire.
constexpr const char* kTargetArch = "unknown";
#endif

// gRPC status codes as plain integers, the form GrpcCode() is compared in; the generated gRPC
// header stays out of this code.
constexpr int kCanceled = 1;
constexpr int kDeadlineExceeded = 4;
constexpr int kUnavailable = 14;

// Returns null on failure, because a gtest ASSERT cannot be used in a function that returns a
// value. Callers follow up with ASSERT_NE to stop the test before they use the pointer.
std::unique_ptr<Client> dial(const config::Config& cfg, const DialOptions& options) {
  auto client = Client::Dial(cfg, options);
  EXPECT_TRUE(client.has_value()) << client.error().Message();
  return client.has_value() ? std::move(client).value() : nullptr;
}

// An environment whose only proxy setting is https_proxy=`value` (none when
// null).
proxy::Getenv httpsProxyOnly(const char* value) {
  // Captures the pointer and not the text, so the string must outlive the returned function; the
  // literals passed here do. Any other variable reads as unset, which keeps the proxy settings of
  // the machine running the tests out of the result.
  return [value](const char* name) -> const char* {
    return std::string_view(name) == "https_proxy" ? value : nullptr;
  };
}

// The expected machine identities lack the file's trailing newline: "m\n" on disk must arrive as
// "m". An empty file must not fail the registration but gives an empty identity.
TEST(ClientTest, RegistrationSendsTheIdentityAndHonoursTheAnswer) {
  const struct {
    const char* name;
    bool refuse;
    std::string refusal;
    std::string hostname;
    std::string machine_id_file;  // content of /etc/machine-id
    std::string want_error;
    std::string want_machine_id;
  } kCases[] = {
      {"accepted", false, "", "edge-host", "0123456789abcdef0123456789abcdef\n", "",
       "0123456789abcdef0123456789abcdef"},
      {"accepted without hostname or machine id", false, "", "", "", "", ""},
      {"refused with a message", true, "unknown tenant", "edge-host", "m\n",
       "control plane rejected agent registration: unknown tenant", "m"},
      {"refused without a message", true, "", "edge-host", "m\n",
       "control plane rejected agent registration: ", "m"},
  };
  for (const auto& c : kCases) {
    // Each row has a fixture and a server of its own, so the count of registrations checked below
    // starts at zero.
    SCOPED_TRACE(c.name);
    testutil::InProcessControlPlane env;
    env.SetMachineID(c.machine_id_file);
    auto options = env.ServerOptions();
    options.refuse_registration = c.refuse;
    options.refusal_message = c.refusal;
    auto server = env.StartServer(options);
    ASSERT_NE(server, nullptr);
    auto cfg = env.Config(server->address());
    // Set before the dial, because Dial copies the configuration and later changes would not reach
    // the client.
    cfg.Hostname = c.hostname;
    auto client = dial(cfg, env.ClientOptions());
    ASSERT_NE(client, nullptr);

    const base::ScopedContext ctx(base::Context::Background(), 10s);
    const base::Error err = client->Register(ctx);
    EXPECT_EQ(err.Message(), c.want_error);
    // A refusal travels in a response whose RPC status is OK, so Register builds a plain error
    // without a gRPC code. A code here would mean that the call itself had failed.
    EXPECT_FALSE(err.GrpcCode().has_value());

    const auto seen = server->Registrations();
    // Exactly one, for refusals too: the client leaves retrying to its caller.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].agent().tenant_id(), "tenant-1");
    EXPECT_EQ(seen[0].agent().agent_id(), "agent-1");
    EXPECT_EQ(seen[0].agent().agent_version(), version::Version);
    EXPECT_EQ(seen[0].agent().hostname(), c.hostname);
    EXPECT_EQ(seen[0].agent().machine_id(), c.want_machine_id);
    // Comes from kOS, which is chosen at compile time, so this expectation holds only for a Linux
    // build.
    EXPECT_EQ(seen[0].os(), "linux");
    EXPECT_EQ(seen[0].arch(), kTargetArch);
    client->Close();
  }
}

TEST(ClientTest, EveryRegistrationReadsTheMachineIdentityAnew) {
  testutil::InProcessControlPlane env;
  auto server = env.StartServer(env.ServerOptions());
  ASSERT_NE(server, nullptr);
  auto client = dial(env.Config(server->address()), env.ClientOptions());
  ASSERT_NE(client, nullptr);

  // The file is written after the dial and changed between two calls on one client. An identity
  // kept from Dial would fail the first comparison below, and one kept from the first Register the
  // second.
  env.SetMachineID("first\n");
  EXPECT_TRUE(client->Register(base::Context::Background()).ok());
  env.SetMachineID("second\n");
  EXPECT_TRUE(client->Register(base::Context::Background()).ok());

  const auto seen = server->Registrations();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].agent().machine_id(), "first");
  EXPECT_EQ(seen[1].agent().machine_id(), "second");
}

TEST(ClientTest, DialMakesNoTrafficAndRegisterFindsNobodyListening) {
  testutil::InProcessControlPlane env;
  const testutil::RefusingTcpPort port;
  auto client = dial(env.Config(port.address()), env.ClientOptions());
  ASSERT_NE(client, nullptr);

  const base::ScopedContext ctx(base::Context::Background(), 10s);
  const base::Error err = client->Register(ctx);
  EXPECT_EQ(err.GrpcCode(), kUnavailable);
  EXPECT_TRUE(err.Message().starts_with("registering agent: rpc error: code = Unavailable desc = "))
      << err.Message();
  // statusError attaches the context's error only to Cancelled and DeadlineExceeded statuses. A
  // refused connection well inside the 10 seconds must therefore not look like an ended context.
  EXPECT_FALSE(err.Is(ErrorKind::kDeadlineExceeded));
  EXPECT_FALSE(err.Is(ErrorKind::kCanceled));
}

TEST(ClientTest, AStalledControlPlaneRunsIntoTheDeadline) {
  testutil::InProcessControlPlane env;
  auto options = env.ServerOptions();
  options.stall = true;
  auto server = env.StartServer(options);
  ASSERT_NE(server, nullptr);
  auto client = dial(env.Config(server->address()), env.ClientOptions());
  ASSERT_NE(client, nullptr);

  // Declared outside the block so that the checks run after the context is gone: the error has to
  // carry its cause itself.
  base::Error err;
  {
    const base::ScopedContext ctx(base::Context::Background(), 300ms);
    err = client->Register(ctx);
  }
  EXPECT_EQ(err.Message(),
            "registering agent: rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  EXPECT_EQ(err.GrpcCode(), kDeadlineExceeded);
  // gRPC's clock may fire slightly before the context's. If the status came at 299 ms of the 300,
  // the context would not have ended yet, but 299 + 100 ms of slack reaches the deadline, so
  // statusError still adds the cause.
  EXPECT_TRUE(err.Is(ErrorKind::kDeadlineExceeded));
}

// With 64-bit nanoseconds a clock's range is about 292 years. Taking off one year leaves room for
// a steady clock that counts from boot, but a wall clock counting from 1970 has already used more
// than fifty years. CallBinding compares the time left with what remains of the wall clock and
// sets no deadline, where adding the two would overflow.
TEST(ClientTest, ADeadlineBeyondTheClocksRangeIsNoDeadline) {
  testutil::InProcessControlPlane env;
  auto server = env.StartServer(env.ServerOptions());
  ASSERT_NE(server, nullptr);
  auto client = dial(env.Config(server->address()), env.ClientOptions());
  ASSERT_NE(client, nullptr);

  // Within the steady clock's range, beyond the wall clock's.
  const base::ScopedContext ctx(base::Context::Background(),
                                base::Context::Clock::duration::max() - 24h * 365);
  EXPECT_EQ(client->Register(ctx).Message(), "");
  EXPECT_EQ(server->Registrations().size(), 1u);
}

TEST(ClientTest, CancellingTheContextEndsARegistration) {
  testutil::InProcessControlPlane env;
  auto options = env.ServerOptions();
  options.stall = true;
  auto server = env.StartServer(options);
  ASSERT_NE(server, nullptr);
  auto client = dial(env.Config(server->address()), env.ClientOptions());
  ASSERT_NE(client, nullptr);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread holds its own copy of the cancel function and refers to the server, which is
  // declared earlier and so outlives it.
  std::jthread canceller([&server, cancel = cancel] {
    // Cancel once the control plane holds the call, so that the call, not
    // the connection set-up, is what gets cancelled.
    (void)testutil::WaitFor([&server] { return !server->Registrations().empty(); }, 5s);
    // Runs even if the wait above timed out. Register has no deadline here and the server stalls,
    // so without this call the test would hang instead of failing.
    cancel();
  });
  const base::Error err = client->Register(ctx);
  canceller.join();
  // The end of the context runs CallBinding's callback, which cancels the call; statusError then
  // keeps the context's error as cause. That is why both the gRPC code and the error kind are
  // checked.
  EXPECT_EQ(err.Message(), "registering agent: rpc error: code = Canceled desc = CANCELLED");
  EXPECT_EQ(err.GrpcCode(), kCanceled);
  EXPECT_TRUE(err.Is(ErrorKind::kCanceled));

  // A context that has ended already fails the call at once.
  const base::Error again = client->Register(ctx);
  EXPECT_TRUE(again.Is(ErrorKind::kCanceled)) << again.Message();
  EXPECT_EQ(again.GrpcCode(), kCanceled);
}

// Each row breaks one condition and keeps the other. The first certificate has the right names but
// an unknown issuer, the second the right issuer but names that do not match, so neither check can
// hide the lack of the other.
TEST(ClientTest, TheServerMustProveItsNameWithOurCA) {
  const struct {
    const char* name;
    bool foreign_ca;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
  } kCases[] = {
      {"certificate of another CA", true, {"localhost"}, {"127.0.0.1"}},
      {"certificate for another host", false, {"control.example"}, {"10.9.9.9"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::InProcessControlPlane env;
    const testutil::TestCA other("another CA");
    const testutil::CertPair pair =
        (c.foreign_ca ? other : env.ca()).Issue("control plane", c.dns, c.ips);
    auto options = env.ServerOptions();
    options.cert_pem = pair.cert_pem;
    options.key_pem = pair.key_pem;
    auto server = env.StartServer(options);
    ASSERT_NE(server, nullptr);
    auto client = dial(env.Config(server->address()), env.ClientOptions());
    ASSERT_NE(client, nullptr);

    const base::ScopedContext ctx(base::Context::Background(), 10s);
    const base::Error err = client->Register(ctx);
    // The handshake happens on the first call, so the dial succeeds and the failure shows up here
    // as Unavailable.
    EXPECT_EQ(err.GrpcCode(), kUnavailable) << err.Message();
    EXPECT_TRUE(
        err.Message().starts_with("registering agent: rpc error: code = Unavailable desc = "))
        << err.Message();
    // The agent's identity must not reach a server that failed to prove its name.
    EXPECT_TRUE(server->Registrations().empty());
  }
}

TEST(ClientTest, TheControlPlaneRefusesAClientCertificateOfAnotherCA) {
  testutil::InProcessControlPlane env;
  auto server = env.StartServer(env.ServerOptions());
  ASSERT_NE(server, nullptr);
  const testutil::TestCA other("another CA");
  const testutil::CertPair stranger = other.Issue("stranger", {}, {});
  // Replaced before the dial, which is when the credential files are read.
  env.dir().Write("client.pem", stranger.cert_pem);
  env.dir().Write("client-key.pem", stranger.key_pem);
  auto client = dial(env.Config(server->address()), env.ClientOptions());
  ASSERT_NE(client, nullptr);

  const base::ScopedContext ctx(base::Context::Background(), 10s);
  const base::Error err = client->Register(ctx);
  // Under TLS 1.3 a client can finish its side of the handshake before the server rejects its
  // certificate, so the description may vary; the code is what counts.
  EXPECT_EQ(err.GrpcCode(), kUnavailable) << err.Message();
  EXPECT_TRUE(server->Registrations().empty());
}

TEST(ClientTest, AddressForms) {
  testutil::InProcessControlPlane env;
  // Named only "localhost": an address that does not end up with the TLS
  // name localhost fails the handshake.
  const testutil::CertPair localhost_only = env.ca().Issue("control plane", {"localhost"}, {});
  auto options = env.ServerOptions();
  options.cert_pem = localhost_only.cert_pem;
  options.key_pem = localhost_only.key_pem;
  auto server = env.StartServer(options);
  ASSERT_NE(server, nullptr);
  const std::string port = std::to_string(server->port());

  const struct {
    std::string address;
    bool reaches;
  } kCases[] = {
      {":" + port, true},
      {"localhost:" + port, true},
      {"dns:///localhost:" + port, true},
      {"127.0.0.1:" + port, false},  // the certificate names no IP address
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    auto client = dial(env.Config(c.address), env.ClientOptions());
    ASSERT_NE(client, nullptr);
    const base::ScopedContext ctx(base::Context::Background(), 10s);
    const base::Error err = client->Register(ctx);
    if (c.reaches) {
      EXPECT_TRUE(err.ok()) << err.Message();
    } else {
      EXPECT_EQ(err.GrpcCode(), kUnavailable) << err.Message();
    }
  }
  EXPECT_EQ(
      server->Authorities(),
      (std::vector<std::string>{"localhost:" + port, "localhost:" + port, "localhost:" + port}));
}

TEST(ClientTest, AddressesWithoutAUsablePort) {
  testutil::InProcessControlPlane env;
  const struct {
    std::string address;
    std::string want;  // in the error's description
  } kCases[] = {
      // Whatever answers there (normally nothing), port 443 is what was tried.
      {"127.0.0.1", "127.0.0.1:443"},
      {"[::1]", "::1%5D:443"},  // gRPC escapes the brackets
      // These fail without any traffic.
      {"127.0.0.1:", "desc = address 127.0.0.1:: missing port after port-separator colon"},
      {"::1", "desc = address ::1: too many colons in address"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    auto client = dial(env.Config(c.address), env.ClientOptions());
    ASSERT_NE(client, nullptr);
    const base::ScopedContext ctx(base::Context::Background(), 10s);
    const base::Error err = client->Register(ctx);
    EXPECT_EQ(err.GrpcCode(), kUnavailable) << err.Message();
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
}

// A proxy at a zoned IPv6 address reaches gRPC as an address it dials:
// ::1 on lo, where nothing listens.
TEST(ClientTest, AZonedIPv6ProxyIsDialled) {
  testutil::InProcessControlPlane env;
  DialOptions options = env.ClientOptions();
  // %25 is the URL escape of the percent sign, so the host is ::1 with the zone lo.
  options.env = httpsProxyOnly("http://[::1%25lo]:9");
  auto client = dial(env.Config("cp.example.com:443"), options);
  ASSERT_NE(client, nullptr);
  const base::ScopedContext ctx(base::Context::Background(), 10s);
  const base::Error err = client->Register(ctx);
  EXPECT_EQ(err.GrpcCode(), kUnavailable) << err.Message();
  // The code alone would not do, since a proxy address that gRPC could not parse or resolve may be
  // Unavailable too. A refused connection shows that the address was really dialled.
  EXPECT_NE(err.Message().find("Connection refused"), std::string::npos) << err.Message();
}

// Through a proxy, a line break would start a header line of its own in the
// CONNECT request, and a blank would split its request line: both fail the
// dial. Without a proxy they are the resolver's to judge, like any name it
// does not know. A NUL would cut the address where gRPC reads it, so it
// fails the dial either way.
TEST(ClientTest, ControlBytesAndBlanksInTheAddressFailTheDialOnlyThroughAProxy) {
  testutil::InProcessControlPlane env;
  // The brackets let the first address hold a colon inside its host, so it gets past the host:port
  // split and reaches the check in Dial. 0x7f has its own row because it lies above the range
  // below 0x20 and is tested separately.
  const std::vector<std::string> kControl = {"[a\r\nX-Injected: yes\r\n]:443",
                                             "cp.example.com:443\n", "cp.example.com\x7f:443",
                                             "dns:///cp.example.com\t:443"};
  const std::vector<std::string> kBlank = {"cp example.com:443", "dns:///cp.example.com :443"};
  const std::string nul("cp\0x:443", 9);
  // Never through a proxy: a unix: path.
  const std::vector<std::string> kDirect = {"unix:/run/vandrel cp.sock", "unix:/run/vandrel\ncp"};
  // Calls Client::Dial directly, because dial() would report the failures expected here as test
  // failures. Dialling makes no traffic, so the host names need not exist.
  const auto dialWith = [&](const std::string& address, const char* https_proxy) {
    DialOptions options = env.ClientOptions();
    options.env = httpsProxyOnly(https_proxy);
    return Client::Dial(env.Config(address), options);
  };
  // The first control address also contains a blank and must still get the control-character
  // message: Dial looks for control characters first.
  const struct {
    const std::vector<std::string>& addresses;
    const char* fault;
  } kThroughProxy[] = {
      {kControl,
       "address contains a control character, which a proxy's CONNECT request "
       "cannot carry"},
      {kBlank, "address contains a blank, which a proxy's CONNECT request cannot carry"},
  };
  for (const auto& c : kThroughProxy) {
    for (const std::string& address : c.addresses) {
      // Printed in escaped form, so that line breaks and control bytes stay visible in a failure
      // report.
      SCOPED_TRACE(::testing::PrintToString(address));
      // The same address must dial without a proxy, which ties the failure below to the proxy
      // alone.
      EXPECT_TRUE(dialWith(address, nullptr).has_value());
      auto client = dialWith(address, "http://proxy.example:3128");
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().Message(), "dialing control plane " + address + ": " + c.fault);
    }
  }
  // The cast gives both list elements the type const char*; a bare nullptr would keep the loop's
  // list type from being deduced.
  for (const char* proxy : {static_cast<const char*>(nullptr), "http://127.0.0.1:9"}) {
    SCOPED_TRACE(proxy == nullptr ? "no proxy" : proxy);
    // Dial looks for a NUL before it chooses a route, so the result is the same with and without a
    // proxy.
    auto client = dialWith(nul, proxy);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().Message(),
              "dialing control plane " + nul + ": address contains a NUL byte");
    for (const std::string& address : kDirect) {
      SCOPED_TRACE(::testing::PrintToString(address));
      // These hold the same kinds of bytes as the addresses refused above, yet must dial even with
      // a proxy configured, because a unix: path does not go through it.
      EXPECT_TRUE(dialWith(address, proxy).has_value());
    }
  }
}

}  // namespace
}  // namespace agent::sync
