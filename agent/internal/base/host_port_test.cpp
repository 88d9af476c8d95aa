/*
 * Table tests for the address helpers, each row giving an input and the exact text or parts
 * expected. They cover splitting in both BareIPv6 modes, joining and splitting back, adding a
 * default port, and reducing gRPC targets to their endpoint. SCOPED_TRACE puts the input of the
 * current row into any failure message.
 */
#include "agent/internal/base/host_port.h"

#include <gtest/gtest.h>

namespace agent::base {
namespace {

TEST(HostPortTest, SplitsEachFormAndRefusesTheMalformed) {
  constexpr const char* kOk = "";
  const struct {
    const char* in;
    BareIPv6 bare;
    // Host, port and has_port are compared only in rows that expect success; in the error rows
    // they are placeholders.
    const char* host;
    const char* port;
    bool has_port;
    const char* error;  // kOk, or the whole message
  } kCases[] = {
      {"cp.example.com:443", BareIPv6::kHost, "cp.example.com", "443", true, kOk},
      {"cp.example.com", BareIPv6::kHost, "cp.example.com", "", false, kOk},
      {"cp.example.com:", BareIPv6::kHost, "cp.example.com", "", true, kOk},
      {":443", BareIPv6::kHost, "", "443", true, kOk},
      {"", BareIPv6::kHost, "", "", false, kOk},
      {"[::1]:8443", BareIPv6::kHost, "::1", "8443", true, kOk},
      {"[fe80::1%eth0]", BareIPv6::kHost, "fe80::1%eth0", "", false, kOk},
      {"[::1]:", BareIPv6::kHost, "::1", "", true, kOk},
      {"[]", BareIPv6::kHost, "", "", false, kOk},
      // Brackets hold any host; the caller judges it.
      {"[name]:1", BareIPv6::kHost, "name", "1", true, kOk},
      // The port is taken as written, to the end.
      {"[::1]:80:90", BareIPv6::kHost, "::1", "80:90", true, kOk},
      {"host:port]", BareIPv6::kHost, "host", "port]", true, kOk},
      {"fe80::1", BareIPv6::kHost, "fe80::1", "", false, kOk},
      {"::1:443", BareIPv6::kHost, "::1:443", "", false, kOk},
      {"fe80::1", BareIPv6::kRefuse, "", "", false, "too many colons in address"},
      {"[::1]:443", BareIPv6::kRefuse, "::1", "443", true, kOk},
      {"[::1", BareIPv6::kHost, "", "", false, "missing ']' in address"},
      {"[::1]443", BareIPv6::kRefuse, "", "", false, "unexpected text after ']' in address"},
      {"[a]b:1", BareIPv6::kHost, "", "", false, "unexpected text after ']' in address"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    const auto got = SplitHostPort(c.in, c.bare);
    if (*c.error != '\0') {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      // An error holds no HostPort, and reading through `got` would stop the process, so error
      // rows end here.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    // Tells "cp.example.com" from "cp.example.com:", which both give an empty port.
    EXPECT_EQ(got->has_port, c.has_port);
  }
}

// Joining must be undone by splitting, including for an empty host and for an IPv6 host with a
// zone.
TEST(HostPortTest, JoinBracketsIPv6AndSplitsBack) {
  const struct {
    const char* host;
    const char* want;
  } kCases[] = {
      {"10.0.0.1", "10.0.0.1:161"},
      {"cp.example.com", "cp.example.com:161"},
      {"::1", "[::1]:161"},
      {"fe80::1%eth0", "[fe80::1%eth0]:161"},
      {"", ":161"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(JoinHostPort(c.host, std::uint16_t{161}), c.want);
    // The numeric overload above forwards to this one, so both have to give the same text.
    EXPECT_EQ(JoinHostPort(c.host, "161"), c.want);
    // kRefuse makes the brackets matter: an unbracketed "::1:161" would come back as an error
    // here, whereas kHost would accept it as a bare host.
    const auto back = SplitHostPort(c.want, BareIPv6::kRefuse);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->host, c.host);
    EXPECT_EQ(back->port, "161");
  }
}

// An address that already has a colon for its port, even with nothing after it, stays unchanged,
// and so does one that cannot be split, such as "[::1".
TEST(HostPortTest, DefaultPortOnlyWhereNoneIsWritten) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"api.example.org", "api.example.org:443"},
      {"api.example.org:8443", "api.example.org:8443"},
      {"api.example.org:", "api.example.org:"},
      {"[::1]", "[::1]:443"},
      {"[::1]:8443", "[::1]:8443"},
      {"::1", "::1:443"},
      {"[::1", "[::1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(WithDefaultPort(c.in, "443"), c.want);
  }
}

// Near misses matter as much as matches: "dnsx:" and "http:" are not in the scheme list, so those
// targets come back whole, colons included.
TEST(HostPortTest, GrpcTargetsLoseSchemeAndAuthority) {
  const struct {
    const char* in;
    bool scheme;
    std::optional<std::string_view> endpoint;
  } kCases[] = {
      {"cp.example.com:443", false, "cp.example.com:443"},
      {"dns:cp.example.com:443", true, "cp.example.com:443"},
      {"dns:///cp.example.com:443", true, "cp.example.com:443"},
      {"dns://8.8.8.8/cp.example.com:443", true, "cp.example.com:443"},
      {"dns://8.8.8.8", true, std::nullopt},
      {"ipv6:[::1]:443", true, "[::1]:443"},
      {"ipv4:10.0.0.1:443,10.0.0.2:443", true, "10.0.0.1:443,10.0.0.2:443"},
      {"unix:/run/cp.sock", true, "run/cp.sock"},
      {"unix-abstract:cp", true, "cp"},
      {"google-c2p:///cp", true, "cp"},
      {"dnsx:cp:443", false, "dnsx:cp:443"},
      {"http://cp:443", false, "http://cp:443"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HasGrpcScheme(c.in), c.scheme);
    // Compares optionals, so a missing endpoint and an empty one would count as different. The
    // views point into the row's string literal, which lives for the whole program.
    EXPECT_EQ(GrpcEndpoint(c.in), c.endpoint);
  }
}

}  // namespace
}  // namespace agent::base
