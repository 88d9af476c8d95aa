#include "agent/internal/base/log.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace agent::base {
namespace {

TEST(LogTest, RecordShapes) {
  EXPECT_EQ(FormatLogRecord("INFO", "starting vandrel agent", {StrAttr("version", "0.1.0")}),
            "INFO starting vandrel agent version=0.1.0\n");
  EXPECT_EQ(FormatLogRecord("INFO", "vandrel agent stopped", {}), "INFO vandrel agent stopped\n");
  EXPECT_EQ(FormatLogRecord("ERROR", "loading config",
                            {ErrAttr("error", Error::New("config: tenant_id is required"))}),
            "ERROR loading config error=\"config: tenant_id is required\"\n");
  EXPECT_EQ(FormatLogRecord("WARN", "sync failed, will retry",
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
  EXPECT_EQ(FormatLogRecord("ERROR", "m", {StrAttr("error", "a:\n  b")}), "ERROR m error=\"a:\\n  b\"\n");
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
      line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO synced buffered samples count=200\n)")))
      << line;
}

}  // namespace
}  // namespace agent::base
