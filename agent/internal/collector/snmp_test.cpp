/*
 * Tests the SNMPv2c poll from the inside out. The helpers toFloat64 and samplesFromAnswer are fed
 * hand-built variables from tables, while PollSNMP runs over real loopback UDP sockets. For the
 * socket tests a ScriptedResponder gets a script, a function that takes the requests seen so far
 * and returns the datagrams to send back; the test polls the responder's port, then checks both
 * the result and the requests it recorded. The last tests poll a real snmpd and are skipped where
 * it is not installed. Error texts are compared in full, so a change of wording in the poller must
 * be made here too.
 */
#include "agent/internal/collector/snmp_v2c.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/sys.h"
#include "agent/internal/collector/snmp_internal.h"
#include "agent/internal/testutil/snmp_responder.h"
#include "agent/internal/testutil/snmpd.h"

namespace agent::collector {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using testutil::IntVariable;
using testutil::RawVariable;
using testutil::ScriptedResponder;
using testutil::UintVariable;
using Datagrams = std::vector<ScriptedResponder::Datagram>;

// The three objects PollSNMP asks for, in request order and with the leading dot that decoded
// names carry. The final 1 of the two counters is the interface index, hence the metric names
// ending in ".1".
constexpr const char* kSysUpTime = ".1.3.6.1.2.1.1.3.0";
constexpr const char* kIfIn = ".1.3.6.1.2.1.2.2.1.10.1";
constexpr const char* kIfOut = ".1.3.6.1.2.1.2.2.1.16.1";

// Short waits for the exchanges that are not about the real timeout.
SNMPOptions fast(std::optional<std::int32_t> start = std::nullopt) {
  SNMPOptions o;
  // Two silent attempts then cost about 0.6 seconds instead of ten.
  o.attempt_timeout = milliseconds(300);
  // The attempt number, counted from 1, is added to this start, so fast(41) sends request-id 42
  // first and 43 on the retry. Left empty, the test cannot know the ids beforehand.
  o.request_id_start = start;
  return o;
}

// A fatal ASSERT cannot be used in a function that returns a value, so a failed start is recorded
// with ADD_FAILURE and gives null. Callers must therefore ASSERT_TRUE the result before they use
// port(). The caller owns the responder and has to keep it alive for the whole poll.
std::unique_ptr<ScriptedResponder> startResponder(ScriptedResponder::Script script,
                                                  const std::string& address = "127.0.0.1") {
  auto r = ScriptedResponder::Start(address, std::move(script));
  if (!r.ok()) {
    ADD_FAILURE() << r.error().Message();
    return nullptr;
  }
  return std::move(*r);
}

// Keeps the order of the request, and samples keep the order of the answer. Tests rely on this
// when they read element 0 as sysUpTime and element 2 as ifOutOctets.1.
std::vector<Variable> allThree(std::uint64_t uptime, std::uint64_t in, std::uint64_t out) {
  return {UintVariable(kSysUpTime, kTagTimeTicks, uptime), UintVariable(kIfIn, kTagCounter32, in),
          UintVariable(kIfOut, kTagCounter32, out)};
}

// Answers every request with `variables`.
ScriptedResponder::Script answerWith(std::vector<Variable> variables, std::int64_t error_status = 0,
                                     std::int64_t error_index = 0) {
  // Captures by copy, because the script runs long after answerWith has returned. It answers the
  // newest request, so the answer carries the id of the attempt now waiting.
  return [=](const std::vector<Message>& reqs) -> Datagrams {
    return {ScriptedResponder::Encode(
        ScriptedResponder::Answer(reqs.back(), variables, error_status, error_index))};
  };
}

// The results are compared exactly, which works because each expected value is a double without
// rounding of its own. The one lossy case is the Counter64 maximum: 2^64 - 1 needs 64 bits of
// mantissa, a double has 53, and the nearest one is 18446744073709551616.
TEST(SNMPTest, ToFloat64DecidesByTypeTag) {
  const struct {
    const char* name;
    Variable v;
    double want;
    // False marks a variable that must not become a sample; the value returned beside it still has
    // to be 0.
    bool numeric;
  } kCases[] = {
      {"integer negative", IntVariable(kSysUpTime, -5), -5.0, true},
      {"integer min", IntVariable(kSysUpTime, std::numeric_limits<std::int64_t>::min()),
       -9223372036854775808.0, true},
      {"counter32 max", UintVariable(kIfIn, kTagCounter32, 4294967295u), 4294967295.0, true},
      {"gauge32", UintVariable(kIfIn, kTagGauge32, 7), 7.0, true},
      {"timeticks", UintVariable(kSysUpTime, kTagTimeTicks, 123456), 123456.0, true},
      {"counter64 max rounds to 2^64",
       UintVariable(kIfIn, kTagCounter64, std::numeric_limits<std::uint64_t>::max()),
       18446744073709551616.0, true},
      {"uinteger32", UintVariable(kIfIn, kTagUInteger32, 9), 9.0, true},
      {"octet string of digits", RawVariable(kIfIn, kTagOctetString, "123"), 0.0, false},
      {"null", RawVariable(kIfIn, kTagNull), 0.0, false},
      {"object identifier", RawVariable(kIfIn, kTagObjectIdentifier, ".1.3"), 0.0, false},
      {"ip address", RawVariable(kIfIn, kTagIpAddress, "\x7f\x00\x00\x01"), 0.0, false},
      {"opaque", RawVariable(kIfIn, kTagOpaque, "\x01"), 0.0, false},
      {"noSuchInstance", RawVariable(kIfIn, kTagNoSuchInstance), 0.0, false},
      {"endOfMibView", RawVariable(kIfIn, kTagEndOfMibView), 0.0, false},
      // A stray value in a field the tag does not use is ignored.
      {"octet string with a stray number",
       [] {
         // Both number fields are filled, so a conversion that read either one without looking at
         // the tag would return 5 here instead of 0.
         Variable v = RawVariable(kIfIn, kTagOctetString, "x");
         v.Uint = 5;
         v.Int = 5;
         return v;
       }(),
       0.0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto [value, numeric] = toFloat64(c.v);
    EXPECT_EQ(value, c.want);
    EXPECT_EQ(numeric, c.numeric);
  }
}

// A name matches when it equals a polled object after at most one leading dot is dropped. The near
// misses try each way to get this wrong: a longer name, two dots, a shorter name and a foreign
// first character. The tag decides separately, so the text "42" is skipped while the integer -1 is
// kept.
TEST(SNMPTest, SamplesFromAnswerMatchesRowsAndSkipsTheRest) {
  const buffer::Instant at{std::chrono::seconds(1700000000)};
  // Builds an expected sample. The OID is the name as the answer spelled it, so a name that came
  // without its dot is expected without it, although the metric name is the same.
  const auto sample = [&](const char* name, const std::string& oid, double value,
                          const char* unit) {
    return buffer::Sample{"dev", at, buffer::kMetricTypeSNMP, name, oid, value, unit};
  };
  const struct {
    const char* name;
    std::vector<Variable> vars;
    std::vector<buffer::Sample> want;
  } kCases[] = {
      {"all three, in answer order",
       {UintVariable(kIfOut, kTagCounter32, 3), UintVariable(kSysUpTime, kTagTimeTicks, 1),
        UintVariable(kIfIn, kTagCounter32, 2)},
       {sample("ifOutOctets.1", kIfOut, 3, "bytes"), sample("sysUpTime", kSysUpTime, 1, "ticks"),
        sample("ifInOctets.1", kIfIn, 2, "bytes")}},
      {"name without the leading dot",
       {UintVariable("1.3.6.1.2.1.1.3.0", kTagTimeTicks, 5)},
       {sample("sysUpTime", "1.3.6.1.2.1.1.3.0", 5, "ticks")}},
      {"noSuchInstance and noSuchObject skipped",
       {UintVariable(kSysUpTime, kTagTimeTicks, 1), RawVariable(kIfIn, kTagNoSuchInstance),
        RawVariable(kIfOut, kTagNoSuchObject)},
       {sample("sysUpTime", kSysUpTime, 1, "ticks")}},
      {"unknown and near-miss names skipped",
       {UintVariable(".1.3.6.1.2.1.1.3.0.1", kTagTimeTicks, 1),
        UintVariable("..1.3.6.1.2.1.1.3.0", kTagTimeTicks, 1),
        UintVariable(".1.3.6.1.2.1.1.3", kTagTimeTicks, 1),
        UintVariable("x1.3.6.1.2.1.1.3.0", kTagTimeTicks, 1)},
       {}},
      {"non-numeric under a table name skipped",
       {RawVariable(kIfIn, kTagOctetString, "42"), IntVariable(kIfOut, -1)},
       {sample("ifOutOctets.1", kIfOut, -1, "bytes")}},
      {"a repeated variable gives a sample each time",
       {UintVariable(kIfIn, kTagCounter64, 1), UintVariable(kIfIn, kTagCounter64, 2)},
       {sample("ifInOctets.1", kIfIn, 1, "bytes"), sample("ifInOctets.1", kIfIn, 2, "bytes")}},
      {"empty answer", {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Compares whole samples in order, so unit, OID and timestamp count as well. Repeats are kept
    // at this level: PollSNMPv3 removes them beforehand with requestedOnce, whereas PollSNMP
    // passes the answer on as it came.
    EXPECT_EQ(samplesFromAnswer("dev", c.vars, at), c.want);
  }
}

// ---- against the scripted responder ----

TEST(SNMPTest, RequestCarriesTheThreeOidsWithNullValues) {
  auto responder = startResponder(answerWith(allThree(1, 2, 3)));
  ASSERT_TRUE(responder);
  // The space in the community shows that it travels unchanged. A start of 41 makes the first
  // request-id 42.
  auto got = PollSNMP("127.0.0.1", "s3cret community", responder->port(), fast(41));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const auto reqs = responder->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Message& r = reqs[0];
  // On the wire SNMPv2c is version 1; version 0 is SNMPv1.
  EXPECT_EQ(r.Version, 1);
  EXPECT_EQ(r.Community, "s3cret community");
  EXPECT_EQ(r.PDUType, kTagGetRequest);
  EXPECT_EQ(r.RequestID, 42);
  EXPECT_EQ(r.ErrorStatus, 0);
  EXPECT_EQ(r.ErrorIndex, 0);
  const std::vector<Variable> want = {RawVariable(kSysUpTime, kTagNull),
                                      RawVariable(kIfIn, kTagNull), RawVariable(kIfOut, kTagNull)};
  EXPECT_EQ(r.Variables, want);
}

// Which variables become samples is samplesFromAnswer's table above; this one
// holds what the wire adds: values of each kind decoded from a real answer,
// exception values, an error-status, no bindings at all, and the fields
// PollSNMP fills in.
TEST(SNMPTest, AnswersBecomeSamples) {
  const std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    std::vector<Variable> answer;
    // An error-status does not fail a v2c poll: get() returns the variables without looking at it.
    // In the genErr case the NULL values then give no samples, so the expected result is success
    // with an empty list. PollSNMPv3 differs and turns an answer without samples into an error.
    std::int64_t error_status;
    std::vector<std::pair<std::string, double>> want;  // metric name, value
  } kCases[] = {
      {"all three",
       allThree(100, 4294967295u, 0),
       0,
       {{"sysUpTime", 100}, {"ifInOctets.1", 4294967295.0}, {"ifOutOctets.1", 0}}},
      {"no interface 1: noSuchInstance for the counters",
       {UintVariable(kSysUpTime, kTagTimeTicks, 77), RawVariable(kIfIn, kTagNoSuchInstance),
        RawVariable(kIfOut, kTagNoSuchInstance)},
       0,
       {{"sysUpTime", 77}}},
      {"counter64 at its maximum",
       {UintVariable(kIfIn, kTagCounter64, max64), UintVariable(kIfOut, kTagCounter64, 1)},
       0,
       {{"ifInOctets.1", 18446744073709551616.0}, {"ifOutOctets.1", 1}}},
      {"genErr with NULL values",
       {RawVariable(kSysUpTime, kTagNull), RawVariable(kIfIn, kTagNull),
        RawVariable(kIfOut, kTagNull)},
       5,
       {}},
      {"no variable bindings", {}, 0, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new responder for each case keeps the request count at the end of the loop body to this
    // case alone.
    auto responder =
        startResponder(answerWith(c.answer, c.error_status, c.error_status != 0 ? 1 : 0));
    ASSERT_TRUE(responder);
    const auto before = std::chrono::system_clock::now();
    auto got = PollSNMP("127.0.0.1", "public", responder->port(), fast());
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Must be fatal: the loop below indexes the result by the expected size.
    ASSERT_EQ(got->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const buffer::Sample& s = (*got)[i];
      EXPECT_EQ(s.MetricName, c.want[i].first);
      EXPECT_EQ(s.Value, c.want[i].second);
      EXPECT_EQ(s.DeviceIP, "127.0.0.1");
      EXPECT_EQ(s.Type, buffer::kMetricTypeSNMP);
      EXPECT_EQ(s.CollectedAt, (*got)[0].CollectedAt);
      EXPECT_GE(s.CollectedAt, before);
      EXPECT_LE(s.CollectedAt, after);
    }
    // One request means that the first answer settled the poll; neither an error-status nor an
    // empty answer leads to a retry.
    EXPECT_EQ(responder->requests().size(), 1u);
  }
}

TEST(SNMPTest, SilenceFailsAfterTwoAttemptsOfFiveSeconds) {
  auto responder = startResponder([](const std::vector<Message>&) { return Datagrams{}; });
  ASSERT_TRUE(responder);
  const auto start = Clock::now();
  // Passes no options, so this test runs with the real timeouts and takes about ten seconds.
  auto got = PollSNMP("127.0.0.1", "public", responder->port());
  const auto took = Clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "snmp get on 127.0.0.1: request timeout (after 1 retries)");
  EXPECT_TRUE(got.error().Is(base::ErrorKind::kTimeout));
  // Two waits of 5 seconds make 10; the lower bound allows 100 ms for timer slack, the upper one
  // leaves 4 seconds for a busy machine. A single attempt, or a third one, would fall outside.
  EXPECT_GE(took, milliseconds(9900));
  EXPECT_LT(took, milliseconds(14000));

  const auto reqs = responder->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_GE(reqs[0].RequestID, 0);
  EXPECT_LE(reqs[0].RequestID, 2147483647);
  // The start is not fixed here, so only the range and the step can be checked. The mask covers
  // the wrap: after 2147483647 comes 0.
  EXPECT_EQ(reqs[1].RequestID, (reqs[0].RequestID + 1) & 0x7FFFFFFF);
  EXPECT_EQ(reqs[0].Variables, reqs[1].Variables);
}

TEST(SNMPTest, RequestIdsKeep31Bits) {
  auto responder = startResponder([](const std::vector<Message>&) { return Datagrams{}; });
  ASSERT_TRUE(responder);
  // The first id is 2147483646 + 1 = 2147483647, the largest 31-bit value. The second would be
  // 2147483648, and the mask turns it into 0, so an id never becomes negative as a signed 32-bit
  // integer.
  auto got = PollSNMP("127.0.0.1", "public", responder->port(), fast(2147483646));
  ASSERT_FALSE(got.has_value());
  const auto reqs = responder->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].RequestID, 2147483647);
  EXPECT_EQ(reqs[1].RequestID, 0);
}

TEST(SNMPTest, AnswersThatAreNotOursAreDroppedWithinTheAttempt) {
  // Before the real answer: one to a request-id never sent, our own request
  // echoed back, and an SNMPv1 answer; none of them ends the attempt.
  auto responder = startResponder([](const std::vector<Message>& reqs) -> Datagrams {
    const Message& req = reqs.back();
    Message foreign = ScriptedResponder::Answer(req, allThree(9, 9, 9));
    foreign.RequestID = req.RequestID + 7;
    Message v1 = ScriptedResponder::Answer(req, allThree(8, 8, 8));
    v1.Version = 0;
    // The real answer goes last, so the poller must get past the other three first. Their values
    // of 9 and 8 would show in the sample if one of them were taken. With a start of 1000 the
    // request has id 1001 and the foreign answer 1008.
    return {ScriptedResponder::Encode(foreign), ScriptedResponder::Encode(req),
            ScriptedResponder::Encode(v1),
            ScriptedResponder::Encode(ScriptedResponder::Answer(req, allThree(1, 2, 3)))};
  });
  ASSERT_TRUE(responder);
  auto got = PollSNMP("127.0.0.1", "public", responder->port(), fast(1000));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Value, 1);
  // A second request would mean that one of the dropped datagrams had used up the attempt.
  EXPECT_EQ(responder->requests().size(), 1u);
}

