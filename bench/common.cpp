#include "bench/common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "agent/internal/collector/snmp.h"

extern char** environ;

namespace vbench {

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Spread(const std::vector<double>& values, int decimals) {
  if (values.empty()) return "none";
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  return Fixed(*lo, decimals) + ".." + Fixed(*hi, decimals);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return CpuSeconds(usage);
}

void Report(const std::string& figure, const std::string& measured, const std::string& baseline,
            const std::string& ratio, const std::string& goal, bool met) {
  std::cout << "FIGURE|" << figure << "|" << measured << "|" << baseline << "|" << ratio << "|"
            << goal << "|" << (met ? "met" : "missed") << std::endl;
}

void Note(const std::string& text) { std::cout << "NOTE|" << text << std::endl; }

std::string Fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

void Fail(const std::string& what) { throw BenchFailure(what); }

Certs::Certs()
    : ca_("vandrel bench CA"),
      server_(ca_.Issue("control plane", {"localhost"}, {"127.0.0.1"})),
      client_(ca_.Issue("agent", {}, {})) {
  dir_.Write("ca.pem", ca_.cert_pem());
  dir_.Write("client.pem", client_.cert_pem);
  dir_.Write("client-key.pem", client_.key_pem);
  dir_.Write("server.pem", server_.cert_pem);
  dir_.Write("server-key.pem", server_.key_pem);
}

controlplane::Options Certs::ServerOptions() const {
  controlplane::Options options;
  options.listen = "127.0.0.1:0";
  options.ca_pem = ca_.cert_pem();
  options.cert_pem = server_.cert_pem;
  options.key_pem = server_.key_pem;
  options.keep_history = true;
  return options;
}

std::string WriteAgentConfig(const std::string& path, const std::string& control_plane,
                             const Certs& certs, const std::vector<DeviceSpec>& devices,
                             const std::string& poll_interval, const std::string& buffer_path,
                             bool alerting) {
  std::ostringstream y;
  y << "tenant_id: bench-tenant\n"
    << "agent_id: bench-agent\n"
    << "hostname: bench-host\n"
    << "poll_interval: " << poll_interval << "\n"
    << "control_plane:\n"
    << "  address: \"" << control_plane << "\"\n"
    << "  tls:\n"
    << "    ca_cert: " << certs.ca_file() << "\n"
    << "    client_cert: " << certs.client_cert_file() << "\n"
    << "    client_key: " << certs.client_key_file() << "\n";
  if (devices.empty()) {
    y << "devices: []\n";
  } else {
    y << "devices:\n";
    for (const DeviceSpec& d : devices) {
      y << "  - ip: \"" << d.ip << "\"\n"
        << "    snmp_community: public\n";
      if (d.snmp_port != 0) y << "    snmp_port: " << d.snmp_port << "\n";
    }
  }
  if (alerting) {
    y << "alerting:\n  telegram:\n    enabled: true\n"
      << "    bot_token: \"123456:bench-token\"\n    chat_id: \"4242\"\n";
  }
  y << "buffer:\n  path: " << buffer_path << "\n";
  std::ofstream out(path, std::ios::trunc);
  out << y.str();
  if (!out) Fail("cannot write " + path);
  return path;
}

Child::Child(const std::vector<std::string>& argv, const std::string& out_file,
             const std::string& err_file, const std::vector<std::string>& extra_env) {
  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  for (const std::string& e : extra_env) env_store.push_back(e);
  std::vector<char*> env;
  for (const std::string& e : env_store) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  std::string program = argv.at(0);
  if (program.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (::access((dir + "/" + program).c_str(), X_OK) == 0) {
        program = dir + "/" + program;
        break;
      }
    }
  }
  const char* out = out_file.empty() ? "/dev/null" : out_file.c_str();
  const char* err = err_file.empty() ? "/dev/null" : err_file.c_str();
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) Fail("cannot fork for " + argv[0] + ": " + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in_fd = ::open("/dev/null", O_RDONLY);
    const int out_fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = ::open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(127);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(program.c_str(), args.data(), env.data());
    ::_exit(127);
  }
  pid_ = pid;
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)Wait(std::chrono::milliseconds(5000));
  }
}

void Child::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Child::Wait(std::chrono::milliseconds timeout, rusage* usage) {
  if (pid_ <= 0) return -1;
  const auto until = Clock::now() + timeout;
  int status = 0;
  rusage ru{};
  for (;;) {
    const pid_t r = ::wait4(pid_, &status, WNOHANG, &ru);
    if (r == pid_) break;
    if (r < 0) {
      pid_ = -1;
      return -1;
    }
    if (Clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::wait4(pid_, &status, 0, &ru);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pid_ = -1;
  if (usage != nullptr) *usage = ru;
  return status;
}

double CpuSeconds(const rusage& usage) {
  const auto tv = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return tv(usage.ru_utime) + tv(usage.ru_stime);
}

Memory ReadMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kib = std::atoll(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) m.hwm_kib = std::atoll(line.c_str() + 6);
  }
  return m;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ReadFile(path).find(text) != std::string::npos;
}

