/*
 * Runs ReadRegularFile against real file system objects: regular files around the size cap, a
 * FIFO, a socket, a directory, a device and entries of /proc. One table holds the path with either
 * the expected size or the whole error text; a second test covers files whose reported size says
 * nothing about their content. Everything created lives in a temporary directory owned by each
 * test.
 */
#include "agent/internal/base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "agent/internal/testutil/temp_dir.h"

namespace agent::base {
namespace {

constexpr std::size_t kCap = 64 * 1024;

// A file of `size` bytes that takes no room on disk.
std::string sparseFile(const testutil::TempDir& dir, const std::string& name, off_t size) {
  const std::string path = dir.Write(name, "");
  // Extending an empty file with truncate leaves a hole that reads as zeros, which is why even the
  // terabyte case costs nothing to set up.
  EXPECT_EQ(::truncate(path.c_str(), size), 0) << std::strerror(errno);
  return path;
}

TEST(ReadRegularFileTest, ReadsRegularFilesUpToTheCapAndRefusesEverythingElse) {
  testutil::TempDir dir;
  const std::string fifo = dir.File("fifo");
  // Nobody ever opens this FIFO for writing, so a blocking open of it would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A socket file with a listener behind it.
  const std::string sock = dir.File("sock");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a fixed array and the copy below includes the terminating NUL, so the path must be
  // strictly shorter. A long temporary directory fails here rather than overrunning the array.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const std::string text = dir.Write("text", "line one\nline two\n");
  // Exactly at the cap, the reader's buffer has 65537 bytes: the file fills 65536 of them, the
  // next read returns 0, and the result is accepted.
  const std::string at_cap = sparseFile(dir, "at-cap", kCap);
  const std::string over_cap = sparseFile(dir, "over-cap", kCap + 1);
  // 1 << 40 bytes, refused from the size fstat reports, before any read. The shift is done in
  // off_t because it would overflow an int.
  const std::string huge = sparseFile(dir, "huge", off_t{1} << 40);
  const std::string missing = dir.File("missing");

  const struct {
    const char* name;
    std::string path;
    std::string want_error;  // empty: read
    std::size_t want_size;
  } kCases[] = {
      {"regular file", text, "", 18},
      {"empty file", dir.Write("empty", ""), "", 0},
      {"exactly the cap", at_cap, "", kCap},
      {"a byte over the cap", over_cap, "read " + over_cap + ": file too large (more than 64 KiB)",
       0},
      {"a terabyte", huge, "read " + huge + ": file too large (more than 64 KiB)", 0},
      {"missing", missing, "open " + missing + ": no such file or directory", 0},
      {"directory", dir.path(), "read " + dir.path() + ": is a directory", 0},
      {"FIFO without a writer", fifo, "read " + fifo + ": not a regular file (FIFO)", 0},
      {"/dev/zero", "/dev/zero", "read /dev/zero: not a regular file (character device)", 0},
      // A socket file cannot be opened at all.
      {"socket", sock, "open " + sock + ": no such device or address", 0},
      {"NUL in the path", std::string("a\0b", 3),
       std::string("open a\0b", 8) + ": invalid argument", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadRegularFile(c.path, kCap);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->size(), c.want_size);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
  // The table compares sizes only; this checks that the bytes themselves come through.
  EXPECT_EQ(*ReadRegularFile(text, kCap), "line one\nline two\n");
  ::close(listener);
}

// Files of /proc report no size; the cap still holds while they are read.
TEST(ReadRegularFileTest, FilesWithoutASizeAreReadToTheirEndOrTheCap) {
  const auto status = ReadRegularFile("/proc/self/status", kCap);
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(status->rfind("Name:", 0), 0u);
  // With a reported size of 0 the buffer starts at 1 byte, then grows to min(16 + 1, 4096) = 17.
  // Once all 17 are filled the count exceeds the cap and the read is refused, so the limit holds
  // without help from fstat.
  const auto capped = ReadRegularFile("/proc/self/status", 16);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().Message(),
            "read /proc/self/status: file too large (more than 16 bytes)");
}

}  // namespace
}  // namespace agent::base
