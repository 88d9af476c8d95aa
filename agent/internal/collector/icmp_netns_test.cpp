// The ICMP probe against a host in a network namespace of the test's own,
// joined to ours by a veth pair with a /30 that exists only between its two
// ends. Needs root; skips otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/sys.h"
#include "agent/internal/collector/icmp.h"
#include "agent/internal/collector/icmp_internal.h"
#include "agent/internal/testutil/icmp_responder.h"
#include "agent/internal/testutil/netns.h"

namespace agent::collector {
namespace {

using Clock = std::chrono::steady_clock;

class IcmpNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testutil::NetnsAvailable(&why)) GTEST_SKIP() << why;
    host_ = std::make_unique<testutil::NetnsHost>("icmp");
    ASSERT_TRUE(host_->ok()) << "cannot make the namespace host";
    ns_ip_ = host_->address();
    host_ip_ = host_->peer_address();
  }

  // A raw ICMP socket inside the namespace; it stays there once made.
  base::Fd rawSocketInNamespace() {
    base::Fd result;
    testutil::InNetns(host_->netns(), [&] {
      result = base::Fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    });
    return result;
  }

  std::unique_ptr<testutil::NetnsHost> host_;
  std::string host_ip_, ns_ip_;
};

TEST_F(IcmpNetnsTest, HostInNamespaceAnswersAndGetsFifteenBytes) {
  const base::Fd capture = rawSocketInNamespace();
  ASSERT_TRUE(capture.valid()) << "cannot open a raw socket inside " << host_->name();

  const auto before = std::chrono::system_clock::now();
  auto got = PollICMP(ns_ip_);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->DeviceIP, ns_ip_);
  EXPECT_EQ(got->MetricName, "icmp_rtt_ms");
  EXPECT_EQ(got->Unit, "ms");
  EXPECT_EQ(got->Type, buffer::kMetricTypeICMP);
  EXPECT_GE(got->CollectedAt, before);
  EXPECT_GE(got->Value, 0.0);
  EXPECT_LT(got->Value, 3000.0);

  // What reached the namespace: an IPv4 header and exactly our 15 bytes.
  std::vector<std::uint8_t> buf(1500);
  std::vector<std::uint8_t> request;
  for (int i = 0; i < 10 && request.empty(); ++i) {
    pollfd pfd{capture.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 1000) <= 0) break;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(capture.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    const auto icmp =
        stripIPv4Header(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    if (!icmp.empty() && icmp[0] == kICMPTypeEcho) {
      request.assign(icmp.begin(), icmp.end());
      char from_text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof from_text);
      EXPECT_EQ(std::string(from_text), host_ip_);
      EXPECT_EQ(static_cast<std::size_t>(n) - request.size(), 20u);
      EXPECT_EQ(((buf[2] << 8) | buf[3]), 35);  // IPv4 total length
    }
  }
  ASSERT_EQ(request.size(), 15u);
  const auto id = static_cast<std::uint16_t>(::getpid() & 0xFFFF);
  const std::vector<std::uint8_t> head = {0x08, 0x00};
  EXPECT_EQ(std::vector<std::uint8_t>(request.begin(), request.begin() + 2), head);
  EXPECT_EQ(internetChecksum(request), 0) << "checksum does not verify";
  EXPECT_EQ((request[4] << 8) | request[5], id);
  EXPECT_EQ(request[6], 0x00);
  EXPECT_EQ(request[7], 0x01);
  EXPECT_EQ(std::string(request.begin() + 8, request.end()), "vandrel");
}

TEST_F(IcmpNetnsTest, SilentHostGivesNoReplyAfterThreeSeconds) {
  ASSERT_TRUE(host_->netns().SetSilent(true));
  const auto start = Clock::now();
  auto got = PollICMP(ns_ip_);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "no icmp reply from " + ns_ip_ + ": i/o timeout");
  EXPECT_TRUE(got.error().Is(base::ErrorKind::kTimeout));
  EXPECT_GE(took, std::chrono::milliseconds(2950));
  EXPECT_LT(took, std::chrono::milliseconds(4500));
}

