// The ICMP probe against a host in a network namespace of the test's own,
// joined to ours by a veth pair with a /30 that exists only between its two
// ends. Needs root; skips otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/collector/icmp.h"
#include "agent/internal/collector/sys.h"

namespace agent::collector {
namespace {

using Clock = std::chrono::steady_clock;

int run(const std::string& cmd) {
  const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return rc == -1 ? -1 : WEXITSTATUS(rc);
}

class IcmpNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    const auto pid = static_cast<std::uint32_t>(::getpid());
    ns_ = "vdl-icmp-" + std::to_string(pid);
    host_if_ = "vdh" + std::to_string(pid);
    ns_if_ = "vdn" + std::to_string(pid);
    // A /30 in 10.128.0.0/9 picked by the pid, so that concurrent runs differ.
    const std::uint32_t base = 0x0A800000u | ((pid % (1u << 21)) << 2);
    host_ip_ = ipText(base + 1);
    ns_ip_ = ipText(base + 2);
    if (run("ip netns add " + ns_) != 0) GTEST_SKIP() << "ip netns add fails here";
    created_ = true;
    const std::string steps[] = {
        "ip link add " + host_if_ + " type veth peer name " + ns_if_ + " netns " + ns_,
        "ip addr add " + host_ip_ + "/30 dev " + host_if_,
        "ip link set " + host_if_ + " up",
        "ip -n " + ns_ + " addr add " + ns_ip_ + "/30 dev " + ns_if_,
        "ip -n " + ns_ + " link set " + ns_if_ + " up",
        "ip -n " + ns_ + " link set lo up",
    };
    for (const std::string& step : steps) ASSERT_EQ(run(step), 0) << step;
  }

  void TearDown() override {
    if (!created_) return;
    // Deleting the namespace takes the veth pair with it; the host end is
    // removed explicitly too in case the pair was only half made.
    (void)run("ip netns del " + ns_);
    (void)run("ip link del " + host_if_);
  }

  static std::string ipText(std::uint32_t host_order) {
    in_addr a{};
    a.s_addr = htonl(host_order);
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
  }

  // A raw ICMP socket inside the namespace, opened by a helper thread that
  // joins it; the socket stays in the namespace it was made in.
  Fd rawSocketInNamespace() {
    Fd result;
    std::thread t([&] {
      const Fd ns(::open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns.valid() || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
      result = Fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    });
    t.join();
    return result;
  }

  std::string ns_, host_if_, ns_if_, host_ip_, ns_ip_;
  bool created_ = false;
};

TEST_F(IcmpNetnsTest, HostInNamespaceAnswersAndGetsFifteenBytes) {
  const Fd capture = rawSocketInNamespace();
  ASSERT_TRUE(capture.valid()) << "cannot open a raw socket inside " << ns_;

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
  ASSERT_EQ(run("ip netns exec " + ns_ + " sysctl -w net.ipv4.icmp_echo_ignore_all=1"), 0);
  const auto start = Clock::now();
  auto got = PollICMP(ns_ip_);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "no icmp reply from " + ns_ip_ + ": i/o timeout");
  EXPECT_TRUE(got.error().Is(base::ErrorKind::kTimeout));
  EXPECT_GE(took, std::chrono::milliseconds(2950));
  EXPECT_LT(took, std::chrono::milliseconds(4500));
}

}  // namespace
}  // namespace agent::collector
