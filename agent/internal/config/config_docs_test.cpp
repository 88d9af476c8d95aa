// The operator's two references for the configuration, the README's table and
// the man page, against the keys the loader reads: a key added to a record
// and to neither reference fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/internal/config/config.h"

namespace agent::config {
namespace {

std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(VANDREL_SOURCE_DIR) + "/" + relative);
  EXPECT_TRUE(in) << "cannot read " << relative;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The keys the README's configuration table names in its first column.
std::set<std::string> ReadmeTableKeys(const std::string& readme) {
  std::set<std::string> keys;
  std::istringstream lines(readme);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("| `", 0) != 0) continue;
    const auto end = line.find('`', 3);
    if (end != std::string::npos) keys.insert(line.substr(3, end - 3));
  }
  return keys;
}

// The words set in bold in the man page's CONFIGURATION section: the whole
// of a .B line, the odd arguments of .BR and .BI.
std::set<std::string> ManBoldWords(const std::string& page) {
  std::set<std::string> words;
  std::istringstream lines(page);
  bool in_section = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(".SH ", 0) == 0) in_section = line == ".SH CONFIGURATION";
    if (!in_section) continue;
    std::vector<std::string> args;
    std::string arg;
    bool quoted = false;
    for (char c : line) {
      if (c == '"') {
        quoted = !quoted;
      } else if (c == ' ' && !quoted) {
        if (!arg.empty()) args.push_back(arg);
        arg.clear();
      } else {
        arg += c;
      }
    }
    if (!arg.empty()) args.push_back(arg);
    if (args.empty()) continue;
    if (args[0] == ".B") {
      for (std::size_t i = 1; i < args.size(); ++i) words.insert(args[i]);
    } else if (args[0] == ".BR" || args[0] == ".BI") {
      for (std::size_t i = 1; i < args.size(); i += 2) words.insert(args[i]);
    }
  }
  return words;
}

TEST(ConfigDocsTest, EveryKeyIsInTheReadmeTableAndTheManPage) {
  const std::vector<std::string> keys = KeyPaths();
  ASSERT_GT(keys.size(), 20u);
  EXPECT_EQ(keys.front(), "tenant_id");

  const std::set<std::string> table = ReadmeTableKeys(ReadSource("README.md"));
  const std::set<std::string> bold = ManBoldWords(ReadSource("deploy/vandrel-agent.8.in"));
  for (const std::string& key : keys) {
    EXPECT_TRUE(table.count(key)) << key << " is not in the README's configuration table";
    // Keys of list items are listed under their list by their own name.
    const auto items = key.rfind("[].");
    const std::string name = items == std::string::npos ? key : key.substr(key.rfind('.') + 1);
    EXPECT_TRUE(bold.count(name)) << name << " (" << key << ") is not in bold in the man page's "
                                  << "CONFIGURATION section";
  }
}

}  // namespace
}  // namespace agent::config
