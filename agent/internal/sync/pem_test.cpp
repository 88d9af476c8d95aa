/*
 * Feeds small PEM texts to AllPemBlocks and compares the blocks found, each flattened to its type
 * and decoded bytes, with the expected list. Damaged blocks show up as missing entries.
 */
#include "agent/internal/sync/pem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::sync {
namespace {

// "TYPE:bytes" for every block found, in order.
std::vector<std::string> found(std::string_view text) {
  std::vector<std::string> out;
  for (const PemBlock& b : AllPemBlocks(text)) out.push_back(b.type + ":" + b.bytes.str());
  return out;
}

// The body "aGVsbG8=" is two groups of four characters and decodes to "hello". "aGk" has three
// characters and no padding, so that block is dropped. In the two-block case the bad X must not
// hide the good Y after it.
TEST(PemTest, BodiesAreBase64WithBlanksAnywhereAndDamagedBlocksArePassedOver) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  } kCases[] = {
      {"plain", "-----BEGIN X-----\naGVsbG8=\n-----END X-----\n", {"X:hello"}},
      {"crlf", "-----BEGIN X-----\r\naGVs\r\nbG8=\r\n-----END X-----\r\n", {"X:hello"}},
      {"blanks and tabs inside the body",
       "-----BEGIN X-----\n aGVs \t\n\tbG8 =\n-----END X-----\n",
       {"X:hello"}},
      {"no body", "-----BEGIN X-----\n-----END X-----\n", {"X:"}},
      {"bad base64, then a good block",
       "-----BEGIN X-----\naGVsbG8*\n-----END X-----\n-----BEGIN Y-----\naGk=\n-----END Y-----\n",
       {"Y:hi"}},
      {"data after padding", "-----BEGIN X-----\naGk=aGk=\n-----END X-----\n", {}},
      {"not whole groups", "-----BEGIN X-----\naGk\n-----END X-----\n", {}},
      {"another type in the END line", "-----BEGIN X-----\naGk=\n-----END Y-----\n", {}},
      {"no END line", "-----BEGIN X-----\naGk=\n", {}},
      {"text around the blocks",
       "subject=x\n-----BEGIN X-----\naGk=\n-----END X-----\ntrailing words\n",
       {"X:hi"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(c.text), c.want);
  }
}

}  // namespace
}  // namespace agent::sync
