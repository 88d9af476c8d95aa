/*
 * Checks lookup against literal addresses, so the results do not depend on a name server. Each
 * case fills the resolver's hints, and the outcome is compared either as an error text or, through
 * shown, as a list of "address port" strings.
 */
#include "agent/internal/collector/net_internal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace agent::collector {
namespace {

// "address port" for each entry of a lookup's list, in order.
std::vector<std::string> shown(const AddressList& list) {
  std::vector<std::string> out;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // Zero-filled, so an entry of another address family shows as an empty address with port 0
    // instead of stray bytes.
    char host[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ::inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
      // Ports are stored in network byte order; without ntohs the comparison would fail on
      // little-endian machines.
      port = ntohs(sin->sin_port);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ::inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
      port = ntohs(sin6->sin6_port);
    }
    out.push_back(std::string(host) + " " + std::to_string(port));
  }
  return out;
}

// Only literals: nothing here asks a name server.
TEST(LookupTest, GivesTheResolversAddressesOrItsReason) {
  const struct {
    const char* host;
    const char* service;
    int family;
    // Each case sets a socket type, because without one getaddrinfo may list the same address once
    // per type and `want` would need repeated entries.
    int socktype;
    int flags;
    std::vector<std::string> want;
    const char* want_error;
  } kCases[] = {
      {"127.0.0.1", nullptr, AF_INET, SOCK_RAW, 0, {"127.0.0.1 0"}, nullptr},
      {"127.0.0.1", "1161", AF_UNSPEC, SOCK_DGRAM, AI_NUMERICSERV, {"127.0.0.1 1161"}, nullptr},
      {"::1", "161", AF_UNSPEC, SOCK_DGRAM, AI_NUMERICSERV, {"::1 161"}, nullptr},
      {"fe80::1%nosuchif",
       "161",
       AF_UNSPEC,
       SOCK_DGRAM,
       AI_NUMERICSERV,
       {},
       "lookup fe80::1%nosuchif: Name or service not known"},
      {"::1",
       nullptr,
       AF_INET,
       SOCK_RAW,
       AI_NUMERICHOST,
       {},
       "lookup ::1: Address family for hostname not supported"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.host) + " " + (c.service != nullptr ? c.service : "-"));
    addrinfo hints{};
    hints.ai_family = c.family;
    hints.ai_socktype = c.socktype;
    hints.ai_flags = c.flags;
    const auto got = lookup(c.host, c.service, hints);
    // A null want_error means success is expected; otherwise `want` is ignored, since there is no
    // list to show.
    if (c.want_error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(shown(*got), c.want);
  }
}

}  // namespace
}  // namespace agent::collector
