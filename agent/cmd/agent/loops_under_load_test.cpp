// The agent binary's two loops under load, together: the poll task on a
// fast interval enqueueing while the sync loop (a 2-second period, by
// testutil::kFastSyncOption) drains a backlog to a control plane that
// acknowledges slowly. In the ThreadSanitizer build the agent is built with
// it, and any report ends the agent with a non-zero status and fails here.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include "agent/internal/testutil/agent_config.h"
#include "agent/internal/testutil/agent_process.h"
#include "agent/internal/testutil/in_process_control_plane.h"
#include "agent/internal/testutil/netns.h"
#include "agent/internal/testutil/process.h"
#include "agent/internal/testutil/snmp_responder.h"
#include "agent/internal/testutil/stored_samples.h"
#include "agent/internal/testutil/temp_dir.h"
#include "agent/internal/testutil/test_certs.h"

namespace agent::cmd {
namespace {

using Clock = std::chrono::steady_clock;

TEST(LoopsUnderLoadTest, FastPollingAndSlowlyAckedDrainsRunTogetherWithoutAReport) {
  // Away from other programs' ICMP on the host's loopback, when allowed: the
  // agent, its SNMP responder and the control plane share a namespace of
  // their own. Done first, while this process has one thread.
  (void)testutil::EnterPrivateNetns();
  const testutil::TempDir dir;
  const testutil::TlsFiles tls(dir.File("tls"));
  auto responder = testutil::StartCountingResponder();
  ASSERT_NE(responder, nullptr);

  controlplane::Options options = testutil::ControlPlaneOptions(tls);
  options.ack_delay = std::chrono::milliseconds(30);
  std::atomic<std::int64_t> acked{0};
  options.output = [&](std::string_view line) {
    if (line.rfind("batch ", 0) == 0) acked += 1;
  };
  auto server = controlplane::Server::Start(std::move(options));
  ASSERT_TRUE(server.has_value()) << server.error().Message();

  constexpr int kBacklog = 2000;
  ASSERT_TRUE(testutil::WriteBacklog(dir.File("buffer.db"), kBacklog));
  const config::Device device = testutil::SNMPDevice("127.0.0.1", responder->port());
  const std::string cfg = testutil::WriteConfig(
      testutil::MakeAgentConfig(tls, (*server)->address(), {device, device},
                                std::chrono::milliseconds(50), dir.File("buffer.db")),
      dir.File("agent.yaml"));

  testutil::Process agent({VANDREL_AGENT_BIN, testutil::kFastSyncOption, "-config", cfg}, "",
                          dir.File("agent.err"));
  // Both loops busy for a while: the backlog and what polling adds go out in
  // slowly acknowledged batches while the poll task keeps enqueueing. The
  // agent is stopped in the middle of it.
  const auto start = Clock::now();
  std::optional<Clock::time_point> first_ack;
  while (Clock::now() - start < std::chrono::seconds(120)) {
    if (!first_ack && acked.load() > 0) first_ack = Clock::now();
    if (first_ack && acked.load() >= 10 && Clock::now() - *first_ack >= std::chrono::seconds(8)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  agent.Signal(SIGTERM);
  const std::optional<int> status = agent.Wait(std::chrono::seconds(60));
  const std::string log = testutil::ReadFile(dir.File("agent.err"));

  std::cout << "drain passes that failed (deadline or otherwise): "
            << testutil::CountText(dir.File("agent.err"), "sync failed") << "\n";
  const std::size_t first_fail = log.find("sync failed");
  if (first_fail != std::string::npos) {
    std::cout << log.substr(first_fail, log.find('\n', first_fail) - first_fail) << "\n";
  }
  EXPECT_GE(acked.load(), 10) << log;
  EXPECT_TRUE(testutil::ExitedWith(status, 0)) << testutil::DescribeStatus(status) << "\n" << log;
  for (const char* report :
       {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    EXPECT_EQ(log.find(report), std::string::npos) << log;
  }
  EXPECT_NE(log.find("vandrel agent stopped"), std::string::npos) << log;
}

}  // namespace
}  // namespace agent::cmd
