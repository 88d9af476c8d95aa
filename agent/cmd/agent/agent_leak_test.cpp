// A leak check of the agent binary through a whole life: start, registration,
// drain of a backlog, polling, stop. The agent leaves with _exit, which skips
// LeakSanitizer's exit-time check, so the check is valgrind's memcheck on the
// plain build (skipped in sanitizer builds): no block definitely lost and no
// memory error. The agent runs with testutil::kFastSyncOption so that it
// registers and drains within seconds.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>

#include "agent/internal/testutil/agent_config.h"
#include "agent/internal/testutil/agent_process.h"
#include "agent/internal/testutil/in_process_control_plane.h"
#include "agent/internal/testutil/netns.h"
#include "agent/internal/testutil/process.h"
#include "agent/internal/testutil/snmp_responder.h"
#include "agent/internal/testutil/stored_samples.h"
#include "agent/internal/testutil/temp_dir.h"
#include "agent/internal/testutil/test_certs.h"
#include "agent/internal/testutil/wait.h"

namespace agent::cmd {
namespace {

using namespace std::chrono_literals;

bool haveValgrind() { return testutil::RunCommand({"valgrind", "--version"}) == 0; }

// Whether valgrind has tools for the processor the agent was built for: a
// cross build's (arm64) agent needs valgrind's tools for that processor,
// which this machine's valgrind (amd64) lacks; Debian's valgrind package
// cannot be installed for a second architecture beside it.
bool valgrindRunsTheAgent() {
  return testutil::RunCommand({"sh", "-c",
                               "valgrind --tool=none -q " VANDREL_AGENT_BIN
                               " -h 2>&1 | grep -q 'failed to start tool'"}) != 0;
}

TEST(AgentLeakTest, StartRegistrationDrainAndStopLoseNoMemory) {
#ifdef VANDREL_SANITIZED_BUILD
  GTEST_SKIP() << "valgrind does not run sanitizer builds";
#endif
  if (!haveValgrind()) GTEST_SKIP() << "valgrind is not installed";
  if (!valgrindRunsTheAgent()) {
    GTEST_SKIP() << "valgrind has no tools for the agent's processor (a cross build run under "
                    "emulation; Debian's valgrind is for one architecture at a time)";
  }
  // Away from other programs' ICMP on the host's loopback, when allowed: the
  // agent, its SNMP responder and the control plane share a namespace of
  // their own. Done first, while this process has one thread.
  (void)testutil::EnterPrivateNetns();
  const testutil::TempDir dir;
  const testutil::TlsFiles tls(dir.File("tls"));
  auto responder = testutil::StartCountingResponder();
  ASSERT_NE(responder, nullptr);
  std::atomic<int> registrations{0}, batches{0};
  controlplane::Options options = testutil::ControlPlaneOptions(tls);
  options.output = [&](std::string_view line) {
    if (line.rfind("registered ", 0) == 0) ++registrations;
    if (line.rfind("batch ", 0) == 0) ++batches;
  };
  auto server = controlplane::Server::Start(std::move(options));
  ASSERT_TRUE(server.has_value()) << server.error().Message();

  ASSERT_TRUE(testutil::WriteBacklog(dir.File("buffer.db"), 600));
  const config::Device device = testutil::SNMPDevice("127.0.0.1", responder->port());
  const std::string cfg = testutil::WriteConfig(
      testutil::MakeAgentConfig(tls, (*server)->address(), {device, device},
                                std::chrono::milliseconds(500), dir.File("buffer.db")),
      dir.File("agent.yaml"));
  testutil::Process agent({"valgrind", "--tool=memcheck", "--leak-check=full",
                           "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite",
                           "--error-exitcode=99", "--log-file=" + dir.File("valgrind.log"),
                           VANDREL_AGENT_BIN, testutil::kFastSyncOption, "-config", cfg},
                          "", dir.File("agent.err"));
  // Registered, the backlog (three batches) drained, and one more pass.
  const bool drained = testutil::WaitFor(
      [&] {
        return testutil::ReadFile(dir.File("agent.err")).find("synced buffered samples") !=
               std::string::npos;
      },
      180s);
  const std::size_t streams = (*server)->Streams().size();
  (*server)->WaitForStreams(streams + 1, std::chrono::seconds(60));
  agent.Signal(SIGTERM);
  const std::optional<int> status = agent.Wait(120s);
  const std::string report = testutil::ReadFile(dir.File("valgrind.log"));
  const std::string log = testutil::ReadFile(dir.File("agent.err"));

  // The summary lines, for the test's output.
  for (const char* key :
       {"ERROR SUMMARY", "definitely lost", "indirectly lost", "still reachable"}) {
    const std::size_t at = report.find(key);
    if (at != std::string::npos) std::cout << report.substr(at, report.find('\n', at) - at) << "\n";
  }
  EXPECT_TRUE(drained) << log;
  EXPECT_GE(registrations.load(), 1);
  EXPECT_GE(batches.load(), 3);
  EXPECT_TRUE(testutil::ExitedWith(status, 0)) << testutil::DescribeStatus(status) << "\n"
                                               << report << "\n"
                                               << log;
  EXPECT_TRUE(report.find("definitely lost: 0 bytes") != std::string::npos ||
              report.find("no leaks are possible") != std::string::npos)
      << report;
  EXPECT_NE(log.find("vandrel agent stopped"), std::string::npos) << log;
}

}  // namespace
}  // namespace agent::cmd
