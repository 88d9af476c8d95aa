/*
 * Mounts a size-limited tmpfs for the lifetime of an object and fills a file until writes fail, so
 * that a test can run out of space.
 */
#include "agent/internal/testutil/tmpfs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace agent::testutil {

TmpfsMount::TmpfsMount(std::string dir, const std::string& size) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  const std::string options = "size=" + size + ",mode=0700";
  mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
  // A plain unmount fails while a file there is still open; the lazy one then detaches the mount
  // at once.
  if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
}

std::int64_t FillUp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  std::int64_t total = 0;
  const std::vector<char> zeros(64 * 1024, 0);
  // Chunks shrink from 65536 through 8192, 1024, 128 and 16 to 2 bytes, so the small remainder
  // that a large write can't use gets filled too.
  for (std::size_t chunk = zeros.size(); chunk > 0; chunk /= 8) {
    for (;;) {
      const ssize_t n = ::write(fd, zeros.data(), chunk);
      if (n <= 0) break;
      total += n;
    }
  }
  ::close(fd);
  return total;
}

}  // namespace agent::testutil
