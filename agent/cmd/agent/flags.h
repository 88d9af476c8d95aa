// The agent's command line: one option, -config PATH, and one that only test
// harnesses give, -sync-period-for-test DURATION, which the usage text does
// not show.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace agent::cmd {

inline constexpr const char* kDefaultConfigPath = "agent-config.yaml";

struct CommandLine {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  std::string config_path = kDefaultConfigPath;
  // The sync loop's period instead of kSyncPeriod, so that end-to-end tests
  // of the binary need not wait 30 s for each pass. Not a configuration
  // key, and not read from the environment, which a process passes on
  // unseen: only a command line that names it changes the period.
  std::optional<std::chrono::nanoseconds> sync_period_for_test;
  // What to print on standard error for kHelp and kError: the message (for
  // an error) followed by the usage text.
  std::string output;
};

// Parses the arguments after the program name. An option may be written
// with one or two dashes, its value after "=" or as the next argument; the
// last occurrence wins. The value of -sync-period-for-test is a positive
// duration ("2s"); any other fails with "invalid value <quoted value> for
// flag -<name>: parse error". Parsing stops at the first non-option (a lone "-"
// included) or after "--"; the rest is ignored.
CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args);

// The three-line usage text.
std::string UsageText(const std::string& program);

}  // namespace agent::cmd
