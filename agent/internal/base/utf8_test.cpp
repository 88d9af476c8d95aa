#include "agent/internal/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::base {
namespace {

TEST(ValidUTF8Test, AcceptsUTF8AndRefusesEveryKindOfBadSequence) {
  const struct {
    std::string text;
    bool want;
  } kCases[] = {
      {"", true},
      {"tenant-a", true},
      {"exactly8", true},
      {"sixteen bytes!!!", true},
      {"caf\xC3\xA9", true},           // é
      {"\xE2\x82\xAC", true},          // €
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xEF\xBF\xBD", true},          // U+FFFD itself, written out
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF, the last code point
      {"abc\xFF", false},              // a byte that never starts a sequence
      {"\x80", false},                 // a lone continuation byte
      {"\xC3", false},                 // truncated at the end
      {"\xC3(", false},                // truncated by an ASCII byte
      {"\xC0\xAF", false},             // overlong "/"
      {"\xE0\x80\xAF", false},         // overlong, three bytes
      {"\xED\xA0\x80", false},         // a surrogate
      {"\xF4\x90\x80\x80", false},     // past U+10FFFF
      {std::string("a\0b", 3), true},  // NUL is ASCII
      // The bad byte in every place of and after an ASCII word of eight,
      // where the fast path hands over to the slow one.
      {"01234567\xFF", false},
      {"0123456\xFF", false},
      {"0123456789abcde\xFF", false},
      {"\xFF"
       "0123456789abcdef",
       false},
      {"0123\xC3\xA9"
       "4567890abcdef",
       true},
      {"01234567\xC3\xA9"
       "89abcdef",
       true},
      {"0123456\xC3\xA9"
       "789abcdef",
       true},
      {"0123456\xC3"
       "789abcdef",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(ValidUTF8(c.text), c.want);
  }
}

}  // namespace
}  // namespace agent::base
