// The agent's log sent to a file of the test's own, and read back.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace agent::testutil {

// Redirects the log to `path` (created, appended to) while it lives; the
// previous destination comes back on destruction.
class LogCapture {
 public:
  explicit LogCapture(std::string path);
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  // False when the file could not be opened; the log then stays where it was.
  bool ok() const { return fd_ >= 0; }

  // Everything logged so far.
  std::string Text() const;
  // The lines logged so far without their time stamps.
  std::vector<std::string> Lines() const;
  // How often `needle` occurs in the text.
  std::size_t Count(const std::string& needle) const;
  // How many lines (without time stamps) begin with `prefix`.
  std::size_t CountLines(const std::string& prefix) const;

 private:
  std::string path_;
  int fd_ = -1;
  int previous_fd_ = 2;
};

}  // namespace agent::testutil