// The responder stays silent until the second request and then answers the first. The poll accepts
// this because runAttempt looks for the id among those of all attempts so far, here 6 and 7, and
// because both attempts share one socket.
TEST(SNMPTest, LateAnswerToTheFirstAttemptIsTakenDuringTheSecond) {
  auto responder = startResponder([](const std::vector<Message>& reqs) -> Datagrams {
    if (reqs.size() < 2) return {};
    return {ScriptedResponder::Encode(ScriptedResponder::Answer(reqs[0], allThree(111, 0, 0)))};
  });
  ASSERT_TRUE(responder);
  auto got = PollSNMP("127.0.0.1", "public", responder->port(), fast(5));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Value, 111);
  const auto reqs = responder->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].RequestID, 6);
  EXPECT_EQ(reqs[1].RequestID, 7);
}

TEST(SNMPTest, UndecodableAnswerEndsTheAttempt) {
  // Shorter than its own length field claims, which gives the "length exceeds the data" text
  // expected below. Declared ahead of the responders because their scripts refer to it.
  const ScriptedResponder::Datagram garbage = {0x30, 0x03, 0x02, 0x01};
  {
    SCOPED_TRACE("both attempts answered with garbage");
    auto responder =
        startResponder([&](const std::vector<Message>&) { return Datagrams{garbage}; });
    ASSERT_TRUE(responder);
    auto got = PollSNMP("127.0.0.1", "public", responder->port(), fast());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              "snmp get on 127.0.0.1: decoding response: reading message: length exceeds the data");
    // Since the last error is not a timeout, get() returns it as it is, without the "after 1
    // retries" text.
    EXPECT_FALSE(got.error().Is(base::ErrorKind::kTimeout));
    EXPECT_EQ(responder->requests().size(), 2u);
  }
  {
    SCOPED_TRACE("garbage first, then a good answer");
    auto responder = startResponder([&](const std::vector<Message>& reqs) -> Datagrams {
      if (reqs.size() == 1) return {garbage};
      return {ScriptedResponder::Encode(ScriptedResponder::Answer(reqs.back(), allThree(1, 2, 3)))};
    });
    ASSERT_TRUE(responder);
    auto got = PollSNMP("127.0.0.1", "public", responder->port(), fast());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->size(), 3u);
    EXPECT_EQ(responder->requests().size(), 2u);
  }
  {
    SCOPED_TRACE("garbage first, then silence: the timeout of the second attempt counts");
    auto responder = startResponder([&](const std::vector<Message>& reqs) -> Datagrams {
      if (reqs.size() == 1) return {garbage};
      return {};
    });
    ASSERT_TRUE(responder);
    auto got = PollSNMP("127.0.0.1", "public", responder->port(), fast());
    ASSERT_FALSE(got.has_value());
    // get() keeps only the error of the latest attempt, so the decoding error of the first one
    // does not appear.
    EXPECT_EQ(got.error().Message(), "snmp get on 127.0.0.1: request timeout (after 1 retries)");
  }
}

