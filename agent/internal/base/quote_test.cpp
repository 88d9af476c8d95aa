/*
 * Pins down the exact escapes Quote writes, the inputs that make NeedsQuoting true, and the edges
 * of IsSpace and IsPrint. The first two tests are tables of cases run in a loop, so a new rule
 * usually needs just a new row.
 */
#include "agent/internal/base/quote.h"

#include <gtest/gtest.h>

namespace agent::base {
namespace {

TEST(QuoteTest, EscapesLikeTheLogQuotedForm) {
  const struct {
    const char* name;
    // A std::string rather than a pointer, so that the NUL case can give its length, 3, and keep
    // the byte after the NUL.
    std::string in;
    std::string want;
  } kCases[] = {
      {"plain", "agent-config.yaml", "\"agent-config.yaml\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named escapes", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other control and DEL", std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
      {"NUL", std::string("a\0b", 3), "\"a\\x00b\""},
      {"invalid utf-8", "\xff\xc3(", "\"\\xff\\xc3(\""},
      {"truncated sequence", "\xe2\x82", "\"\\xe2\\x82\""},
      {"surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"printable non-ascii stays", "caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"no-break space", "a\xc2\xa0z", "\"a\\u00a0z\""},
      {"soft hyphen", "\xc2\xad", "\"\\u00ad\""},
      {"line separator", "\xe2\x80\xa8", "\"\\u2028\""},
      {"private use above BMP", "\xf3\xb0\x80\x80", "\"\\U000f0000\""},
      {"emoji stays", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  // The surrogate ED A0 80 would decode to U+D800, so ED is refused, and A0 and 80 then fail as
  // stray continuation bytes: three \x escapes. F3 B0 80 80 is 0xC0000 | 0x30000 = U+F0000, past
  // 0xFFFF, hence \U with eight digits.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(QuoteTest, NeedsQuotingFollowsTheLogRule) {
  const struct {
    std::string in;
    bool want;
  } kCases[] = {
      {"10.0.0.1", false},
      {"7.8.9", false},
      {"", true},
      {"a b", true},
      {"a=b", true},
      {"a\"b", true},
      {"a\tb", true},
      {"back\\slash", false},
      {"del\x7f", false},
      {"caf\xc3\xa9", false},
      {"\xff", true},
      {"a\xc2\xa0", true},     // no-break space is white space
      {"\xe3\x80\x80", true},  // ideographic space
      {"\xc2\xad", true},      // soft hyphen is not printable
  };
  for (const auto& c : kCases) {
    // Tracing the quoted form keeps control and invalid bytes readable in a failure message.
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(NeedsQuoting(c.in), c.want);
  }
}

TEST(QuoteTest, UnicodeClasses) {
  EXPECT_TRUE(IsSpace(0x85));
  EXPECT_TRUE(IsSpace(0x2000));
  EXPECT_TRUE(IsSpace(0x200A));
  EXPECT_FALSE(IsSpace(0x200B));  // zero width space is a format character
  EXPECT_TRUE(IsPrint(U'\u00e9'));
  EXPECT_FALSE(IsPrint(0x0378));  // unassigned
  EXPECT_FALSE(IsPrint(0xE000));  // private use
  EXPECT_TRUE(IsPrint(0x1F600));
}

}  // namespace
}  // namespace agent::base
