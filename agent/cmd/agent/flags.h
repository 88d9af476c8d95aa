// The agent's command line: one option, -config PATH.
#pragma once

#include <string>
#include <vector>

namespace agent::cmd {

inline constexpr const char* kDefaultConfigPath = "agent-config.yaml";

struct CommandLine {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  std::string config_path = kDefaultConfigPath;
  // What to print on standard error for kHelp and kError: the message (for
  // an error) followed by the usage text.
  std::string output;
};

// Parses the arguments after the program name. The option may be written
// with one or two dashes, its value after "=" or as the next argument; the
// last occurrence wins. Parsing stops at the first non-option (a lone "-"
// included) or after "--"; the rest is ignored.
CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args);

// The three-line usage text.
std::string UsageText(const std::string& program);

}  // namespace agent::cmd
