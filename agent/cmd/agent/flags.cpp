/*
 * Turns the agent's arguments into a CommandLine in one pass from left to right, and builds the
 * usage text that help and error results share. An option's syntax is checked first, then its
 * name, then its value, so an unknown name is reported before a missing value. The first help
 * request or error ends the pass.
 */
#include "agent/cmd/agent/flags.h"

#include "agent/internal/base/duration.h"
#include "agent/internal/base/quote.h"

namespace agent::cmd {

std::string UsageText(const std::string& program) {
  return "Usage of " + program +
         ":\n  -config string\n    \tpath to the agent's YAML config file (default " +
         base::Quote(kDefaultConfigPath) + ")\n";
}

CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args) {
  CommandLine cl;
  const auto fail = [&](const std::string& message) {
    cl.outcome = CommandLine::Outcome::kError;
    cl.output = message + "\n" + UsageText(program);
    return cl;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);

    bool has_value = false;
    std::string value;
    // Only the first "=" splits: "config=a=b.yaml" gives the name "config" and the value
    // "a=b.yaml".
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name != "config" && name != "sync-period-for-test") {
      if (name == "help" || name == "h") {
        cl.outcome = CommandLine::Outcome::kHelp;
        cl.output = UsageText(program);
        return cl;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // Advancing i consumes the value, so the loop does not read it again as an option, even if
      // it starts with a dash.
      value = args[++i];
    }
    if (name == "config") {
      cl.config_path = value;
      continue;
    }
    const auto period = base::ParseDuration(value);
    if (!period || period->count() <= 0) {
      return fail("invalid value " + base::Quote(value) + " for flag -" + name + ": parse error");
    }
    cl.sync_period_for_test = *period;
  }
  return cl;
}

}  // namespace agent::cmd
