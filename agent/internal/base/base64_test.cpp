#include "agent/internal/base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace agent::base {
namespace {

constexpr std::string_view kLineBreaks = "\r\n";
constexpr std::string_view kBlanks = " \t\r\n";

TEST(Base64Test, DecodesPaddedGroupsAndSkipsOnlyWhatItIsTold) {
  const struct {
    std::string text;
    std::string_view skipped;
    std::optional<std::string> want;
  } kCases[] = {
      {"", kLineBreaks, ""},
      {"aGVsbG8=", kLineBreaks, "hello"},
      {"aGk=", kLineBreaks, "hi"},
      {"aA==", kLineBreaks, "h"},
      {"aGVs\nbG8h\r\n", kLineBreaks, "hello!"},
      {"+/+/", kLineBreaks, "\xFB\xFF\xBF"},
      {std::string("AAAA"), kLineBreaks, std::string(3, '\0')},
      {"aGk", kLineBreaks, std::nullopt},   // not whole groups
      {"a===", kLineBreaks, std::nullopt},  // padding of three
      {"aG=k", kLineBreaks, std::nullopt},  // data after padding
      {"a=b=", kLineBreaks, std::nullopt},
      {"aA==aA==", kLineBreaks, std::nullopt},  // padding before the last group
      {"====", kLineBreaks, std::nullopt},
      {"aGVs-bG8", kLineBreaks, std::nullopt},  // the URL alphabet is another one
      {"aGVs_bG8", kLineBreaks, std::nullopt},
      {"a b=", kLineBreaks, std::nullopt},  // a blank is no line break
      {"aG\tk=", kLineBreaks, std::nullopt},
      {"aG k=", kBlanks, "hi"},
      {" aG\tVs bG8= \r\n", kBlanks, "hello"},
      {"aGk \x01", kBlanks, std::nullopt},  // other control bytes are no blanks
      {"aGk=\v", kBlanks, std::nullopt},
      {"aG=\nk", kBlanks, std::nullopt},  // skipped bytes do not hide data after padding
      {"a\n===", kBlanks, std::nullopt},
      {"aGk=\n-----END", kBlanks, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " skipping " +
                 testing::PrintToString(std::string(c.skipped)));
    EXPECT_EQ(DecodeBase64(c.text, c.skipped), c.want);
  }
}

}  // namespace
}  // namespace agent::base
