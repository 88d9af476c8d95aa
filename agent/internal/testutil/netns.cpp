#include "agent/internal/testutil/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agent/internal/testutil/process.h"

namespace agent::testutil {

namespace {

constexpr const char* kPrefix = "vdl-";

std::string ipText(std::uint32_t host_order) {
  in_addr a{};
  a.s_addr = htonl(host_order);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string pidText() { return std::to_string(::getpid()); }

// Namespaces, with their /etc/netns files, left behind by test processes
// that died without cleaning up (a crash, a kill at a ctest timeout): their
// names start with the prefix and the pid of a process that is gone.
void removeStaleNamespaces() {
  const std::string prefix = kPrefix;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/var/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
    if (pid <= 0 || *end != '-' || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
      continue;
    }
    RunCommand({"ip", "netns", "del", name});
    std::filesystem::remove_all("/etc/netns/" + name, ec);
  }
}

std::atomic<int> g_netns_serial{0};
std::atomic<int> g_link_serial{0};

}  // namespace

std::vector<std::string> ExecIn(const std::string& netns, std::vector<std::string> argv) {
  if (netns.empty()) return argv;
  std::vector<std::string> out = {"ip", "netns", "exec", netns};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool NetnsAvailable(std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root to create network namespaces";
    return false;
  }
  if (RunCommand({"ip", "netns", "list"}) != 0) {
    *why = "`ip netns` does not work here";
    return false;
  }
  return true;
}

Netns::Netns(const std::string& tag)
    : name_(kPrefix + pidText() + "-" + std::to_string(g_netns_serial.fetch_add(1)) + "-" + tag) {
  removeStaleNamespaces();
  created_ = RunCommand({"ip", "netns", "add", name_}) == 0 &&
             RunCommand({"ip", "-n", name_, "link", "set", "lo", "up"}) == 0;
}

Netns::~Netns() {
  if (created_) {
    // Processes of the caller's still in here (started through Exec) go
    // first; deleting the namespace takes its veth ends with it.
    RunCommand({"sh", "-c", "ip netns pids '" + name_ + "' | xargs -r kill -9"});
    RunCommand({"ip", "netns", "del", name_});
  }
  std::error_code ec;
  std::filesystem::remove_all(EtcDir(), ec);
}

std::vector<std::string> Netns::Exec(std::vector<std::string> argv) const {
  return ExecIn(name_, std::move(argv));
}

int Netns::Run(std::vector<std::string> argv) const { return RunCommand(Exec(std::move(argv))); }

void Netns::WriteEtcFile(const std::string& relative_path, const std::string& content) const {
  const std::filesystem::path path = std::filesystem::path(EtcDir()) / relative_path;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  WriteFileAtomically(path.string(), content);
}

bool Netns::SetSilent(bool silent) const {
  return Run({"sysctl", "-q", "-w",
              std::string("net.ipv4.icmp_echo_ignore_all=") + (silent ? "1" : "0")}) == 0;
}

bool EnterPrivateNetns() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return RunCommand({"ip", "link", "set", "lo", "up"}) == 0;
}

bool InNetns(const Netns& ns, const std::function<void()>& fn) {
  bool joined = false;
  std::thread t([&] {
    const int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    joined = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (joined) fn();
  });
  t.join();
  return joined;
}

VethLink::VethLink(const Netns* a, const Netns* b, int index) : a_(a), b_(b) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  // Slots 0 to 3 for explicit indexes, 4 to 15 handed out in turn.
  const std::uint32_t slot = index >= 0 ? static_cast<std::uint32_t>(index) % 4
                                        : 4 + static_cast<std::uint32_t>(g_link_serial++) % 12;
  // A /30 in 10.64.0.0/10 picked by the pid and the slot, so that test
  // processes running side by side get different subnets.
  const std::uint32_t base = 0x0A400000u | ((pid % (1u << 16)) << 6) | (slot << 2);
  a_ip_ = ipText(base + 1);
  b_ip_ = ipText(base + 2);
  // At most 15 characters; the slot is one hex digit, so names never clash.
  static constexpr char kHex[] = "0123456789abcdef";
  a_if_ = "vx" + pidText() + kHex[slot] + "a";
  b_if_ = "vx" + pidText() + kHex[slot] + "b";
  const auto in = [](const Netns* ns, std::vector<std::string> argv) {
    if (ns == nullptr) return argv;
    argv.insert(argv.begin() + 1, {"-n", ns->name()});
    return argv;
  };
  const std::vector<std::vector<std::string>> steps = {
      in(a,
         {"ip", "link", "add", a_if_, "type", "veth", "peer", "name", b_if_, "netns", b->name()}),
      in(a, {"ip", "addr", "add", a_ip_ + "/30", "dev", a_if_}),
      in(a, {"ip", "link", "set", a_if_, "up"}),
      in(b, {"ip", "addr", "add", b_ip_ + "/30", "dev", b_if_}),
      in(b, {"ip", "link", "set", b_if_, "up"}),
  };
  ok_ = true;
  for (const auto& step : steps) {
    if (RunCommand(step) != 0) {
      error_ = "failed:";
      for (const auto& s : step) error_ += " " + s;
      ok_ = false;
      break;
    }
  }
}

VethLink::~VethLink() {
  // Deleting one end removes the pair; gone already when a namespace went.
  std::vector<std::string> argv = {"ip", "link", "del", a_if_};
  if (a_ != nullptr) argv.insert(argv.begin() + 1, {"-n", a_->name()});
  RunCommand(argv);
}

bool VethLink::SetBUp(bool up) const {
  return RunCommand({"ip", "-n", b_->name(), "link", "set", b_if_, up ? "up" : "down"}) == 0;
}

NetnsHost::NetnsHost(const std::string& tag) : ns_(tag) {
  if (ns_.ok()) link_ = std::make_unique<VethLink>(nullptr, &ns_);
}

NetnsHost::~NetnsHost() = default;

}  // namespace agent::testutil