// A device whose ICMP is scripted: before (or instead of) its echo reply it
// sends messages of its own. Only an error about our request is an answer;
// the rest is the device's own business, and the time is the reply's.
TEST(IcmpScriptedDeviceTest, OnlyMessagesAboutOurRequestCount) {
  std::string why;
  if (!testutil::NetnsAvailable(&why)) GTEST_SKIP() << why;
  using Responder = testutil::IcmpResponder;
  using Bytes = Responder::Bytes;
  constexpr auto kLate = std::chrono::milliseconds(300);
  const auto other_id = static_cast<std::uint16_t>(echoIdentifier() ^ 0x5A5A);
  const struct {
    const char* name;
    std::vector<Responder::Step> script;
    std::string err;  // with <ip> for the device's address; empty: success
  } kCases[] = {
      {"the device's own echo request, then our reply",
       {{std::chrono::milliseconds(0),
         [&](const Bytes&) { return Responder::EchoRequest(other_id, 1); }},
        {kLate, Responder::EchoReply}},
       ""},
      {"port unreachable about a UDP datagram, then our reply",
       {{std::chrono::milliseconds(0),
         [](const Bytes& req) {
           return Responder::ErrorAbout(3, 3, Responder::UdpLike(req, 40000, 161));
         }},
        {kLate, Responder::EchoReply}},
       ""},
      {"host unreachable about our request",
       {{std::chrono::milliseconds(0),
         [](const Bytes& req) { return Responder::ErrorAbout(3, 1, req); }},
        {kLate, Responder::EchoReply}},
       "unexpected icmp reply type destination unreachable from <ip>"},
      // Errors the kernel also reports on a connected socket as a pending
      // socket error, ahead of the message itself.
      {"port unreachable about our request",
       {{std::chrono::milliseconds(0),
         [](const Bytes& req) { return Responder::ErrorAbout(3, 3, req); }},
        {kLate, Responder::EchoReply}},
       "unexpected icmp reply type destination unreachable from <ip>"},
      {"parameter problem about our request",
       {{std::chrono::milliseconds(0),
         [](const Bytes& req) { return Responder::ErrorAbout(12, 0, req); }},
        {kLate, Responder::EchoReply}},
       "unexpected icmp reply type parameter problem from <ip>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::NetnsHost device("icmpscript");
    ASSERT_TRUE(device.ok());
    const Responder responder(device.netns(), c.script);
    ASSERT_TRUE(responder.ok());
    auto got = PollICMP(device.address());
    if (c.err.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      if (!got.ok()) continue;
      EXPECT_GE(got->Value, static_cast<double>(kLate.count()));
      EXPECT_LT(got->Value, 3000.0);
    } else {
      std::string want = c.err;
      want.replace(want.find("<ip>"), 4, device.address());
      EXPECT_EQ(got.has_value() ? "success" : got.error().Message(), want);
    }
  }
}

// Every raw ICMP socket of a host is handed a copy of every ICMP message the
// host receives. With 256 probes in flight over 1,000 loopback addresses the
// copies of the others' requests and replies must not crowd a probe's own
// reply out of its socket: each address answers, so each probe succeeds.
TEST(IcmpFanOutTest, ManyProbesInFlightAllGetTheirReply) {
  std::string why;
  if (!testutil::NetnsAvailable(&why)) GTEST_SKIP() << why;
  const testutil::Netns ns("icmpfan");
  ASSERT_TRUE(ns.ok());
  constexpr int kDevices = 1000;
  constexpr int kInFlight = 256;
  constexpr int kPasses = 3;
  std::mutex mu;
  std::vector<std::string> failures;  // guarded by mu
  ASSERT_TRUE(testutil::InNetns(ns, [&] {
    for (int pass = 0; pass < kPasses; ++pass) {
      std::atomic<int> next{0};
      // Threads started here are in the namespace too.
      std::vector<std::thread> workers;
      for (int t = 0; t < kInFlight; ++t) {
        workers.emplace_back([&] {
          for (int i = next++; i < kDevices; i = next++) {
            const std::string ip =
                "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
            const auto got = PollICMP(ip);
            if (got.ok()) continue;
            const std::lock_guard lock(mu);
            failures.push_back(got.error().Message());
          }
        });
      }
      for (std::thread& w : workers) w.join();
    }
  }));
  EXPECT_EQ(failures.size(), 0u) << "the first: " << (failures.empty() ? "" : failures[0]);
}

}  // namespace
}  // namespace agent::collector
