// Test-only: a small filesystem to fill up.
#pragma once

#include <cstdint>
#include <string>

namespace agent::testutil {

// A tmpfs of `size` mounted on `dir`, unmounted when it goes.
class TmpfsMount {
 public:
  TmpfsMount(std::string dir, const std::string& size);
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  ~TmpfsMount();
  bool ok() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Writes zeros to `path` until the filesystem is full; returns the bytes
// written.
std::int64_t FillUp(const std::string& path);

}  // namespace agent::testutil
