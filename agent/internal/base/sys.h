// Small POSIX helpers: an owned file descriptor and the text of errno values.
#pragma once

#include <string>
#include <string_view>

namespace agent::base {

// Owns one file descriptor and closes it on destruction; the result of close
// is ignored. Move-only; a default or moved-from Fd owns nothing (-1).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing; the Fd owns nothing after.
  int release();
  // Closes the descriptor, if any; the Fd owns nothing after.
  void reset();

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, carrying on after a short write or an
// interrupted one (EINTR). False when a write fails otherwise, or writes
// nothing; errno then tells why.
bool WriteAll(int fd, std::string_view data);

// The system's description of an errno value in lower case, as in
// "no such file or directory" or "connection refused"; "errno N" for a value
// the system has no description of.
std::string ErrnoText(int err);

}  // namespace agent::base
