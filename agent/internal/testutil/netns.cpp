#include "agent/internal/testutil/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace agent::testutil {

namespace {

std::atomic<int> g_counter{0};

std::string ipText(std::uint32_t host_order) {
  in_addr a{};
  a.s_addr = htonl(host_order);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

int Run(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return rc == -1 ? -1 : WEXITSTATUS(rc);
}

Subprocess::Subprocess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& log_path) {
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env_store = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  env_store.insert(env_store.end(), env.begin(), env.end());
  std::vector<char*> cenv;
  for (auto& e : env_store) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

Subprocess::~Subprocess() { Kill(SIGKILL); }

bool Subprocess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Subprocess::Kill(int sig) {
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  if (sig == SIGKILL) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

bool NetnsHost::Available(std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root to create network namespaces";
    return false;
  }
  if (Run("ip netns list") != 0) {
    *why = "`ip netns` does not work here";
    return false;
  }
  return true;
}

NetnsHost::NetnsHost(const std::string& tag) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const auto n = static_cast<std::uint32_t>(g_counter.fetch_add(1));
  const std::string id = std::to_string(pid) + "-" + std::to_string(n);
  ns_ = "vdl-" + tag + "-" + id;
  // Interface names are limited to 15 characters.
  const std::string short_id = std::to_string(pid % 100000) + "x" + std::to_string(n % 100);
  host_if_ = "vth" + short_id;
  ns_if_ = "vtn" + short_id;
  // A /30 in 10.64.0.0/10 chosen by pid and counter, so parallel runs differ.
  const std::uint32_t slot = (pid * 16 + n) % (1u << 20);
  const std::uint32_t base = 0x0A400000u | (slot << 2);
  host_ip_ = ipText(base + 1);
  ns_ip_ = ipText(base + 2);
  if (Run("ip netns add " + ns_) != 0) return;
  const std::string steps[] = {
      "ip link add " + host_if_ + " type veth peer name " + ns_if_ + " netns " + ns_,
      "ip addr add " + host_ip_ + "/30 dev " + host_if_,
      "ip link set " + host_if_ + " up",
      "ip -n " + ns_ + " addr add " + ns_ip_ + "/30 dev " + ns_if_,
      "ip -n " + ns_ + " link set " + ns_if_ + " up",
      "ip -n " + ns_ + " link set lo up",
  };
  for (const std::string& step : steps) {
    if (Run(step) != 0) return;
  }
  ok_ = true;
}

NetnsHost::~NetnsHost() {
  // Processes started with Exec in the background are the caller's; deleting
  // the namespace takes the veth pair with it.
  (void)Run("ip netns pids " + ns_ + " | xargs -r kill -9");
  (void)Run("ip netns del " + ns_);
  (void)Run("ip link del " + host_if_);
}

void NetnsHost::SetLink(bool up) {
  (void)Run("ip link set " + host_if_ + (up ? " up" : " down"));
}

void NetnsHost::SetSilent(bool silent) {
  (void)Exec(std::string("sysctl -w net.ipv4.icmp_echo_ignore_all=") + (silent ? "1" : "0"));
}

int NetnsHost::Exec(const std::string& command) const {
  return Run("ip netns exec " + ns_ + " " + command);
}

std::uint16_t FreeLoopbackPort(bool udp) {
  const int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) == 0) {
    port = ntohs(sin.sin_port);
  }
  ::close(fd);
  return port;
}

Snmpd::Snmpd(const std::string& address, std::uint16_t port, const std::string& netns) {
  // Bounded: a port taken between the probe and snmpd's bind gets another try.
  for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
    port_ = port != 0 ? port : FreeLoopbackPort(true);
    dir_.Write("snmpd.conf", "agentAddress udp:" + address + ":" + std::to_string(port_) +
                                 "\nrocommunity public\n");
    const std::string log_path = dir_.File("snmpd.log");
    std::vector<std::string> argv;
    if (!netns.empty()) argv = {"/usr/bin/ip", "netns", "exec", netns};
    const std::vector<std::string> snmpd = {"/usr/sbin/snmpd", "-f", "-C", "-c",
                                            dir_.File("snmpd.conf"), "-m", "", "-Lo"};
    argv.insert(argv.end(), snmpd.begin(), snmpd.end());
    process_ = std::make_unique<Subprocess>(
        argv, std::vector<std::string>{"SNMP_PERSISTENT_DIR=" + dir_.path(), "MIBS="}, log_path);
    // Ready once it logs its version line, in about 0.2 s; at most 10 s.
    for (int i = 0; i < 200 && process_->running(); ++i) {
      if (log().find("NET-SNMP version") != std::string::npos) {
        ok_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ok_) process_.reset();
  }
}

Snmpd::~Snmpd() { process_.reset(); }

std::string Snmpd::log() const {
  std::ifstream in(dir_.File("snmpd.log"));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace agent::testutil
