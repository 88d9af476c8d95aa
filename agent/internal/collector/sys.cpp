#include "agent/internal/collector/sys.h"

#include <string.h>
#include <unistd.h>

#include <array>

namespace agent::collector {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset() {
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = -1;
}

std::string errnoText(int err) {
  std::array<char, 256> buf{};
  // The GNU strerror_r returns the text, which may or may not live in buf.
  return ::strerror_r(err, buf.data(), buf.size());
}

base::Error sysError(const std::string& op, int err) {
  return base::Error::New(op + ": " + errnoText(err));
}

}  // namespace agent::collector
