/*
 * Tests the ICMP probe on two levels. The IcmpTest cases feed hand-built bytes to the checksum,
 * the request builder, the IPv4 header stripper, the type names and judgeReply, so they need
 * neither a network nor privileges. The IcmpLiveTest cases call PollICMP itself and skip where a
 * raw socket cannot be opened. A change of network namespace or capabilities happens on a thread
 * that is joined before the test goes on, so the change ends with that thread.
 */
#include "agent/internal/collector/icmp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/sys.h"
#include "agent/internal/collector/icmp_internal.h"

namespace agent::collector {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The first case sums to 0x2DDF0, folds to 0xDDF2 and inverts to 0x220D. The carry case needs two
// folds: 0x1FFFF becomes 0x10000, then 0x0001, which inverts to 0xFFFE; a single fold would lose
// the last carry.
TEST(IcmpTest, ChecksumFollowsRfc1071) {
  const struct {
    const char* name;
    Bytes data;
    std::uint16_t want;
  } kCases[] = {
      {"the RFC 1071 example", {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, 0x220D},
      {"odd length pads with zero", {0x01}, 0xFEFF},
      {"empty", {}, 0xFFFF},
      {"carries fold back", {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01}, 0xFFFE},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internetChecksum(c.data), c.want);
  }
}

// The message is 8 header bytes and the 7 payload bytes. The odd last byte 'l' counts as 0x6C00,
// so the words add up to 0x1DD5F, fold to 0xDD60 and invert to the 0x229F at offset 2.
TEST(IcmpTest, EchoRequestIsFifteenBytes) {
  auto msg = marshalEchoRequest(0x1234, 1, kICMPPayload);
  ASSERT_TRUE(msg.has_value());
  const Bytes want = {0x08, 0x00, 0x22, 0x9F, 0x12, 0x34, 0x00, 0x01,
                      'v',  'a',  'n',  'd',  'r',  'e',  'l'};
  EXPECT_EQ(*msg, want);
  EXPECT_EQ(internetChecksum(*msg), 0);  // a correct checksum sums to zero

  auto ours = marshalEchoRequest(echoIdentifier(), kICMPSequence, kICMPPayload);
  ASSERT_TRUE(ours.has_value());
  // Bytes 4 and 5 hold the identifier, high byte first. It is the low 16 bits of the process id,
  // so a larger pid is cut, not rejected.
  EXPECT_EQ(((*ours)[4] << 8) | (*ours)[5], ::getpid() & 0xFFFF);
  EXPECT_EQ(internetChecksum(*ours), 0);
}

// Input whose first byte does not describe a header of at least 20 bytes that lies within the data
// must come back whole. For example, 0x4F claims 15 * 4 = 60 bytes, but only 40 are there, so
// nothing is dropped.
TEST(IcmpTest, StripsTheIPv4HeaderOnlyWhenItFits) {
  Bytes ipv4(28, 0xAB);
  ipv4[0] = 0x45;  // version 4, 20-byte header
  Bytes with_options(32, 0xCD);
  with_options[0] = 0x46;  // 24-byte header
  Bytes ihl_too_small(28, 0);
  ihl_too_small[0] = 0x44;
  Bytes ihl_too_large(40, 0);
  ihl_too_large[0] = 0x4F;  // 60 bytes claimed
  Bytes ipv6(40, 0);
  ipv6[0] = 0x60;
  Bytes bare_header(20, 0);
  bare_header[0] = 0x45;
  const Bytes icmp_only = {0x00, 0x00, 0xFF, 0xFF, 0x12, 0x34, 0x00, 0x01};

  const struct {
    const char* name;
    Bytes in;
    std::size_t dropped;
  } kCases[] = {
      {"plain header", ipv4, 20},
      {"header with options", with_options, 24},
      {"header length below 20", ihl_too_small, 0},
      {"header length beyond the data", ihl_too_large, 0},
      {"not version 4", ipv6, 0},
      {"shorter than 20 bytes", icmp_only, 0},
      {"header and nothing else", bare_header, 20},
      {"empty", {}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto out = stripIPv4Header(c.in);
    EXPECT_EQ(out.size(), c.in.size() - c.dropped);
    // Comparing pointers, not contents, pins down that the result is a view into the input; it is
    // valid only as long as that buffer lives.
    EXPECT_EQ(out.data(), c.in.data() + c.dropped);
  }
}

// The names of the error types our request can meet are checked through
// judgeReply below; here, the ends of the table and the gaps in it.
TEST(IcmpTest, TypesWithoutANameGiveNil) {
  // 0 and 43 are the lowest and highest types expected to have a name; 41 and 44 lie just outside
  // named ones, and -1 shows that a negative type is no index.
  const struct {
    int type;
    const char* name;
  } kCases[] = {
      {0, "echo reply"}, {43, "extended echo reply"},
      {1, "<nil>"},      {41, "<nil>"},
      {44, "<nil>"},     {255, "<nil>"},
      {-1, "<nil>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(icmpTypeName(c.type), c.name);
  }
}

TEST(IcmpTest, JudgesDatagramsByTheMatchingRules) {
  using Kind = ReplyVerdict::Kind;
  const std::uint32_t target = 0x0100000A;  // 10.0.0.1 in network byte order
  const std::uint32_t other = 0x0200000A;
  const std::uint16_t id = 0xBEEF;
  // The checksum bytes stay zero, which is not the right sum for these messages, so the accepted
  // cases also show that the verdict does not depend on the checksum.
  const auto echo = [](std::uint8_t type, std::uint16_t ident, std::uint16_t seq) {
    return Bytes{type,
                 0,
                 0,
                 0,
                 static_cast<std::uint8_t>(ident >> 8),
                 static_cast<std::uint8_t>(ident & 0xFF),
                 static_cast<std::uint8_t>(seq >> 8),
                 static_cast<std::uint8_t>(seq & 0xFF),
                 'v',
                 'a',
                 'n',
                 'd',
                 'r',
                 'e',
                 'l'};
  };
  // An IPv4 header from 10.0.0.2 to `to` for `protocol`, `ihl` 32-bit words long.
  const auto ipv4 = [](std::uint8_t protocol, std::uint8_t to, std::uint8_t ihl = 5) {
    // The length field stays at 35, which is 20 + 15 for a plain header before our request, even
    // when `ihl` or the protocol differs. The header checksum is left zero.
    Bytes h(static_cast<std::size_t>(ihl) * 4, 0);
    h[0] = static_cast<std::uint8_t>(0x40 | ihl);
    h[2] = 0;
    h[3] = 35;
    h[8] = 64;
    h[9] = protocol;
    h[12] = 10, h[15] = 2;
    h[16] = 10, h[19] = to;
    return h;
  };
  // An ICMP error of `type` quoting `ip_header` and `datagram`.
  const auto error = [](std::uint8_t type, const Bytes& ip_header, const Bytes& datagram) {
    // The quote starts at offset 8, after the ICMP header, so m[8] is the first byte of the quoted
    // IPv4 header. With a 20-byte header the quoted datagram starts at offset 28.
    Bytes m{type, 1, 0, 0, 0, 0, 0, 0};
    m.insert(m.end(), ip_header.begin(), ip_header.end());
    m.insert(m.end(), datagram.begin(), datagram.end());
    return m;
  };
  // Takes its argument by value, so shortening the copy leaves `ours` intact for the other cases.
  const auto cut = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  const Bytes ours = echo(8, id, 1);
  const Bytes quoted = ipv4(1, 1);
  const Bytes udp = {0x9C, 0x40, 0x00, 0xA1, 0x00, 0x17, 0x00, 0x00, 0x30, 0x0F};
  const std::string unexpected = "unexpected icmp reply type ";

  // The sender is judged before the length: one byte from another host is skipped, while the same
  // lack of bytes from the target fails. An error message from the target ends the probe if its
  // quote matches our request or is too damaged to tell, and is skipped once the readable part of
  // the quote rules our request out. `err` stays empty unless the verdict is kFail.
  const struct {
    const char* name;
    std::uint32_t sender;
    Bytes msg;
    Kind want;
    std::string err;
  } kCases[] = {
      {"our reply", target, echo(0, id, 1), Kind::kAccept, ""},
      {"our reply without payload", target, Bytes{0, 0, 0, 0, 0xBE, 0xEF, 0, 1}, Kind::kAccept, ""},
      {"reply from another host", other, echo(0, id, 1), Kind::kSkip, ""},
      {"garbage from another host", other, Bytes{0x03}, Kind::kSkip, ""},
      {"reply with another identifier", target, echo(0, 0x1234, 1), Kind::kSkip, ""},
      {"reply with another sequence", target, echo(0, id, 2), Kind::kSkip, ""},
      {"our own request looped back", target, ours, Kind::kSkip, ""},
      {"the device's own request", target, echo(8, 0x1234, 1), Kind::kSkip, ""},
      {"short echo request", target, Bytes{8, 0, 0, 0}, Kind::kSkip, ""},

      // Errors about our request end the probe, under the type's name.
      {"unreachable quoting our request", target, error(3, quoted, ours), Kind::kFail,
       unexpected + "destination unreachable from 10.0.0.1"},
      {"quote cut after identifier and sequence", target, error(11, quoted, cut(ours, 8)),
       Kind::kFail, unexpected + "time exceeded from 10.0.0.1"},
      {"quote with IPv4 options", target, error(12, ipv4(1, 1, 6), ours), Kind::kFail,
       unexpected + "parameter problem from 10.0.0.1"},
      {"redirect quoting our request", target, error(5, quoted, ours), Kind::kFail,
       unexpected + "redirect from 10.0.0.1"},
      {"type without a name quoting our request", target, error(4, quoted, ours), Kind::kFail,
       unexpected + "<nil> from 10.0.0.1"},
      {"unreachable quoting our request from a router", other, error(3, quoted, ours), Kind::kSkip,
       ""},

      // Errors about other datagrams are skipped, as far as the quote shows
      // that they are.
      {"unreachable quoting a UDP datagram", target, error(3, ipv4(17, 1), udp), Kind::kSkip, ""},
      {"unreachable quoting a request to another host", target, error(3, ipv4(1, 9), ours),
       Kind::kSkip, ""},
      {"unreachable quoting another identifier", target, error(3, quoted, echo(8, 0x1234, 1)),
       Kind::kSkip, ""},
      {"unreachable quoting another sequence", target, error(3, quoted, echo(8, id, 2)),
       Kind::kSkip, ""},
      {"unreachable quoting a reply", target, error(3, quoted, echo(0, id, 1)), Kind::kSkip, ""},
      {"UDP quote cut after the IPv4 header", target, error(3, ipv4(17, 1), Bytes{}), Kind::kSkip,
       ""},
      {"quote of another host cut after the IPv4 header", target, error(3, ipv4(1, 9), Bytes{}),
       Kind::kSkip, ""},
      {"timestamp shaped like a quote of our request", target, error(13, quoted, ours), Kind::kSkip,
       ""},
      {"unassigned type 7 shaped like a quote of our request", target, error(7, quoted, ours),
       Kind::kSkip, ""},

      // Errors whose quote is too short or damaged to tell end the probe.
      {"quote cut before the sequence", target, error(3, quoted, cut(ours, 7)), Kind::kFail,
       unexpected + "destination unreachable from 10.0.0.1"},
      {"quote cut inside the IPv4 header", target, cut(error(3, quoted, ours), 27), Kind::kFail,
       unexpected + "destination unreachable from 10.0.0.1"},
      {"quoted header length beyond the quote", target, error(3, ipv4(1, 1, 15), Bytes{}),
       Kind::kFail, unexpected + "destination unreachable from 10.0.0.1"},
      {"quoted header length below 20", target,
       [&] {
         // 0x44 claims a quoted header of 4 * 4 = 16 bytes, less than the smallest IPv4 header, so
         // the quote proves nothing about whose datagram it was.
         Bytes m = error(3, quoted, ours);
         m[8] = 0x44;
         return m;
       }(),
       Kind::kFail, unexpected + "destination unreachable from 10.0.0.1"},
      {"quote that is not IPv4", target,
       [&] {
         Bytes m = error(3, quoted, ours);
         // 0x65 keeps the header length at 5 words and changes only the version to 6, so the
         // version check alone decides this case.
         m[8] = 0x65;
         return m;
       }(),
       Kind::kFail, unexpected + "destination unreachable from 10.0.0.1"},
      {"error without a quote", target, Bytes{11, 1, 0, 0, 0, 0, 0, 0}, Kind::kFail,
       unexpected + "time exceeded from 10.0.0.1"},

      {"fewer than 4 bytes", target, Bytes{0, 0, 0}, Kind::kFail,
       "parsing icmp reply from 10.0.0.1: message too short"},
      {"empty", target, Bytes{}, Kind::kFail,
       "parsing icmp reply from 10.0.0.1: message too short"},
      {"echo reply without identifier and sequence", target, Bytes{0, 0, 0, 0, 0xBE, 0xEF, 0},
       Kind::kFail, "parsing icmp reply from 10.0.0.1: message too short"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ReplyVerdict v = judgeReply(c.msg, c.sender, target, id, "10.0.0.1");
    EXPECT_EQ(v.kind, c.want);
    EXPECT_EQ(v.err.Message(), c.err);
  }
}

// The live probes need a raw socket: root or CAP_NET_RAW.
bool canOpenRawSocket() {
  // Making the call itself answers for root, for a lone capability and for sandbox rules alike,
  // which a check of the user id would not.
  const base::Fd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  return fd.valid();
}

// Runs `fn` on a thread in a network namespace of its own with only lo, up,
// so that ICMP of other programs on this host (their echo requests to
// 127.0.0.1, port-unreachable messages from it) cannot reach the probe.
// Falls back to the host's namespace where a namespace cannot be made.
template <class Fn>
void inPrivateNetwork(Fn fn) {
  // unshare moves only the calling thread, so the other tests stay in the host's namespace. The
  // join keeps `fn` and what it captures alive until the thread is done.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) == 0) {
      // A socket belongs to the namespace it was created in, so it must be opened after unshare.
      // It carries no data and serves only as a handle for the ioctls.
      const base::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ifreq ifr{};
      std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
      if (fd.valid() && ::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) == 0) {
        // A new namespace starts with lo down. The flags are read first and only IFF_UP is added,
        // so that the others keep their values.
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        (void)::ioctl(fd.get(), SIOCSIFFLAGS, &ifr);
      }
    }
    fn();
  }).join();
}

