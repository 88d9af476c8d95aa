#include "agent/internal/config/yaml_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "agent/internal/testutil/process.h"

namespace agent::config {
namespace {

TEST(YamlReaderTest, PlainScalarsResolveByForm) {
  const struct {
    const char* text;
    const char* tag;
  } kCases[] = {
      {"", "!!null"},
      {"~", "!!null"},
      {"null", "!!null"},
      {"Null", "!!null"},
      {"NULL", "!!null"},
      {"nULL", "!!str"},
      {"true", "!!bool"},
      {"True", "!!bool"},
      {"FALSE", "!!bool"},
      {"yes", "!!str"},
      {"on", "!!str"},
      {"tRUE", "!!str"},
      {"0", "!!int"},
      {"-17", "!!int"},
      {"+17", "!!int"},
      {"0161", "!!int"},
      {"0o17", "!!int"},
      {"0x1F", "!!int"},
      {"-0x1f", "!!int"},
      {"0b101", "!!int"},
      {"1_000", "!!int"},
      {"08", "!!float"},
      {"0x", "!!str"},
      {"0xG", "!!str"},
      {"18446744073709551615", "!!int"},
      {"18446744073709551616", "!!float"},
      {"1.5", "!!float"},
      {".5", "!!float"},
      {"-.5", "!!float"},
      {"1.", "!!float"},
      {"1e3", "!!float"},
      {"1E-3", "!!float"},
      {".inf", "!!float"},
      {"-.Inf", "!!float"},
      {"+.INF", "!!float"},
      {".nan", "!!float"},
      {".NaN", "!!float"},
      {"1e400", "!!str"},
      {".5_5", "!!float"},
      {"._5", "!!str"},
      {".", "!!str"},
      {"2001-12-14", "!!timestamp"},
      {"2001-12-14T21:59:43.10-05:00", "!!timestamp"},
      {"2001-12-14t21:59:43Z", "!!timestamp"},
      {"2001-12-14 21:59:43.10", "!!timestamp"},
      {"2001-1-2", "!!timestamp"},
      {"2001-12-14 21:59:43.10 -5", "!!str"},
      {"2001-02-29", "!!str"},
      {"2000-02-29", "!!timestamp"},
      {"2001-13-01", "!!str"},
      {"2001-12-14T21:59:43", "!!str"},
      {"10.0.0.1", "!!str"},
      {"192.0.2.10:8443", "!!str"},
      {"30s", "!!str"},
      {"-", "!!str"},
      {"<<", "!!str"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto r = Resolve("", c.text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tag, c.tag);
  }
}

TEST(YamlReaderTest, NumbersKeepTheirValues) {
  const auto value = [](const char* text) { return Resolve("", text).value().value; };
  EXPECT_EQ(std::get<std::int64_t>(value("0161")), 113);
  EXPECT_EQ(std::get<std::int64_t>(value("0b1_01")), 5);
  EXPECT_EQ(std::get<std::int64_t>(value("-0x10")), -16);
  EXPECT_EQ(std::get<std::int64_t>(value("-9223372036854775808")),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(std::get<std::uint64_t>(value("9223372036854775808")), 9223372036854775808ULL);
  EXPECT_EQ(std::get<double>(value("08")), 8.0);
  EXPECT_EQ(std::get<double>(value("1e-400")), 0.0);
  EXPECT_EQ(std::get<double>(value(".5_5e1")), 5.5);
  EXPECT_TRUE(std::isnan(std::get<double>(value(".NAN"))));
  EXPECT_EQ(std::get<double>(value("-.inf")), -std::numeric_limits<double>::infinity());
}

TEST(YamlReaderTest, ExplicitTagsMustFitTheirText) {
  const struct {
    const char* tag;
    const char* text;
    const char* want_tag;  // nullptr: an error
    const char* want_error;
  } kCases[] = {
      {"tag:yaml.org,2002:str", "123", "!!str", nullptr},
      {"tag:yaml.org,2002:int", "0x10", "!!int", nullptr},
      {"tag:yaml.org,2002:float", "3", "!!float", nullptr},
      {"tag:yaml.org,2002:null", "~", "!!null", nullptr},
      {"tag:yaml.org,2002:timestamp", "2001-12-14", "!!timestamp", nullptr},
      {"tag:yaml.org,2002:binary", "aGk=", "!!binary", nullptr},
      {"!custom", "anything", "!custom", nullptr},
      {"tag:yaml.org,2002:int", "abc", nullptr, "cannot decode !!str `abc` as a !!int"},
      {"tag:yaml.org,2002:bool", "yes", nullptr, "cannot decode !!str `yes` as a !!bool"},
      {"tag:yaml.org,2002:int", "1.5", nullptr, "cannot decode !!float `1.5` as a !!int"},
      {"tag:yaml.org,2002:null", "0", nullptr, "cannot decode !!int `0` as a !!null"},
      {"tag:yaml.org,2002:float", "18446744073709551615", nullptr,
       "cannot decode !!int `18446744073709551615` as a !!float"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.tag) + " " + c.text);
    const auto r = Resolve(c.tag, c.text);
    if (c.want_tag != nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->tag, c.want_tag);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want_error);
    }
  }
}

TEST(YamlReaderTest, Base64NeedsPaddingAndSkipsLineBreaks) {
  EXPECT_EQ(DecodeBase64("aGVsbG8="), "hello");
  EXPECT_EQ(DecodeBase64("aGVs\nbG8h\r\n"), "hello!");
  EXPECT_EQ(DecodeBase64("aGk="), "hi");
  EXPECT_EQ(DecodeBase64("aA=="), "h");
  EXPECT_EQ(DecodeBase64(""), "");
  EXPECT_EQ(DecodeBase64("aGk"), std::nullopt);
  EXPECT_EQ(DecodeBase64("a==="), std::nullopt);
  EXPECT_EQ(DecodeBase64("aG=k"), std::nullopt);
  EXPECT_EQ(DecodeBase64("aA==aA=="), std::nullopt);
  EXPECT_EQ(DecodeBase64("a b="), std::nullopt);
}

TEST(YamlReaderTest, TreeKeepsTagsLinesAndAliases) {
  const auto doc = ParseFirstDocument(
      "a: &x 1\n"
      "b: '2'\n"
      "c: !!str 3\n"
      "d: [*x, <<]\n"
      "--- [\n");
  ASSERT_TRUE(doc) << doc.error().Message();
  ASSERT_TRUE(doc->root);
  const auto& nodes = doc->nodes;
  const YamlNode& root = nodes[*doc->root];
  ASSERT_EQ(root.kind, YamlKind::kMapping);
  ASSERT_EQ(root.children.size(), 8U);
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
  EXPECT_EQ(alias.alias, root.children[1]);
  EXPECT_EQ(nodes[list.children[1]].tag, "!!merge");

  const auto empty = ParseFirstDocument("# only a comment\n");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->root.has_value());
}

// libyaml is mapped only while a document is read; without it, reading fails
// and names the library.
TEST(YamlReaderTest, LibyamlIsOpenOnlyForTheRead) {
  const auto mapped = [] {
    return testutil::ReadFile("/proc/self/maps").find(kYamlLibrary) != std::string::npos;
  };
  ASSERT_FALSE(mapped());
  ASSERT_TRUE(ParseFirstDocument("a: 1\n"));
  EXPECT_FALSE(mapped());
  ASSERT_FALSE(ParseFirstDocument("a: [\n"));
  EXPECT_FALSE(mapped());

  const auto missing = ParseFirstDocument("a: 1\n", "libvandrel-no-such-yaml.so.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("loading libvandrel-no-such-yaml.so.0: ", 0), 0U)
      << missing.error().Message();
  const auto wrong = ParseFirstDocument("a: 1\n", "libc.so.6");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("undefined symbol: yaml_parser_initialize"),
            std::string::npos)
      << wrong.error().Message();
}

}  // namespace
}  // namespace agent::config
