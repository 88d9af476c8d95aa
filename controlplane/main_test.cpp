// The vandrel-controlplane program as the agent's client side meets it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/buffer/sqlite.h"
#include "agent/internal/sync/client.h"
#include "agent/internal/testutil/in_process_control_plane.h"
#include "agent/internal/version/version.h"

// Handed to posix_spawn so that the child runs with the environment of the test.
extern char** environ;

namespace controlplane {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// The program with standard output and error on a pipe; killed and reaped
// on destruction if it still runs.
class Program {
 public:
  explicit Program(const std::vector<std::string>& args) {
    int fds[2];
    // With O_CLOEXEC neither pipe end leaks into a child. The copies made by dup2 on descriptors 1
    // and 2 do not carry the flag, so they are what the program keeps. A write end leaked into
    // another child would delay the end of output that ReadLine relies on.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<std::string> all{VANDREL_CONTROLPLANE_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings inside `all`, so `all` must not grow or change after this
    // loop. The null pointer that follows ends the list, as posix_spawn requires.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      // Keeps the destructor and Stop from signalling a process that was never started.
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent has closed its own write end by now; while it stayed open, read would never
    // report the end of output after the program exits.
    out_ = fds[0];
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    // The test for a positive pid matters: kill with -1 would signal every process the user may
    // signal. Wait resets pid_ to -1 once the program is reaped, so a pid that the system has
    // since reused is not hit either.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The next line of output, or nullopt at its end or after `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Looks at buffered text before the clock, so a line that has already arrived is returned
      // even when the time is up. One read may bring several lines: from "a\nb\n" this call
      // returns "a" and leaves "b\n" in pending_ for the next.
      const std::size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // Both a timeout and an interrupted poll go back to the top, where the remaining time is
      // computed afresh and decides whether to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      // At the end of output, trailing text without a newline is not returned as a line.
      if (n <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends `sig` and waits (bounded) for the exit; the exit status, or -1.
  int Stop(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    return Wait();
  }

  // Waits (bounded) for the program to end by itself.
  int Wait() {
    // 1000 rounds of 10 ms bound the wait to roughly ten seconds. If they run out, pid_ stays set,
    // so the destructor still kills and reaps the program.
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        // Death by a signal is reported the way shells do it: 128 plus the signal number, so
        // SIGKILL (9) gives 137. A test that expects 0 thus also fails when the program dies from
        // SIGTERM instead of handling it.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

class ProgramTest : public ::testing::Test {
 protected:
  // The program takes paths, so the server's certificate and key are written out as files. The
  // machine ID ends in a newline, which must not show up in the registration line that the tests
  // compare.
  ProgramTest() {
    env_.dir().Write("server.pem", env_.server_pair().cert_pem);
    env_.dir().Write("server-key.pem", env_.server_pair().key_pem);
    env_.SetMachineID("machine-7\n");
  }

  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> all{"--listen", "127.0.0.1:0",
                                 "--ca",     env_.dir().File("ca.pem"),
                                 "--cert",   env_.dir().File("server.pem"),
                                 "--key",    env_.dir().File("server-key.pem"),
                                 "--db",     env_.dir().File("cp.db")};
    // Extra arguments go last, so they override the defaults: getopt handles options in order and
    // a second --db replaces the first. ScriptedRefusals uses this to give each case its own
    // database.
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  // The address from the first line, "listening on 127.0.0.1:PORT".
  static std::string listening(Program& program) {
    auto line = program.ReadLine();
    EXPECT_TRUE(line && line->starts_with("listening on 127.0.0.1:"))
        << line.value_or("<no output>");
    // Returns an empty string on failure, because ASSERT macros cannot be used in a function that
    // returns a value. Callers must assert that the address is not empty before dialling.
    if (!line || !line->starts_with("listening on ")) return {};
    EXPECT_NE(*line, "listening on 127.0.0.1:0");
    return line->substr(std::string("listening on ").size());
  }

  agent::testutil::InProcessControlPlane env_;
};

// Text columns are stored whole: a NUL byte does not end them.
TEST_F(ProgramTest, RegistersAcknowledgesStoresAndStopsOnSIGTERM) {
  Program program(args({}));
  const std::string address = listening(program);
  ASSERT_FALSE(address.empty());

  auto buf = agent::buffer::Buffer::Open(env_.dir().File("buffer.db"));
  ASSERT_TRUE(buf.has_value()) << buf.error().Message();
  // Sample 0 is an ICMP reading without an OID, samples 1 and 2 are SNMP readings. Their values
  // are 1.25, 2.25 and 3.25, which binary floating point holds exactly, so the text compared below
  // is exact.
  for (int i = 0; i < 3; ++i) {
    agent::buffer::Sample s;
    s.DeviceIP = "10.0.0.1";
    s.CollectedAt = agent::buffer::Instant(std::chrono::seconds(1700000000 + i));
    s.Type = i == 0 ? agent::buffer::kMetricTypeICMP : agent::buffer::kMetricTypeSNMP;
    s.MetricName = i == 0 ? "icmp_rtt_ms" : "sys_uptime";
    s.OID = i == 0 ? "" : "1.3.6.1.2.1.1.3.0";
    s.Value = 1.25 + i;
    s.Unit = i == 0 ? "ms" : "ticks";
    ASSERT_TRUE((*buf)->Enqueue(agent::base::Context::Background(), s).ok());
  }
  {
    agent::buffer::Sample s;
    // The s suffix makes a std::string of the literal's full length. Without it the text would be
    // cut at the first NUL byte and the test would prove nothing.
    s.DeviceIP = "10.0.0.2\0x"s;
    s.CollectedAt = agent::buffer::Instant(std::chrono::seconds(1700000003));
    s.Type = agent::buffer::kMetricTypeSNMP;
    s.MetricName = "if_\0name"s;
    s.OID = "1.3.6\0.1"s;
    s.Value = 4.5;
    s.Unit = "\0"s;
    ASSERT_TRUE((*buf)->Enqueue(agent::base::Context::Background(), s).ok());
  }

  auto client = agent::sync::Client::Dial(env_.Config(address), env_.ClientOptions());
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  {
    const agent::base::ScopedContext ctx(agent::base::Context::Background(), 10s);
    ASSERT_TRUE((*client)->Register(ctx).ok());
  }
  EXPECT_EQ(program.ReadLine(), std::string("registered tenant=tenant-1 agent=agent-1 version=") +
                                    agent::version::Version +
                                    " host=edge-host "
                                    "machine=machine-7 os=linux "
                                    "arch=" VANDREL_ARCH);
  {
    const agent::base::ScopedContext ctx(agent::base::Context::Background(), 10s);
    const auto [count, err] = (*client)->DrainOnce(ctx, **buf);
    EXPECT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(count, 4);
  }
  // Three plain samples and the one with NUL bytes arrive as a single batch, and this line is
  // printed only after the batch has been stored.
  EXPECT_EQ(program.ReadLine(), "batch agent=agent-1 batch_id=4 samples=4");
  (*client)->Close();

  EXPECT_EQ(program.Stop(SIGTERM), 0);
  // The program is already reaped here, but what it wrote stays in the pipe until it is read.
  EXPECT_EQ(program.ReadLine(), "stopped");

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(env_.dir().File("cp.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(
                db,
                "SELECT agent_id, batch_id, device_ip, collected_at, type, metric_name, oid, value,"
                " unit, received_at FROM received_samples ORDER BY rowid",
                -1, &stmt, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  std::vector<std::string> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    // Stops before column 9, received_at, which depends on the clock and is only checked against a
    // lower bound. The text is fetched before its byte count because the fetch may convert a
    // number to text, and the count must be that of the converted form.
    for (int col = 0; col < 9; ++col) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      row.append(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
      row += '|';
    }
    rows.push_back(row);
    EXPECT_GT(sqlite3_column_int64(stmt, 9), 1700000000);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "agent-1|4|10.0.0.1|1700000000|2|icmp_rtt_ms||1.25|ms|",
                      "agent-1|4|10.0.0.1|1700000001|1|sys_uptime|1.3.6.1.2.1.1.3.0|2.25|ticks|",
                      "agent-1|4|10.0.0.1|1700000002|1|sys_uptime|1.3.6.1.2.1.1.3.0|3.25|ticks|",
                      "agent-1|4|10.0.0.2\0x|1700000003|1|if_\0name|1.3.6\0.1|4.5|\0|"s,
                  }));
}

// A server that runs for long keeps nothing per call; only tests ask for the
// history of registrations and streams.
TEST(ServerTest, KeepsTheHistoryOfCallsOnlyWhenAsked) {
  agent::testutil::InProcessControlPlane env;
  env.SetMachineID("machine-7\n");
  auto buf = agent::buffer::Buffer::Open(env.dir().File("buffer.db"));
  ASSERT_TRUE(buf.has_value()) << buf.error().Message();
  // Both rounds share one buffer. Each adds one sample and expects to drain exactly one, so the
  // second round also shows that the acknowledged sample of the first is not sent again.
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep_history" : "default");
    auto options = env.ServerOptions();
    // The first round takes the value from a default Options, so the test fails if the default
    // itself is ever changed to keep the history.
    options.keep_history = keep ? true : Options{}.keep_history;
    const auto server = env.StartServer(std::move(options));
    ASSERT_NE(server, nullptr);
    agent::buffer::Sample s;
    s.DeviceIP = "10.0.0.1";
    s.MetricName = "icmp_rtt_ms";
    ASSERT_TRUE((*buf)->Enqueue(agent::base::Context::Background(), s).ok());
    auto client = agent::sync::Client::Dial(env.Config(server->address()), env.ClientOptions());
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    const agent::base::ScopedContext ctx(agent::base::Context::Background(), 10s);
    EXPECT_TRUE((*client)->Register(ctx).ok());
    EXPECT_EQ((*client)->DrainOnce(ctx, **buf).first, 1);
    (*client)->Close();
    // The client's Close does not wait for the server's handler to return, so reading Streams()
    // straight away could miss the stream. The count works in both rounds because it does not
    // depend on keep_history.
    EXPECT_TRUE(server->WaitForStreams(1, 10s));
    EXPECT_EQ(server->Registrations().size(), keep ? 1u : 0u);
    EXPECT_EQ(server->Authorities().size(), keep ? 1u : 0u);
    EXPECT_EQ(server->Streams().size(), keep ? 1u : 0u);
  }
}

// Each case starts its own program with other flags. An empty want_register means that
// registration succeeds, while an empty want_line or want_drain skips that step altogether.
TEST_F(ProgramTest, ScriptedRefusals) {
  const struct {
    std::vector<std::string> flags;
    std::string want_register;
    std::string want_line;
    std::string want_drain;
  } kCases[] = {
      {{"--refuse-registration=not today"},
       "control plane rejected agent registration: not today",
       std::string("refused registration tenant=tenant-1 agent=agent-1 version=") +
           agent::version::Version +
           " host=edge-host "
           "machine=machine-7 "
           "os=linux arch=" VANDREL_ARCH " message=\"not today\"",
       ""},
      {{"--refuse-registration"}, "control plane rejected agent registration: ", "", ""},
      {{"--reject-batches", "--reject-message", "full"},
       "",
       "",
       "control plane rejected batch 1: full"},
      {{"--end-stream-without-ack"}, "", "", "receiving ack: stream ended by the control plane"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flags.front());
    auto flags = c.flags;
    // A fresh database for each case, and below a fresh buffer, keep samples of one case out of
    // the next.
    flags.insert(flags.end(), {"--db", env_.dir().File("cp-" + std::to_string(++n) + ".db")});
    Program program(args(flags));
    const std::string address = listening(program);
    ASSERT_FALSE(address.empty());
    auto client = agent::sync::Client::Dial(env_.Config(address), env_.ClientOptions());
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    const agent::base::Error err = (*client)->Register(agent::base::Context::Background());
    EXPECT_EQ(err.Message(), c.want_register);
    if (!c.want_line.empty()) {
      EXPECT_EQ(program.ReadLine(), c.want_line);
    }
    if (!c.want_drain.empty()) {
      auto buf =
          agent::buffer::Buffer::Open(env_.dir().File("buffer-" + std::to_string(n) + ".db"));
      ASSERT_TRUE(buf.has_value()) << buf.error().Message();
      agent::buffer::Sample s;
      s.DeviceIP = "10.0.0.1";
      s.MetricName = "icmp_rtt_ms";
      ASSERT_TRUE((*buf)->Enqueue(agent::base::Context::Background(), s).ok());
      const agent::base::ScopedContext ctx(agent::base::Context::Background(), 10s);
      const auto [count, drain_err] = (*client)->DrainOnce(ctx, **buf);
      // A batch that is refused or left unanswered counts as nothing drained, even though it was
      // sent.
      EXPECT_EQ(count, 0);
      EXPECT_EQ(drain_err.Message(), c.want_drain);
    }
    (*client)->Close();
    // Uses SIGINT where the first test uses SIGTERM, so both stop signals are covered.
    EXPECT_EQ(program.Stop(SIGINT), 0);
  }
}

TEST_F(ProgramTest, CommandLine) {
  {
    Program help({"--help"});
    EXPECT_EQ(help.ReadLine(),
              "Usage: vandrel-controlplane --ca FILE --cert FILE --key FILE [options]");
    EXPECT_EQ(help.Wait(), 0);
  }
  const std::vector<std::string> kBad[] = {
      {"--bogus"},
      {"--listen", "127.0.0.1:0"},  // no certificates
      {"--ca", "x", "--cert", "y", "--key", "z", "--ack-delay", "soon"},
      {"--ca", "x", "--cert", "y", "--key", "z", "--ack-delay", "-1s"},
      {"--ca", "x", "--cert", "y", "--key", "z", "--reject-after", "-1"},
  };
  for (const auto& a : kBad) {
    SCOPED_TRACE(a.front());
    Program bad(a);
    // Status 2 shows that the mistake was caught while parsing. The files x, y and z do not
    // matter: had the program got as far as reading them, a failure would have given status 1.
    EXPECT_EQ(bad.Wait(), 2);
  }
}

}  // namespace
}  // namespace controlplane