TEST(SNMPTest, RefusedPortEndsBothAttemptsWithTheSocketError) {
  // A port that was free a moment ago: the kernel answers port unreachable.
  std::uint16_t port = 0;
  {
    base::Fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(probe.valid());
    // The zeroed port makes bind choose a free one, which getsockname then reads back. The probe
    // closes at the end of this block, so nothing listens on the port during the poll.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&sin), &len), 0);
    port = ntohs(sin.sin_port);
  }
  auto got = PollSNMP("127.0.0.1", "public", port, fast());
  ASSERT_FALSE(got.has_value());
  // The poller's UDP socket is connected, which is why the kernel hands the unreachable port back
  // as a read error instead of leaving the poll to time out.
  EXPECT_EQ(got.error().Message(), "snmp get on 127.0.0.1: reading response: connection refused");
}

TEST(SNMPTest, ConnectErrorNamesTheEffectivePortAndBracketsIPv6) {
  // An IPv6 literal with an unknown zone fails in the resolver without any lookup traffic.
  for (const std::uint16_t port : {std::uint16_t{0}, std::uint16_t{1161}}) {
    // Port 0 stands for 161, and the error text must show the port really used, not the 0 that was
    // passed.
    const std::string p = port == 0 ? "161" : "1161";
    SCOPED_TRACE(p);
    auto got = PollSNMP("fe80::1%nosuchif", "public", port, fast());
    ASSERT_FALSE(got.has_value());
    // Only the dial address puts the host in brackets, where the colons of an IPv6 literal would
    // run into the port. The closing words are glibc's text for a name that does not resolve.
    EXPECT_EQ(got.error().Message(),
              "connecting to fe80::1%nosuchif:" + p +
                  ": error establishing connection to host: dial udp [fe80::1%nosuchif]:" + p +
                  ": lookup fe80::1%nosuchif: Name or service not known");
  }
}

