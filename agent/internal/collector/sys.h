// Small POSIX helpers shared by the probes: an owned file descriptor and
// errors built from errno.
#pragma once

#include <string>

#include "agent/internal/base/error.h"

namespace agent::collector {

// Owns one file descriptor and closes it on destruction; the result of close
// is ignored. Move-only.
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
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// The system's description of errno value `err`, e.g. "Connection refused".
std::string errnoText(int err);

// "<op>: <errnoText(err)>"
base::Error sysError(const std::string& op, int err);

}  // namespace agent::collector
