/*
 * Checks the JSON writer against exact expected bytes, using tables of named cases. The first test
 * covers the escaping of a single string, the second the object built from two such strings.
 * Comparing whole outputs also catches stray spaces, a changed key order or a different but
 * equally valid escape.
 */
#include "agent/internal/alert/json.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::alert {
namespace {

// Broken UTF-8 is replaced byte by byte, not once per sequence: the truncated E2 80 yields two
// U+FFFD and F4 90 80 80 yields four.
TEST(JSONTest, StringsAreEscapedByteForByte) {
  const struct {
    const char* name;
    // A std::string with an explicit length carries the leading NUL of the control byte case,
    // where a C string would end at once.
    std::string in;
    std::string want;  // without the surrounding quotes
  } kCases[] = {
      {"empty", "", ""},
      {"plain", "device 10.0.0.1 is down", "device 10.0.0.1 is down"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"named escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"other control bytes", std::string("\x00\x01\x0b\x1b\x1f", 5),
       "\\u0000\\u0001\\u000b\\u001b\\u001f"},
      {"html characters", "<b>&</b>", "\\u003cb\\u003e\\u0026\\u003c/b\\u003e"},
      {"line and paragraph separators", "a\u2028.\u2029.", "a\\u2028.\\u2029."},
      {"neighbours of the separators", "\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
      {"DEL, slash and apostrophe unchanged", "\x7f/'", "\x7f/'"},
      {"valid non-ASCII unchanged", "Gr\u00f6\u00dfe \u65e5 \U0001F600",
       "Gr\u00f6\u00dfe \u65e5 \U0001F600"},
      {"U+0085 and U+00A0 unchanged", "\xC2\x85\xC2\xA0", "\xC2\x85\xC2\xA0"},
      {"a valid U+FFFD stays one", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"invalid byte", "a\xFF.", "a\xEF\xBF\xBD."},
      {"lone continuation byte", "\x80", "\xEF\xBF\xBD"},
      {"truncated sequence at the end", "x\xE2\x80", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a broken sequence does not swallow the quote after it", "\xC3\"<",
       "\xEF\xBF\xBD\\\"\\u003c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starting from a non-empty string shows that the function appends and leaves earlier content
    // alone.
    std::string out = "prefix";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "prefix\"" + c.want + "\"");
  }
}

TEST(JSONTest, SendMessageIsOneCompactObjectWithChatIDFirst) {
  const struct {
    const char* name;
    std::string chat_id;
    std::string text;
    std::string want;
  } kCases[] = {
      {"negative chat id stays a string", "-100123", "hi", R"({"chat_id":"-100123","text":"hi"})"},
      {"both empty", "", "", R"({"chat_id":"","text":""})"},
      {"both escaped", "@chan\"nel", "up\n<now>",
       R"({"chat_id":"@chan\"nel","text":"up\n\u003cnow\u003e"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto body = EncodeSendMessage(c.chat_id, c.text);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(body.has_value()) << body.error().Message();
    EXPECT_EQ(*body, c.want);
  }
}

}  // namespace
}  // namespace agent::alert
