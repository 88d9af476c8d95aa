#include "agent/internal/base/log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "agent/internal/testutil/temp_dir.h"

namespace agent::base {
namespace {

TEST(LogTest, RecordShapes) {
  EXPECT_EQ(FormatLogRecord("INFO", "starting vandrel agent", {StrAttr("version", "7.8.9")}),
            "INFO starting vandrel agent version=7.8.9\n");
  EXPECT_EQ(FormatLogRecord("INFO", "vandrel agent stopped", {}), "INFO vandrel agent stopped\n");
  EXPECT_EQ(FormatLogRecord("ERROR", "loading config",
                            {ErrAttr("error", Error::New("config: tenant_id is required"))}),
            "ERROR loading config error=\"config: tenant_id is required\"\n");
  EXPECT_EQ(FormatLogRecord(
                "WARN", "sync failed, will retry",
                {ErrAttr("error", Error::New("x")), IntAttr("samples_sent_before_failure", -3)}),
            "WARN sync failed, will retry error=x samples_sent_before_failure=-3\n");
  EXPECT_EQ(FormatLogRecord("WARN", "icmp poll failed", {StrAttr("device", "")}),
            "WARN icmp poll failed device=\"\"\n");
  // A quoted path inside a message shows its quotes escaped.
  const Error err = Error::Wrap("reading config file " + std::string("\"a b.yaml\""),
                                Error::New("open a b.yaml: no such file or directory"));
  EXPECT_EQ(FormatLogRecord("ERROR", "loading config", {ErrAttr("error", err)}),
            "ERROR loading config error=\"reading config file \\\"a b.yaml\\\": open a b.yaml: no "
            "such file or directory\"\n");
  // Line feeds in a value are escaped, so every event stays one line.
  EXPECT_EQ(FormatLogRecord("ERROR", "m", {StrAttr("error", "a:\n  b")}),
            "ERROR m error=\"a:\\n  b\"\n");
}

TEST(LogTest, WritesOneTimestampedLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int old = SetLogFdForTest(fds[1]);
  LogInfo("synced buffered samples", {IntAttr("count", 200)});
  SetLogFdForTest(old);
  close(fds[1]);
  char buf[256];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  const std::string line(buf, static_cast<std::size_t>(n));
  EXPECT_TRUE(std::regex_match(
      line, std::regex(
                R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO synced buffered samples count=200\n)")))
      << line;
}

// $JOURNAL_STREAM as systemd writes it for the file or socket behind `fd`.
std::string JournalStreamOf(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Everything readable on `fd` now (the writer's end is closed).
std::string ReadAll(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Writes one line of each level to `fd`, with $JOURNAL_STREAM as `journal`
// gives it (unset for nullopt).
void LogEachLevelTo(int fd, const std::optional<std::string>& journal) {
  const int old = SetLogFdForTest(fd, [&journal](const std::string_view name) -> const char* {
    return name == "JOURNAL_STREAM" && journal ? journal->c_str() : nullptr;
  });
  LogInfo("starting vandrel agent", {StrAttr("version", "7.8.9")});
  LogWarn("icmp poll failed", {StrAttr("device", "10.0.0.1"), ErrAttr("error", Error::New("x y"))});
  LogError("loading config", {ErrAttr("error", Error::New("config: tenant_id is required"))});
  SetLogFdForTest(old);
}

// `text` with its time stamps replaced by "T".
std::string WithoutTimestamps(const std::string& text) {
  return std::regex_replace(text, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"), "T ");
}

constexpr const char* kPlain =
    "T INFO starting vandrel agent version=7.8.9\n"
    "T WARN icmp poll failed device=10.0.0.1 error=\"x y\"\n"
    "T ERROR loading config error=\"config: tenant_id is required\"\n";
constexpr const char* kJournal =
    "<6>T INFO starting vandrel agent version=7.8.9\n"
    "<4>T WARN icmp poll failed device=10.0.0.1 error=\"x y\"\n"
    "<3>T ERROR loading config error=\"config: tenant_id is required\"\n";

// The priority prefix appears when, and only when, the log's descriptor is
// the very stream that $JOURNAL_STREAM names: a unix stream socket as the
// journal gives, or any other file. Everywhere else the bytes are the plain
// log format.
TEST(LogTest, PriorityPrefixOnlyOnTheJournalStream) {
  testutil::TempDir dir;
  const std::string other = dir.Write("other", "");
  const int other_fd = open(other.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other_fd, 0);
  const std::string other_stream = JournalStreamOf(other_fd);
  close(other_fd);

  enum class Env { kUnset, kThisStream, kOther, kLiteral };
  struct Case {
    const char* name;
    bool socket;  // a unix stream socket pair, else a regular file
    Env env;
    std::string literal;  // the whole value for kLiteral, appended for kThisStream
    const char* want;
  };
  const Case cases[] = {
      {"socket, no JOURNAL_STREAM", true, Env::kUnset, "", kPlain},
      {"socket named by JOURNAL_STREAM", true, Env::kThisStream, "", kJournal},
      {"file named by JOURNAL_STREAM", false, Env::kThisStream, "", kJournal},
      {"JOURNAL_STREAM with trailing text", true, Env::kThisStream, ":1", kPlain},
      {"file, JOURNAL_STREAM names another file", false, Env::kOther, "", kPlain},
      {"socket, JOURNAL_STREAM names another file", true, Env::kOther, "", kPlain},
      {"file, no JOURNAL_STREAM", false, Env::kUnset, "", kPlain},
      {"empty JOURNAL_STREAM", true, Env::kLiteral, "", kPlain},
      {"JOURNAL_STREAM without a colon", true, Env::kLiteral, "12345", kPlain},
      {"JOURNAL_STREAM with a sign", true, Env::kLiteral, "-1:-1", kPlain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int read_fd = -1;
    int write_fd = -1;
    if (c.socket) {
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      read_fd = fds[0];
      write_fd = fds[1];
    } else {
      const std::string path = dir.File("log");
      write_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      read_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(write_fd, 0);
      ASSERT_GE(read_fd, 0);
    }
    std::optional<std::string> env;
    switch (c.env) {
      case Env::kUnset:
        break;
      case Env::kThisStream:
        env = JournalStreamOf(write_fd) + c.literal;
        break;
      case Env::kOther:
        env = other_stream;
        break;
      case Env::kLiteral:
        env = c.literal;
        break;
    }
    LogEachLevelTo(write_fd, env);
    close(write_fd);
    EXPECT_EQ(WithoutTimestamps(ReadAll(read_fd)), c.want);
    close(read_fd);
  }
}

}  // namespace
}  // namespace agent::base
