/*
 * Pins the scalar rules in tables and single checks, with no YAML parser involved. Untagged text
 * is tested for the tag it takes and, separately, for the value it holds, because a right tag can
 * still carry a wrong number. Explicit tags are tested for acceptance and for the exact error
 * text, and base64 decoding on its own. The tests share no state, so they may run in any order.
 */
#include "agent/internal/config/yaml_scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace agent::config {
namespace {

// The near misses matter as much as the matches. 08 is no octal, as 8 is not an octal digit, and
// falls to float; 18446744073709551615 is the largest unsigned 64-bit value, so one more becomes a
// float; 1e400 is beyond a double and stays text. The date must exist: 2000 was a leap year, 2001
// was not.
TEST(YamlScalarTest, PlainScalarsResolveByForm) {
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
    // ASSERT rather than EXPECT, because r-> needs a value to read; a failure here leaves the
    // later rows unrun.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->tag, c.tag);
  }
}

TEST(YamlScalarTest, NumbersKeepTheirValues) {
  // std::get throws when the variant holds another type, so the lines below check the chosen type
  // as well as the number.
  const auto value = [](const char* text) { return Resolve("", text).value().value; };
  // Octal: 1 * 64 + 6 * 8 + 1 = 113.
  EXPECT_EQ(std::get<std::int64_t>(value("0161")), 113);
  EXPECT_EQ(std::get<std::int64_t>(value("0b1_01")), 5);
  EXPECT_EQ(std::get<std::int64_t>(value("-0x10")), -16);
  // The digits without their sign are 2^63, which an int64 cannot hold, so the sign has to count
  // in the range check.
  EXPECT_EQ(std::get<std::int64_t>(value("-9223372036854775808")),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(std::get<std::uint64_t>(value("9223372036854775808")), 9223372036854775808ULL);
  EXPECT_EQ(std::get<double>(value("08")), 8.0);
  // Too small for a double gives zero, while 1e400, too large, stays text.
  EXPECT_EQ(std::get<double>(value("1e-400")), 0.0);
  EXPECT_EQ(std::get<double>(value(".5_5e1")), 5.5);
  EXPECT_TRUE(std::isnan(std::get<double>(value(".NAN"))));
  EXPECT_EQ(std::get<double>(value("-.inf")), -std::numeric_limits<double>::infinity());
}

// The error names the tag the text takes by its form, so 1.5 under !!int is reported as a !!float.
// The float tag accepts the integer 3 but refuses 18446744073709551615.
TEST(YamlScalarTest, ExplicitTagsMustFitTheirText) {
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
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->tag, c.want_tag);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.want_error);
    }
  }
}

// Four digits carry three bytes and each = takes one off: aGVsbG8= gives 8 / 4 * 3 - 1 = 5 bytes.
TEST(YamlScalarTest, BinaryIsPaddedBase64WithLineBreaksSkipped) {
  EXPECT_EQ(DecodeBinary("aGVsbG8="), "hello");
  EXPECT_EQ(DecodeBinary("aGVs\nbG8h\r\n"), "hello!");
  EXPECT_EQ(DecodeBinary("aGk="), "hi");
  EXPECT_EQ(DecodeBinary("aA=="), "h");
  EXPECT_EQ(DecodeBinary(""), "");
  EXPECT_EQ(DecodeBinary("aGk"), std::nullopt);
  // One digit holds 6 bits, too few for a byte.
  EXPECT_EQ(DecodeBinary("a==="), std::nullopt);
  EXPECT_EQ(DecodeBinary("aG=k"), std::nullopt);
  EXPECT_EQ(DecodeBinary("aA==aA=="), std::nullopt);
  EXPECT_EQ(DecodeBinary("a b="), std::nullopt);  // only line breaks are skipped
  EXPECT_EQ(DecodeBinary("aGk=\t"), std::nullopt);
}

}  // namespace
}  // namespace agent::config