TEST(IcmpLiveTest, LoopbackAndLocalhostAnswer) {
  if (!canOpenRawSocket()) GTEST_SKIP() << "needs root or CAP_NET_RAW for a raw ICMP socket";
  // 127.0.0.1 also hands the raw socket our own request before the reply.
  inPrivateNetwork([] {
    for (const char* ip : {"127.0.0.1", "localhost"}) {
      SCOPED_TRACE(ip);
      const auto before = std::chrono::system_clock::now();
      auto got = PollICMP(ip);
      const auto after = std::chrono::system_clock::now();
      // A failed ASSERT returns from the lambda, not from the test, so the remaining address is
      // then not tried.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // The sample keeps the device as the caller wrote it: "localhost" is not replaced by the
      // address it resolves to.
      EXPECT_EQ(got->DeviceIP, ip);
      EXPECT_EQ(got->Type, buffer::kMetricTypeICMP);
      EXPECT_EQ(got->MetricName, "icmp_rtt_ms");
      EXPECT_EQ(got->Unit, "ms");
      EXPECT_EQ(got->OID, "");
      EXPECT_GE(got->Value, 0.0);
      EXPECT_LT(got->Value, 3000.0);
      // Whole microseconds: value * 1000 is an integer.
      const double micros = got->Value * 1000.0;
      // Adding 0.5 and truncating gives the nearest integer. 0.1234 ms would give 123.4 against
      // 123 and fail; the tolerance only absorbs floating-point error.
      EXPECT_NEAR(micros, static_cast<double>(static_cast<std::int64_t>(micros + 0.5)), 1e-6);
      EXPECT_GE(got->CollectedAt, before);
      EXPECT_LE(got->CollectedAt, after);
    }
  });
}

