/*
 * Runs GetFromPaths over candidate files made in temporary directories, so the host's own machine
 * identity plays no part in the results. The tests cover how the winning text is chosen and
 * trimmed, which unreadable paths are passed over, and that a later call sees changed files.
 */
#include "agent/internal/hostid/hostid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "agent/internal/testutil/temp_dir.h"

namespace agent::hostid {
namespace {

TEST(HostIDTest, FirstNonBlankFileTrimmedOfUnicodeWhiteSpaceWins) {
  const struct {
    const char* name;
    std::optional<std::string> first;  // nullopt: no such file
    std::optional<std::string> second;
    std::string want;
  } kCases[] = {
      {"hex digits and a line feed", "0123456789abcdef0123456789abcdef\n", "other\n",
       "0123456789abcdef0123456789abcdef"},
      {"first missing", std::nullopt, "second-id\n", "second-id"},
      {"first blank", " \t\n\v\f\r\n", "second-id", "second-id"},
      {"first empty", "", "second-id", "second-id"},
      {"both missing", std::nullopt, std::nullopt, ""},
      {"both blank", "\n", "\n\n", ""},
      {"first blank, second missing", "  ", std::nullopt, ""},
      {"unicode blanks at both ends", "\xC2\xA0\xC2\x85 id \xE3\x80\x80\xE2\x80\xA8\n", "x", "id"},
      {"only unicode blanks falls through", "\xC2\xA0\xE2\x80\x83", "second", "second"},
      {"inner blanks stay",
       "  a b\xC2\xA0"
       "c  ",
       "x",
       "a b\xC2\xA0"
       "c"},
      {"no further checks", "not hex at all!", "x", "not hex at all!"},
      {"invalid utf-8 at the end stays", "id\xFF\n", "x", "id\xFF"},
      {"invalid utf-8 at the start stays", "\n\x80id", "x", "\x80id"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each row keeps a file written by an earlier row from turning up where
    // this row wants it missing.
    testutil::TempDir dir;
    const std::string first = dir.File("machine-id");
    const std::string second = dir.File("dbus-machine-id");
    // A nullopt skips the write, so the path names no file; an empty string is still written,
    // which keeps "missing" and "empty" as separate cases.
    if (c.first) dir.Write("machine-id", *c.first);
    if (c.second) dir.Write("dbus-machine-id", *c.second);
    EXPECT_EQ(GetFromPaths({first, second}), c.want);
  }
}

TEST(HostIDTest, UnreadableFileFallsThrough) {
  testutil::TempDir dir;
  const std::string second = dir.Write("second", "from-second\n");
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.Write("huge", "id\n");
  // Growing the file to 65537 bytes, one past the limit, keeps the "id" at its start, so a reader
  // that ignored the size or cut the content short would return that text instead of
  // "from-second".
  ASSERT_EQ(::truncate(huge.c_str(), kMaxMachineIDFileSize + 1), 0);
  // A directory opens but cannot be read; a FIFO without a writer and
  // /dev/zero are refused without blocking or reading.
  for (const std::string& first : {dir.path(), fifo, std::string("/dev/zero"), huge}) {
    SCOPED_TRACE(first);
    EXPECT_EQ(GetFromPaths({first, second}), "from-second");
  }
}

TEST(HostIDTest, TheFilesAreReadAnewOnEveryCall) {
  testutil::TempDir dir;
  const std::string first = dir.File("machine-id");
  const std::string second = dir.Write("dbus-machine-id", "dbus\n");
  const std::vector<std::string> paths{first, second};

  EXPECT_EQ(GetFromPaths(paths), "dbus");
  dir.Write("machine-id", "etc-one\n");
  EXPECT_EQ(GetFromPaths(paths), "etc-one");
  dir.Write("machine-id", "etc-two\n");
  EXPECT_EQ(GetFromPaths(paths), "etc-two");
  // The first file still exists and can be read, but trims to nothing, so the search goes on to
  // the second, as it did before the first was written.
  dir.Write("machine-id", "\n");
  EXPECT_EQ(GetFromPaths(paths), "dbus");
}

}  // namespace
}  // namespace agent::hostid