TEST(SNMPTest, IPv6LiteralTargetWorks) {
  auto r = ScriptedResponder::Start("::1", answerWith(allThree(1, 2, 3)));
  // Calls Start directly because startResponder would record a failure, while a machine without
  // IPv6 loopback should only skip this test.
  if (!r.ok()) GTEST_SKIP() << "IPv6 loopback unavailable: " << r.error().Message();
  auto got = PollSNMP("::1", "public", (*r)->port(), fast());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].DeviceIP, "::1");
  EXPECT_EQ((*got)[2].MetricName, "ifOutOctets.1");
}

// The addresses that the resolver gives for `name` as a UDP target, in its
// order, as numeric texts.
std::vector<std::string> resolveUDP(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo lists each address once for every type, so the result would
  // hold duplicates.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  // A failed lookup leaves no list to free; the caller sees it as an empty result.
  if (::getaddrinfo(name, nullptr, &hints, &list) != 0) return {};
  std::vector<std::string> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char host[NI_MAXHOST];
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) ==
        0) {
      out.emplace_back(host);
    }
  }
  ::freeaddrinfo(list);
  return out;
}

TEST(SNMPTest, HostNameIsResolved) {
  // "localhost" is 127.0.0.1 alone on some machines and ::1 first on others
  // (Debian's own /etc/hosts): the responder listens where the name leads.
  const std::vector<std::string> addresses = resolveUDP("localhost");
  ASSERT_FALSE(addresses.empty()) << "localhost does not resolve";
  auto responder = startResponder(answerWith(allThree(1, 2, 3)), addresses.front());
  ASSERT_TRUE(responder);
  auto got = PollSNMP("localhost", "public", responder->port(), fast());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  // DeviceIP is the target as the caller wrote it, not the address it resolved to.
  EXPECT_EQ((*got)[0].DeviceIP, "localhost");
}

