/*
 * Sends the agent's log to a file opened for appending and reads that file afresh on every query,
 * so a later call also sees lines written since. Lines() works on what Text() returns, and
 * CountLines() on Lines(). Count() searches the raw text, time stamps included.
 */
#include "agent/internal/testutil/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <utility>

#include "agent/internal/base/log.h"

namespace agent::testutil {

LogCapture::LogCapture(std::string path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ >= 0) previous_fd_ = base::SetLogFdForTest(fd_);
}

LogCapture::~LogCapture() {
  if (fd_ < 0) return;
  // Restored before the close, so that the logger never holds a closed descriptor.
  base::SetLogFdForTest(previous_fd_);
  ::close(fd_);
}

std::string LogCapture::Text() const {
  std::ifstream in(path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> LogCapture::Lines() const {
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::istringstream in(Text());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    out.push_back(std::regex_replace(line, kStamp, ""));
  }
  return out;
}

std::size_t LogCapture::Count(const std::string& needle) const {
  const std::string text = Text();
  std::size_t n = 0;
  // Moving on by one character counts overlaps: "aa" occurs twice in "aaa".
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

std::size_t LogCapture::CountLines(const std::string& prefix) const {
  std::size_t n = 0;
  for (const auto& line : Lines()) {
    if (line.starts_with(prefix)) ++n;
  }
  return n;
}

}  // namespace agent::testutil
