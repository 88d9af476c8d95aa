/*
 * Checks ParseFirstDocument on short inline texts: first the tree it builds, then how long the
 * shared library stays mapped and what the errors say when it cannot be used.
 */
#include "agent/internal/config/yaml_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/internal/testutil/process.h"

namespace agent::config {
namespace {

TEST(YamlReaderTest, TreeKeepsTagsLinesAndAliases) {
  // The second document is an unclosed list, a syntax error if it were parsed, so success also
  // shows that reading stopped before it.
  const auto doc = ParseFirstDocument(
      "a: &x 1\n"
      "b: '2'\n"
      "c: !!str 3\n"
      "d: [*x, <<]\n"
      "--- [\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  ASSERT_TRUE(doc->root);
  const auto& nodes = doc->nodes;
  const YamlNode& root = nodes[*doc->root];
  ASSERT_EQ(root.kind, YamlKind::kMapping);
  ASSERT_EQ(root.children.size(), 8U);
  // Keys sit at even positions and values at odd ones, so at(7) is the value of "d".
  const auto at = [&](std::size_t i) -> const YamlNode& { return nodes[root.children[i]]; };
  EXPECT_EQ(at(1).tag, "!!int");
  EXPECT_EQ(at(3).tag, "!!str");
  EXPECT_EQ(at(3).line, 2);
  EXPECT_EQ(at(5).tag, "!!str");
  const YamlNode& list = at(7);
  EXPECT_EQ(list.tag, "!!seq");
  EXPECT_EQ(list.line, 4);
  ASSERT_EQ(list.children.size(), 2U);
  const YamlNode& alias = nodes[list.children[0]];
  EXPECT_EQ(alias.kind, YamlKind::kAlias);
  EXPECT_EQ(alias.value, "x");
  // The alias points at the anchored node itself, the value of "a", and not at a copy.
  EXPECT_EQ(alias.alias, root.children[1]);
  EXPECT_EQ(nodes[list.children[1]].tag, "!!merge");

  // Input without a document is a success with no root.
  const auto empty = ParseFirstDocument("# only a comment\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->root.has_value());
}

// libyaml is mapped only while a document is read; without it, reading fails
// and names the library.
TEST(YamlReaderTest, LibyamlIsOpenOnlyForTheRead) {
  const auto mapped = [] {
    return testutil::ReadFile("/proc/self/maps").find(kYamlLibrary) != std::string::npos;
  };
  // The later checks mean something only if nothing else in the process has mapped the library
  // beforehand.
  ASSERT_FALSE(mapped());
  ASSERT_TRUE(ParseFirstDocument("a: 1\n").ok());
  EXPECT_FALSE(mapped());
  // A syntax error returns early, and the library must be closed on that path too.
  ASSERT_FALSE(ParseFirstDocument("a: [\n").ok());
  EXPECT_FALSE(mapped());

  const auto missing = ParseFirstDocument("a: 1\n", "libvandrel-no-such-yaml.so.0");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("loading libvandrel-no-such-yaml.so.0: ", 0), 0U)
      << missing.error().Message();
  // libc opens but lacks the parser's functions; the error names the first one looked up.
  const auto wrong = ParseFirstDocument("a: 1\n", "libc.so.6");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().Message().find("undefined symbol: yaml_parser_initialize"),
            std::string::npos)
      << wrong.error().Message();
}

}  // namespace
}  // namespace agent::config
