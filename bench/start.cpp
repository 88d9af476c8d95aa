// Start: time from exec to the first echo request on the wire, for the agent
// binary and for a program linked with the same libraries that sends its echo
// first thing in main (vandrel_bench_start_baseline). The programs run in one
// network namespace; a raw ICMP socket in the other end of a veth link takes
// the kernel's receive time stamp (SO_TIMESTAMPNS) of the request, and the
// start is the wall-clock time just before posix_spawn.
#include <arpa/inet.h>
#include <netinet/ip.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "agent/internal/buffer/sqlite.h"
#include "agent/internal/collector/icmp.h"
#include "bench/bench.h"
#include "bench/common.h"

namespace vbench {

namespace {

std::string nsName() {
  const char* prefix = std::getenv("VBENCH_NS_PREFIX");
  return std::string(prefix != nullptr ? prefix : "vbench") + "-" + std::to_string(::getpid());
}

std::int64_t realtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void drainSocket(int fd) {
  char buf[2048];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

// Waits for an echo request carrying "vandrel" from `from`; returns the
// kernel's receive time in wall-clock nanoseconds, or -1 after `timeout_ms`.
std::int64_t awaitEcho(int fd, std::uint32_t from, int timeout_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < until) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    unsigned char data[2048];
    char control[256];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 20) continue;
    const std::size_t hl = static_cast<std::size_t>(data[0] & 0x0F) * 4;
    std::uint32_t src = 0;
    std::memcpy(&src, data + 12, 4);
    if (src != from || static_cast<std::size_t>(n) < hl + 15 || data[hl] != 8) continue;
    if (std::memcmp(data + hl + 8, "vandrel", 7) != 0) continue;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
      }
    }
  }
  return -1;
}

double measure(int fd, std::uint32_t from, const std::vector<std::string>& argv,
               const std::string& err_file) {
  drainSocket(fd);
  const std::int64_t t0 = realtimeNs();
  Child child(argv, "", err_file);
  const std::int64_t t1 = awaitEcho(fd, from, 10000);
  child.Signal(SIGTERM);
  (void)child.Wait(std::chrono::seconds(10));
  if (t1 < 0) Fail("no echo request from " + argv[0] + ":\n" + ReadFile(err_file));
  return static_cast<double>(t1 - t0) / 1e6;
}

}  // namespace

// start [REPS]
int Start(const std::vector<std::string>& args) {
  const int reps = args.size() > 0 ? std::stoi(args[0]) : 15;
  const VethPair net(nsName());
  const Certs certs;
  const agent::testutil::TempDir dir;
  {
    // The agent starts on an existing buffer, as after a restart.
    auto buf = agent::buffer::Buffer::Open(dir.File("buffer.db"));
    if (!buf) Fail(buf.error().Message());
  }
  const std::string cfg =
      WriteAgentConfig(dir.File("agent.yaml"), "127.0.0.1:1", certs,
                       {DeviceSpec{net.b_ip(), FreeUdpPort()}}, "60s", dir.File("buffer.db"));
  const int fd = net.SocketInB(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  const int on = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    Fail("cannot open the capturing socket");
  }
  in_addr a{};
  inet_pton(AF_INET, net.a_ip().c_str(), &a);
  // Neighbour entries in place before the first timed run.
  if (!agent::collector::PollICMP(net.b_ip())) Fail("no echo reply across the veth link");

  const std::vector<std::string> agent_argv = {AgentBinary(), "-config", cfg};
  const std::vector<std::string> base_argv = {StartBaselineBinary(), net.b_ip()};
  (void)measure(fd, a.s_addr, agent_argv, dir.File("agent.err"));  // warm the page cache
  (void)measure(fd, a.s_addr, base_argv, dir.File("base.err"));
  std::vector<double> agent_ms, base_ms;
  for (int r = 0; r < reps; ++r) {
    if (r % 2 == 0) {
      agent_ms.push_back(measure(fd, a.s_addr, agent_argv, dir.File("agent.err")));
      base_ms.push_back(measure(fd, a.s_addr, base_argv, dir.File("base.err")));
    } else {
      base_ms.push_back(measure(fd, a.s_addr, base_argv, dir.File("base.err")));
      agent_ms.push_back(measure(fd, a.s_addr, agent_argv, dir.File("agent.err")));
    }
  }
  ::close(fd);
  // Each agent run is paired with the baseline run next to it, so that both
  // see the same machine; the figure is the median of the pairs' ratios.
  std::vector<double> pair_ratio;
  for (std::size_t i = 0; i < agent_ms.size(); ++i) pair_ratio.push_back(agent_ms[i] / base_ms[i]);
  const double m = Median(pair_ratio);
  Report("Start: exec to first echo", Fixed(Median(agent_ms), 2) + " ms",
         Fixed(Median(base_ms), 2) + " ms (echo first in main)", Fixed(m, 3), "<= 1.25",
         m <= 1.25);
  Note("Start: " + std::to_string(reps) +
       " pairs of runs, alternating which goes first; ratio = median of the pairs' ratios (" +
       Spread(pair_ratio, 3) + "; agent " + Spread(agent_ms, 1) + " ms, baseline " +
       Spread(base_ms, 1) + " ms); existing buffer file; echo seen by a raw socket at the far "
       "end of a veth link");
  return 0;
}

}  // namespace vbench
