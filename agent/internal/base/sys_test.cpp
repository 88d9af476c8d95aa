#include "agent/internal/base/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace agent::base {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Two ends of a fresh pipe, owned by the test until handed to an Fd.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  int fds[2] = {-1, -1};
};

TEST(FdTest, ClosesWhatItOwnsExactlyOnce) {
  {
    const Pipe p;
    { const Fd owner(p.fds[0]); }
    EXPECT_FALSE(isOpen(p.fds[0])) << "destruction closes";
    ::close(p.fds[1]);
  }
  {
    const Pipe p;
    int released = -1;
    {
      Fd owner(p.fds[0]);
      released = owner.release();
      EXPECT_FALSE(owner.valid());
    }
    EXPECT_EQ(released, p.fds[0]);
    EXPECT_TRUE(isOpen(released)) << "a released descriptor stays open";
    ::close(p.fds[0]);
    ::close(p.fds[1]);
  }
  {
    const Pipe p;
    Fd a(p.fds[0]);
    Fd b(p.fds[1]);
    Fd moved(std::move(a));
    EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): moved-from owns nothing
    EXPECT_EQ(moved.get(), p.fds[0]);
    moved = std::move(b);
    EXPECT_FALSE(isOpen(p.fds[0])) << "assignment closes what was owned before";
    EXPECT_TRUE(isOpen(p.fds[1]));
    Fd& same = moved;
    moved = std::move(same);
    EXPECT_TRUE(isOpen(p.fds[1])) << "assignment to itself keeps the descriptor";
    moved.reset();
    EXPECT_FALSE(isOpen(p.fds[1]));
    EXPECT_FALSE(moved.valid());
    moved.reset();  // owning nothing, closes nothing
  }
}

TEST(ErrnoTextTest, LowerCasesTheSystemsDescription) {
  const struct {
    int err;
    const char* want;
  } kCases[] = {
      {ENOENT, "no such file or directory"},
      {ECONNREFUSED, "connection refused"},
      {EPERM, "operation not permitted"},
      {EISDIR, "is a directory"},
      {EREMOTEIO, "remote I/O error"},  // only the first letter changes
      {EDOTDOT, "RFS specific error"},  // an acronym stays as it is
      {0, "success"},
      {100000, "errno 100000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(ErrnoText(c.err), c.want);
  }
}

}  // namespace
}  // namespace agent::base
