/*
 * Starts child processes with redirected streams, waits for them with a deadline, and offers file
 * and port helpers for tests. A Process forks in its constructor, and Wait() polls until it can
 * reap the child and store its status. That stored status is the shared state: once it is set,
 * Signal() and the destructor leave the pid alone, because the system may have given it to another
 * process. RunCommand() is built from these parts.
 */
#include "agent/internal/testutil/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace agent::testutil {

using std::chrono::milliseconds;

namespace {

using Clock = std::chrono::steady_clock;

// Builds the argv and envp arrays that execve wants; the strings stay owned
// by the vectors passed in.
std::vector<char*> cArray(std::vector<std::string>& strings) {
  // The pointers go straight into the strings, so `strings` must stay alive and unchanged until
  // the exec.
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The path that execvp would run for `name`.
std::string lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry means the current directory.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // Test peers live in sbin, which a plain user's PATH may lack.
  for (const char* dir : {"/usr/sbin", "/sbin"}) {
    const std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// fork and exec rather than posix_spawn, for PR_SET_PDEATHSIG: a child dies
// with the test process even when that is killed (a ctest timeout, a crash).
// Everything the child needs is prepared before the fork; after it, only
// system calls.
pid_t spawn(std::vector<std::string> argv, const std::string& cwd, const std::string& out,
            const std::string& err, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // at() throws for an empty argv, and does so here in the parent, before anything has been
  // forked.
  const std::string program = lookPath(argv.at(0));
  std::vector<char*> c_argv = cArray(argv);
  std::vector<char*> c_env = cArray(env);
  const char* out_path = out.empty() ? "/dev/null" : out.c_str();
  const char* err_path = err.empty() ? "/dev/null" : err.c_str();
  // A blocked signal stays blocked across execve, so the child installs this empty mask first;
  // otherwise it could inherit a mask that holds back SIGTERM.
  sigset_t none;
  sigemptyset(&none);
  // Taken before the fork, so that the child can tell whether it has been handed to another
  // parent.
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid != 0) return pid;  // the parent, or -1
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the test died before the prctl
  const int in_fd = ::open("/dev/null", O_RDONLY);
  // O_APPEND keeps earlier content, and lets standard output and error share one file without
  // overwriting each other.
  const int out_fd = ::open(out_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int err_fd = ::open(err_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (in_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(127);
  ::dup2(in_fd, 0);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  // A descriptor of 2 or less is itself one of the standard streams, which happens when the test
  // runs with one of them closed, and must stay open.
  for (const int fd : {in_fd, out_fd, err_fd}) {
    if (fd > 2) ::close(fd);
  }
  // Done after the opens, so relative output paths are resolved against the test's directory and
  // not against `cwd`.
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
  // Default handling of the stop signals, whatever the test runner set.
  for (const int sig : {SIGINT, SIGTERM, SIGPIPE}) ::signal(sig, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program.c_str(), c_argv.data(), c_env.data());
  ::_exit(127);
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& stdout_path,
                 const std::string& stderr_path, const std::string& cwd,
                 const std::vector<std::string>& extra_env) {
  // Only a failed fork shows here, as -1. A program that cannot be executed still counts as
  // started and exits with 127.
  pid_ = spawn(argv, cwd, stdout_path, stderr_path, extra_env);
}

Process::~Process() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // A signal may interrupt the wait; giving up then would leave a zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void Process::Signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Process::Wait(milliseconds timeout) {
  // Gives the stored status again, or nullopt if the child never started.
  if (pid_ <= 0 || status_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // wait4 rather than waitpid, because it also fills in the resource usage when it reaps the
    // child.
    const pid_t got = ::wait4(pid_, &status, WNOHANG, &usage_);
    if (got == pid_) {
      status_ = status;
      return status_;
    }
    if (got < 0 && errno != EINTR) return std::nullopt;
    // Checked after the wait4 call, so a timeout of zero still looks once without sleeping.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(2));
  }
}

// Not a pure query: if the child has exited, this reaps it and stores its status and usage.
bool Process::Running() { return pid_ > 0 && !Wait(milliseconds(0)); }

int RunCommand(const std::vector<std::string>& argv, milliseconds timeout) {
  Process p(argv);
  if (!p.started()) return -1;
  const std::optional<int> status = p.Wait(timeout);
  // After a timeout the destructor of `p` kills and reaps the child. Death by a signal gives -1
  // too, while a command that does not exist usually gives 127 from the child.
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

std::string DescribeStatus(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exited " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "wait status " + std::to_string(*status);
}

bool ExitedWith(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
  const std::string text = ReadFile(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\nb\nc" gives "a" and "b"; the unfinished "c" is dropped.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

std::int64_t CountText(const std::string& path, const std::string& text) {
  const std::string content = ReadFile(path);
  std::int64_t n = 0;
  // An empty `text` counts as 0; without that test `pos` would never advance. Stepping by the
  // whole length finds "aa" twice in "aaaa".
  for (std::size_t pos = content.find(text); pos != std::string::npos && !text.empty();
       pos = content.find(text, pos + text.size())) {
    ++n;
  }
  return n;
}

void WriteFileAtomically(const std::string& path, const std::string& content) {
  // Next to the target, so both are on one file system, where rename replaces the file in one
  // step.
  const std::string tmp = path + ".tmp";
  {
    // The inner scope closes the stream, and so flushes it, before the rename makes the file
    // visible.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
}

int FreeLoopbackPort(bool udp) {
  const int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  int port = 0;
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. On
  // failure the result stays 0.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) == 0) {
    port = ntohs(sin.sin_port);
  }
  ::close(fd);
  return port;
}

RefusingTcpPort::RefusingTcpPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  // The socket stays open until the destructor, which keeps the port taken. `port_` stays 0 if a
  // step fails.
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) == 0) {
    port_ = ntohs(sin.sin_port);
  }
}

RefusingTcpPort::~RefusingTcpPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace agent::testutil
