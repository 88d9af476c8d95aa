#include "agent/internal/base/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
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
    {
      const Fd owner(p.fds[0]);
    }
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

// A writer blocked on a full pipe is hit by signals whose handler does not
// restart the call, so its writes come back short or with EINTR whenever a
// signal lands in one; every byte still arrives once, in order.
TEST(WriteAllTest, CarriesOnThroughInterruptedAndShortWrites) {
  struct sigaction action{};
  struct sigaction previous{};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  struct sigaction ignore_pipe{};
  struct sigaction previous_pipe{};
  ignore_pipe.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore_pipe, &previous_pipe), 0);

  Pipe p;
  Fd read_end(p.fds[0]);
  Fd write_end(p.fds[1]);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  bool wrote = false;
  std::thread writer([&] {
    wrote = WriteAll(write_end.get(), data);
    write_end.reset();  // a writer that gave up early ends the reader's loop
  });

  std::string got;
  char chunk[1024];
  while (got.size() < data.size()) {
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    const ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "read " << got.size() << " bytes, then "
                    << (n == 0 ? "the end" : ErrnoText(errno));
      read_end.reset();  // the writer fails (EPIPE) rather than wait for a reader
      break;
    }
    got.append(chunk, static_cast<std::size_t>(n));
  }
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ::sigaction(SIGPIPE, &previous_pipe, nullptr);
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(got == data);

  errno = 0;
  EXPECT_FALSE(WriteAll(-1, "x"));
  EXPECT_EQ(errno, EBADF);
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
