// A temporary directory removed with everything in it when it goes out of scope.
#pragma once

#include <string>

namespace agent::testutil {

class TempDir {
 public:
  TempDir();
  // Under `base` instead of the temporary directory.
  explicit TempDir(const std::string& base);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;
  // Writes `content` to File(name) and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace agent::testutil