std::int64_t CountText(const std::string& path, const std::string& text) {
  const std::string content = ReadFile(path);
  std::int64_t n = 0;
  for (std::size_t pos = content.find(text); pos != std::string::npos;
       pos = content.find(text, pos + text.size())) {
    ++n;
  }
  return n;
}

std::uint16_t FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Fail("cannot bind a UDP port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

Snmpd::Snmpd(bool every_address) {
  for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
    port_ = FreeUdpPort();
    dir_.Write("snmpd.conf",
               every_address ? "agentAddress udp:0.0.0.0:" + std::to_string(port_) +
                                   "\nrocommunity public\ndontLogTCPWrappersConnects yes\n"
                             : "agentAddress udp:127.0.0.1:" + std::to_string(port_) +
                                   "\nrocommunity public 127.0.0.1\n");
    auto child = std::make_unique<Child>(
        std::vector<std::string>{"snmpd", "-f", "-C", "-c", dir_.File("snmpd.conf"), "-m", "",
                                 "-Lo", "-p", dir_.File("snmpd.pid")},
        "", dir_.File("snmpd.err"), std::vector<std::string>{"SNMP_PERSISTENT_DIR=" + dir_.path()});
    agent::collector::SnmpOptions options;
    options.attempt_timeout = std::chrono::milliseconds(100);
    // Until it answers: at most 5 s, a refused request comes back at once.
    for (int i = 0; i < 50; ++i) {
      if (agent::collector::PollSNMP("127.0.0.1", "public", port_, options)) {
        child_ = std::move(child);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (!child_) Fail("snmpd did not answer on 127.0.0.1");
}

Snmpd::~Snmpd() {
  child_->Signal(SIGTERM);
  (void)child_->Wait(std::chrono::milliseconds(3000));
}

std::string LoopbackDevice(int i) {
  return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

ControlPlaneProcess::ControlPlaneProcess(const std::string& binary, const Certs& certs) {
  child_ = std::make_unique<Child>(
      std::vector<std::string>{binary, "--listen", "127.0.0.1:0", "--ca",
                               certs.ca_file(), "--cert", certs.server_cert_file(), "--key",
                               certs.server_key_file(), "--db", ""},
      dir_.File("out"), dir_.File("err"));
  const std::string prefix = "listening on ";
  if (!WaitForText(dir_.File("out"), prefix, std::chrono::seconds(20))) {
    Fail("the control plane program did not start:\n" + ReadFile(dir_.File("err")));
  }
  const std::string out = ReadFile(dir_.File("out"));
  const std::size_t at = out.find(prefix) + prefix.size();
  address_ = out.substr(at, out.find_first_of(" \n", at) - at);
}

ControlPlaneProcess::~ControlPlaneProcess() {
  child_->Signal(SIGTERM);
  (void)child_->Wait(std::chrono::milliseconds(5000));
}

int Run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void EnterPrivateNetns() {
  if (::unshare(CLONE_NEWNET) != 0) Fail("unshare(CLONE_NEWNET) failed (needs root)");
  if (Run("ip link set lo up") != 0) Fail("ip link set lo up failed");
}

bool TryEnterPrivateNetns() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return Run("ip link set lo up") == 0;
}

VethPair::VethPair(const std::string& name) : name_(name) {
  // A /30 in 10.64.0.0/10 picked by the pid, so that concurrent runs differ.
  const auto slot = static_cast<std::uint32_t>(::getpid()) % (1u << 20);
  const std::uint32_t base = (10u << 24) | (64u << 16) | (slot << 2);
  const auto dotted = [](std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
  };
  a_ip_ = dotted(base + 1);
  b_ip_ = dotted(base + 2);
  if (::unshare(CLONE_NEWNET) != 0) Fail("unshare(CLONE_NEWNET) failed (needs root)");
  self_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (Run("ip netns add " + name_) != 0) Fail("ip netns add " + name_ + " failed");
  const std::string steps[] = {
      "ip link set lo up",
      "ip link add vba type veth peer name vbb netns " + name_,
      "ip addr add " + a_ip_ + "/30 dev vba",
      "ip link set vba up",
      "ip -n " + name_ + " addr add " + b_ip_ + "/30 dev vbb",
      "ip -n " + name_ + " link set vbb up",
      "ip -n " + name_ + " link set lo up",
  };
  for (const std::string& step : steps) {
    if (Run(step) != 0) {
      (void)Run("ip netns del " + name_);
      Fail("network setup failed: " + step);
    }
  }
}

VethPair::~VethPair() {
  (void)Run("ip netns del " + name_);
  if (self_ns_ >= 0) ::close(self_ns_);
}

int VethPair::SocketInB(int domain, int type, int protocol) const {
  const int ns = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) Fail("cannot enter namespace " + name_);
  const int fd = ::socket(domain, type, protocol);
  if (::setns(self_ns_, CLONE_NEWNET) != 0) Fail("cannot return from namespace " + name_);
  ::close(ns);
  return fd;
}

int VethPair::RunInB(const std::string& command) const {
  return Run("ip netns exec " + name_ + " " + command);
}

}  // namespace vbench
