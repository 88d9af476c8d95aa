/*
 * Checks the command line parser through tables of argument lists, each run through
 * ParseCommandLine with the program name "./agent". The first test covers the config path and
 * where parsing stops, the second the sync period, the third help and errors. Expected output is
 * compared whole, as the case's message followed by kUsage, so a change in wording, spacing or
 * line breaks fails here.
 */
#include "agent/cmd/agent/flags.h"

#include <gtest/gtest.h>

namespace agent::cmd {
namespace {

using Outcome = CommandLine::Outcome;

// Written out instead of calling UsageText, so that a change to the text or to the default path
// has to be made here too. The program name must match the one the tests pass.
const char kUsage[] =
    "Usage of ./agent:\n"
    "  -config string\n"
    "    \tpath to the agent's YAML config file (default \"agent-config.yaml\")\n";

TEST(FlagsTest, ParsesTheConfigOption) {
  const struct {
    std::vector<std::string> args;
    // The expected path. Where parsing stops before -config, as after "pos", "-" or "--", this is
    // the default; "-config=" instead gives an empty path, because an empty value after "=" still
    // counts as a value.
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
    // Unset, not zero: main replaces the sync loop's own period only when this holds a value.
    EXPECT_EQ(cl.sync_period_for_test, std::nullopt);
    EXPECT_EQ(cl.output, "");
  }
}

// The test harnesses' sync period: parsed as any option is, never shown in
// the usage text, and only a positive duration.
TEST(FlagsTest, ParsesTheSyncPeriodForTests) {
  using std::chrono::milliseconds;
  // A number without a unit, a zero and a negative duration all give the same message. After "--"
  // the option is ignored rather than refused, so that case expects a run with no period.
  const struct {
    std::vector<std::string> args;
    std::optional<std::chrono::nanoseconds> want;
    std::string message;  // empty: accepted
  } kCases[] = {
      {{"-sync-period-for-test", "2s"}, milliseconds(2000), ""},
      {{"--sync-period-for-test=1500ms", "-config", "a.yaml"}, milliseconds(1500), ""},
      {{"-sync-period-for-test=1s", "-sync-period-for-test=3s"}, milliseconds(3000), ""},
      {{"-config", "a.yaml", "--", "-sync-period-for-test=1s"}, std::nullopt, ""},
      {{"-sync-period-for-test=2"},
       std::nullopt,
       "invalid value \"2\" for flag -sync-period-for-test: parse error\n"},
      {{"-sync-period-for-test", "0s"},
       std::nullopt,
       "invalid value \"0s\" for flag -sync-period-for-test: parse error\n"},
      {{"-sync-period-for-test=-1s"},
       std::nullopt,
       "invalid value \"-1s\" for flag -sync-period-for-test: parse error\n"},
      {{"-sync-period-for-test"}, std::nullopt, "flag needs an argument: -sync-period-for-test\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CommandLine cl = ParseCommandLine("./agent", c.args);
    if (c.message.empty()) {
      EXPECT_EQ(cl.outcome, Outcome::kRun);
      EXPECT_EQ(cl.sync_period_for_test, c.want);
      EXPECT_EQ(cl.output, "");
    } else {
      EXPECT_EQ(cl.outcome, Outcome::kError);
      EXPECT_EQ(cl.output, c.message + kUsage);
    }
  }
}

TEST(FlagsTest, HelpAndErrorsPrintTheUsageText) {
  const struct {
    std::vector<std::string> args;
    Outcome outcome;
    // Ends with the newline that the parser puts between message and usage text; empty for help,
    // whose output is the usage text alone. Unknown names are reported with one dash and without
    // their value, so "--bogus=3" gives "-bogus", while a syntax error repeats the argument as
    // typed.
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
  // The first help request or error decides: "-bogus" before "-h" is an error, and "-h" after a
  // valid -config is still help.
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CommandLine cl = ParseCommandLine("./agent", c.args);
    EXPECT_EQ(cl.outcome, c.outcome);
    EXPECT_EQ(cl.output, c.message + kUsage);
  }
}

}  // namespace
}  // namespace agent::cmd
