// The operator's references for the configuration, the README's table, the
// man page and the example configuration, against the keys the loader reads:
// a key added to a record and missing from one of them fails here, and so
// does a key they name that the loader does not read.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/internal/config/config.h"
#include "agent/internal/config/yaml_reader.h"

namespace agent::config {
namespace {

std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(VANDREL_SOURCE_DIR) + "/" + relative);
  EXPECT_TRUE(in) << "cannot read " << relative;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The keys the README's configuration table names in its first column: the
// table of the section "Configuration reference", up to the next heading.
std::set<std::string> ReadmeTableKeys(const std::string& readme) {
  std::set<std::string> keys;
  std::istringstream lines(readme);
  bool in_section = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("#", 0) == 0) in_section = line == "## Configuration reference";
    if (!in_section || line.rfind("| `", 0) != 0) continue;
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

// The key paths of a YAML document, as KeyPaths writes them: the keys of
// nested mappings joined by ".", the items of a list under "[]".
void CollectKeys(const YamlDocument& doc, std::size_t n, const std::string& path,
                 std::set<std::string>& out) {
  const YamlNode& node = doc.nodes[n];
  if (node.kind == YamlKind::kMapping) {
    for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
      const std::string& key = doc.nodes[node.children[i]].value;
      CollectKeys(doc, node.children[i + 1], path.empty() ? key : path + "." + key, out);
    }
  } else if (node.kind == YamlKind::kSequence) {
    for (const std::size_t item : node.children) CollectKeys(doc, item, path + "[]", out);
  } else {
    out.insert(path);
  }
}

// The example with the keys it shows commented out ("# poll_concurrency: 32",
// "  #   snmp_version: 3") taken in, at the place their text stands.
std::string Uncommented(const std::string& example) {
  static const std::regex kCommentedKey(R"(^( *)# ( *(- )?[a-z_][a-z0-9_]*:( |$)))");
  std::string out;
  std::istringstream lines(example);
  for (std::string line; std::getline(lines, line);) {
    out += std::regex_replace(line, kCommentedKey, "$1$2") + "\n";
  }
  return out;
}

TEST(ConfigDocsTest, TheExampleConfigurationShowsEveryKeyAndLoads) {
  const std::string example = ReadSource("deploy/agent-config.example.yaml");
  const auto as_shipped = LoadFromString(example, "agent-config.example.yaml");
  EXPECT_TRUE(as_shipped.ok()) << as_shipped.error().Message();

  const auto doc = ParseFirstDocument(Uncommented(example));
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  ASSERT_TRUE(doc->root.has_value());
  std::set<std::string> shown;
  CollectKeys(*doc, *doc->root, "", shown);
  const std::vector<std::string> keys = KeyPaths();
  const std::set<std::string> known(keys.begin(), keys.end());
  for (const std::string& key : known) {
    EXPECT_TRUE(shown.count(key)) << key << " is not in the example configuration";
  }
  for (const std::string& key : shown) {
    EXPECT_TRUE(known.count(key)) << key << " in the example configuration is no key";
  }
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
  // A row names a key, or the record or list that keys stand under.
  for (const std::string& row : table) {
    const bool known = std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
      return key == row || key.rfind(row + ".", 0) == 0 || key.rfind(row + "[].", 0) == 0;
    });
    EXPECT_TRUE(known) << row << " in the README's configuration table is no key";
  }
}

}  // namespace
}  // namespace agent::config
