// Start: time from exec to the first echo request on the wire, for the agent
// binary with alerting off and on (no alert sent), and for the floor: a
// program linked with gRPC++, protobuf and SQLite only that sends its echo
// first thing in main (vandrel_bench_start_baseline). The programs run in one
// network namespace; a raw ICMP socket in the other end of a veth link takes
// the kernel's receive time stamp (SO_TIMESTAMPNS) of the request, and the
// start is the wall-clock time just before the fork.
#include <arpa/inet.h>
#include <netinet/ip.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "agent/internal/buffer/sqlite.h"
#include "agent/internal/collector/icmp.h"
#include "agent/internal/testutil/netns.h"
#include "bench/bench.h"
#include "bench/common.h"

namespace vbench {

namespace {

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
  Process child(argv, "", err_file);
  const std::int64_t t1 = awaitEcho(fd, from, 10000);
  child.Signal(SIGTERM);
  (void)WaitOrKill(child, std::chrono::seconds(10));
  if (t1 < 0) Fail("no echo request from " + argv[0] + ":\n" + ReadFile(err_file));
  return static_cast<double>(t1 - t0) / 1e6;
}

}  // namespace

// start [REPS]
int Start(const std::vector<std::string>& args) {
  const int reps = args.size() > 0 ? std::stoi(args[0]) : 15;
  EnterPrivateNetns();
  const agent::testutil::NetnsHost host("start");
  if (!host.ok()) Fail("cannot set up a host on a veth link");
  const TlsFiles certs;
  const TempDir dir;
  {
    // The agent starts on an existing buffer, as after a restart.
    auto buf = agent::buffer::Buffer::Open(dir.File("buffer.db"));
    if (!buf.ok()) Fail(buf.error().Message());
  }
  const DeviceConfig device = Device(host.address(), agent::testutil::FreeUdpPort());
  const std::string cfg_off = WriteAgentConfig(dir.File("agent-off.yaml"), "127.0.0.1:1", certs,
                                               {device}, "60s", dir.File("buffer.db"));
  const std::string cfg_on = WriteAgentConfig(dir.File("agent-on.yaml"), "127.0.0.1:1", certs,
                                              {device}, "60s", dir.File("buffer.db"), true);
  int fd = -1;
  agent::testutil::InNetns(host.netns(),
                           [&] { fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); });
  const int on = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    Fail("cannot open the capturing socket");
  }
  in_addr a{};
  inet_pton(AF_INET, host.peer_address().c_str(), &a);
  // Neighbour entries in place before the first timed run.
  if (!agent::collector::PollICMP(host.address()).ok()) Fail("no echo reply across the veth link");

  struct Side {
    std::vector<std::string> argv;
    std::string err;
    std::vector<double> ms;
  };
  Side sides[] = {
      {{AgentBinary(), "-config", cfg_off}, dir.File("agent-off.err"), {}},
      {{AgentBinary(), "-config", cfg_on}, dir.File("agent-on.err"), {}},
      {{StartBaselineBinary(), host.address()}, dir.File("floor.err"), {}},
  };
  for (const Side& side : sides) (void)measure(fd, a.s_addr, side.argv, side.err);  // page cache
  // Rounds of one run each, in a rotating order, so that every side goes
  // first, second and third equally often.
  for (int r = 0; r < reps; ++r) {
    for (int k = 0; k < 3; ++k) {
      Side& side = sides[(r + k) % 3];
      side.ms.push_back(measure(fd, a.s_addr, side.argv, side.err));
    }
  }
  ::close(fd);
  // Each agent run is paired with the floor's run of the same round, so that
  // both see the same machine; the figure is the median of the rounds' ratios.
  const std::vector<double>& floor_ms = sides[2].ms;
  const char* const names[] = {"alerting off", "alerting on, no alert sent"};
  std::string spreads;
  for (int i = 0; i < 2; ++i) {
    std::vector<double> ratio;
    for (std::size_t k = 0; k < floor_ms.size(); ++k) ratio.push_back(sides[i].ms[k] / floor_ms[k]);
    const double m = Median(ratio);
    Report(std::string("Start: exec to first echo, ") + names[i],
           Fixed(Median(sides[i].ms), 2) + " ms",
           Fixed(Median(floor_ms), 2) + " ms (gRPC++, protobuf, SQLite; echo first in main)",
           Fixed(m, 3), "<= 1.25", m <= 1.25);
    spreads += std::string(i ? "; " : "") + names[i] + ": ratios " + Spread(ratio, 3) + ", " +
               Spread(sides[i].ms, 1) + " ms";
  }
  Note("Start: " + std::to_string(reps) +
       " rounds of three runs in rotating order; ratio = median of the rounds' ratios (" + spreads +
       "; floor " + Spread(floor_ms, 1) +
       " ms); existing buffer file; echo seen by a raw socket at the far end of a veth link");
  return 0;
}

}  // namespace vbench
