#include "agent/internal/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "agent/internal/base/secret.h"
#include "agent/internal/base/sys.h"

namespace agent::base {

namespace {

Error pathError(const char* op, const std::string& path, const std::string& text) {
  return Error::New(std::string(op) + " " + path + ": " + text);
}

const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "unknown file type";
}

std::string sizeText(std::size_t n) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = 1024 * kKiB;
  if (n >= kMiB && n % kMiB == 0) return std::to_string(n / kMiB) + " MiB";
  if (n >= kKiB && n % kKiB == 0) return std::to_string(n / kKiB) + " KiB";
  return std::to_string(n) + " bytes";
}

Result<std::string> readFile(const std::string& path, std::size_t max_size, bool fifo_too) {
  if (path.find('\0') != std::string::npos) return pathError("open", path, ErrnoText(EINVAL));
  const auto open = [&](int flags) {
    int fd = -1;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  Fd fd(open(O_NONBLOCK));
  if (!fd.valid()) return pathError("open", path, ErrnoText(errno));

  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return pathError("read", path, ErrnoText(errno));
  if (fifo_too && S_ISFIFO(st.st_mode)) {
    // Opened again to wait, like any reader of a pipe, for its writer (a
    // named FIFO may have none yet) and to read it blocking.
    fd.reset();
    fd = Fd(open(0));
    if (!fd.valid()) return pathError("open", path, ErrnoText(errno));
    if (::fstat(fd.get(), &st) != 0) return pathError("read", path, ErrnoText(errno));
  }
  if (S_ISDIR(st.st_mode)) return pathError("read", path, ErrnoText(EISDIR));
  if (!S_ISREG(st.st_mode) && !(fifo_too && S_ISFIFO(st.st_mode))) {
    return pathError("read", path, std::string("not a regular file (") + kindOf(st.st_mode) + ")");
  }
  const Error too_large =
      pathError("read", path, "file too large (more than " + sizeText(max_size) + ")");
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_size) return too_large;

  // The size is a hint: a file may grow or shrink while it is read, and
  // some (those of /proc) report none at all.
  std::string data;
  data.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (got > max_size) return too_large;
      // A new buffer by hand, so that the old one is wiped before it is
      // freed: the file may hold a key.
      std::string bigger(std::min(max_size + 1, std::max<std::size_t>(2 * got, 4096)), '\0');
      std::copy(data.begin(), data.end(), bigger.begin());
      WipeString(data);
      data.swap(bigger);
    }
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, ErrnoText(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_size) return too_large;
  data.resize(got);
  return data;
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_size) {
  return readFile(path, max_size, false);
}

Result<std::string> ReadRegularFileOrFIFO(const std::string& path, std::size_t max_size) {
  return readFile(path, max_size, true);
}

}  // namespace agent::base