TEST(IcmpLiveTest, IPv6LiteralFailsResolutionAndSendsNothing) {
  if (!canOpenRawSocket()) GTEST_SKIP() << "needs root or CAP_NET_RAW for a raw ICMP socket";
  auto got = PollICMP("2001:db8::1");
  ASSERT_FALSE(got.has_value());
  // The text places the failure in the resolving step, ahead of any wait for a reply.
  EXPECT_EQ(got.error().Message(), "resolving 2001:db8::1: no suitable IPv4 address");
}

TEST(IcmpLiveTest, WithoutRawSocketPrivilegeTheSocketFails) {
  if (!canOpenRawSocket())
    GTEST_SKIP() << "needs CAP_NET_RAW to begin with, so that dropping it shows";
  // Capabilities belong to a thread: drop CAP_NET_RAW in a thread of its own.
  std::string message;
  bool dropped = false;
  std::thread t([&] {
    // Version 3 of the capability interface spreads the bits over two 32-bit words, hence the
    // array of two; a smaller one would be overrun by capget. Pid 0 means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    // CAP_NET_RAW is 13, so this clears bit 13 of word 0. Only the effective set changes, and that
    // is the one the kernel checks when the socket is opened.
    data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
    if (::syscall(SYS_capset, &header, data) != 0) return;
    dropped = true;
    auto got = PollICMP("127.0.0.1");
    message = got.has_value() ? "no error" : got.error().Message();
  });
  t.join();
  // The skip has to happen here, since a return inside the thread's lambda cannot end the test.
  // Reading `dropped` and `message` is free of races because join has already returned.
  if (!dropped) GTEST_SKIP() << "cannot drop CAP_NET_RAW here";
  EXPECT_EQ(message, "opening icmp socket (are we root?): socket: operation not permitted");
}

}  // namespace
}  // namespace agent::collector