// ---- against Debian's snmpd ----

class SnmpdTest : public ::testing::Test {
 protected:
  // Runs before each test, on a fresh fixture. A skip or a fatal failure in here keeps the test
  // body from running, so the bodies can use snmpd_ and port_ without checks.
  void SetUp() override {
    if (::access("/usr/sbin/snmpd", X_OK) != 0) GTEST_SKIP() << "snmpd is not installed";
    snmpd_ = std::make_unique<testutil::Snmpd>("", "127.0.0.1", 0);
    ASSERT_TRUE(snmpd_->ok()) << "snmpd did not come up; log:\n" << snmpd_->log();
    port_ = static_cast<std::uint16_t>(snmpd_->port());
  }

  std::string readLog() const { return snmpd_->log(); }

  std::unique_ptr<testutil::Snmpd> snmpd_;
  std::uint16_t port_ = 0;
};

TEST_F(SnmpdTest, RealAgentGivesThreeSamples) {
  const auto before = std::chrono::system_clock::now();
  auto got = PollSNMP("127.0.0.1", "public", port_);
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 3u) << readLog();
  const struct {
    const char* name;
    const char* oid;
    const char* unit;
  } kWant[] = {{"sysUpTime", kSysUpTime, "ticks"},
               {"ifInOctets.1", kIfIn, "bytes"},
               {"ifOutOctets.1", kIfOut, "bytes"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const buffer::Sample& s = (*got)[i];
    SCOPED_TRACE(kWant[i].name);
    EXPECT_EQ(s.DeviceIP, "127.0.0.1");
    EXPECT_EQ(s.Type, buffer::kMetricTypeSNMP);
    EXPECT_EQ(s.MetricName, kWant[i].name);
    EXPECT_EQ(s.OID, kWant[i].oid);
    EXPECT_EQ(s.Unit, kWant[i].unit);
    // The readings of a live agent cannot be predicted. What holds for ticks and octet counters is
    // that they are whole numbers and not negative.
    EXPECT_GE(s.Value, 0);
    EXPECT_EQ(s.Value, std::floor(s.Value));
    EXPECT_EQ(s.CollectedAt, (*got)[0].CollectedAt);
    EXPECT_GE(s.CollectedAt, before);
    EXPECT_LE(s.CollectedAt, after);
  }
}

// An agent does not answer a wrong community, so the poller cannot tell it from a dead host and
// reports the plain timeout. The short waits are enough, as no answer is expected.
TEST_F(SnmpdTest, WrongCommunityGetsSilenceAndTimesOut) {
  auto got = PollSNMP("127.0.0.1", "not-public", port_, fast());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "snmp get on 127.0.0.1: request timeout (after 1 retries)");
  EXPECT_TRUE(got.error().Is(base::ErrorKind::kTimeout));
}

}  // namespace
}  // namespace agent::collector
