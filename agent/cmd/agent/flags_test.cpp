#include "agent/cmd/agent/flags.h"

#include <gtest/gtest.h>

namespace agent::cmd {
namespace {

using Outcome = CommandLine::Outcome;

const char kUsage[] =
    "Usage of ./agent:\n"
    "  -config string\n"
    "    \tpath to the agent's YAML config file (default \"agent-config.yaml\")\n";

TEST(FlagsTest, ParsesTheConfigOption) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } kCases[] = {
      {{}, "agent-config.yaml"},
      {{"-config", "a.yaml"}, "a.yaml"},
      {{"--config", "a.yaml"}, "a.yaml"},
      {{"-config=a.yaml"}, "a.yaml"},
      {{"--config=a=b.yaml"}, "a=b.yaml"},
      {{"-config="}, ""},
      {{"-config", "a.yaml", "-config", "b.yaml"}, "b.yaml"},
      {{"-config", "-bogus"}, "-bogus"},  // the next argument is the value, whatever it is
      {{"pos", "-config", "a.yaml"}, "agent-config.yaml"},
      {{"-", "-config", "a.yaml"}, "agent-config.yaml"},
      {{"--", "-config", "a.yaml"}, "agent-config.yaml"},
      {{"-config", "a.yaml", "--", "-bogus"}, "a.yaml"},
      {{"-config", "a.yaml", "pos", "-bogus"}, "a.yaml"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CommandLine cl = ParseCommandLine("./agent", c.args);
    EXPECT_EQ(cl.outcome, Outcome::kRun);
    EXPECT_EQ(cl.config_path, c.want);
    EXPECT_EQ(cl.output, "");
  }
}

TEST(FlagsTest, HelpAndErrorsPrintTheUsageText) {
  const struct {
    std::vector<std::string> args;
    Outcome outcome;
    std::string message;
  } kCases[] = {
      {{"-h"}, Outcome::kHelp, ""},
      {{"--help"}, Outcome::kHelp, ""},
      {{"-help=1"}, Outcome::kHelp, ""},
      {{"-config", "a", "-h"}, Outcome::kHelp, ""},
      {{"-bogus"}, Outcome::kError, "flag provided but not defined: -bogus\n"},
      {{"--bogus=3"}, Outcome::kError, "flag provided but not defined: -bogus\n"},
      {{"-config"}, Outcome::kError, "flag needs an argument: -config\n"},
      {{"--config"}, Outcome::kError, "flag needs an argument: -config\n"},
      {{"---config"}, Outcome::kError, "bad flag syntax: ---config\n"},
      {{"-=x"}, Outcome::kError, "bad flag syntax: -=x\n"},
      {{"--=x"}, Outcome::kError, "bad flag syntax: --=x\n"},
      {{"-bogus", "-h"}, Outcome::kError, "flag provided but not defined: -bogus\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CommandLine cl = ParseCommandLine("./agent", c.args);
    EXPECT_EQ(cl.outcome, c.outcome);
    EXPECT_EQ(cl.output, c.message + kUsage);
  }
}

}  // namespace
}  // namespace agent::cmd
