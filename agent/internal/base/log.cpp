#include "agent/internal/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "agent/internal/base/quote.h"

namespace agent::base {

namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}
int g_log_fd = 2;  // guarded by logMutex()

void appendTwo(std::string& out, int v) {
  out += static_cast<char>('0' + (v / 10) % 10);
  out += static_cast<char>('0' + v % 10);
}

void appendTimestamp(std::string& out) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const int year = tm.tm_year + 1900;
  appendTwo(out, year / 100);
  appendTwo(out, year % 100);
  out += '/';
  appendTwo(out, tm.tm_mon + 1);
  out += '/';
  appendTwo(out, tm.tm_mday);
  out += ' ';
  appendTwo(out, tm.tm_hour);
  out += ':';
  appendTwo(out, tm.tm_min);
  out += ':';
  appendTwo(out, tm.tm_sec);
  out += ' ';
}

void appendRecord(std::string& out, std::string_view level, std::string_view msg,
                  std::initializer_list<Attr> attrs) {
  out += level;
  out += ' ';
  out += msg;
  for (const Attr& a : attrs) {
    out += ' ';
    out += QuoteIfNeeded(a.key);
    out += '=';
    out += QuoteIfNeeded(a.value);
  }
  out += '\n';
}

void writeLine(std::string_view level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line;
  line.reserve(128);
  appendTimestamp(line);
  appendRecord(line, level, msg, attrs);
  std::lock_guard lock(logMutex());
  const char* p = line.data();
  std::size_t left = line.size();
  // One write in practice; a short write or EINTR carries on, any other
  // failure is dropped.
  while (left > 0) {
    const ssize_t n = ::write(g_log_fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

Attr StrAttr(std::string_view key, std::string_view value) {
  return Attr{std::string(key), std::string(value)};
}

Attr IntAttr(std::string_view key, std::int64_t value) {
  return Attr{std::string(key), std::to_string(value)};
}

Attr ErrAttr(std::string_view key, const Error& err) {
  return Attr{std::string(key), err.Message()};
}

void LogInfo(std::string_view msg, std::initializer_list<Attr> attrs) {
  writeLine("INFO", msg, attrs);
}
void LogWarn(std::string_view msg, std::initializer_list<Attr> attrs) {
  writeLine("WARN", msg, attrs);
}
void LogError(std::string_view msg, std::initializer_list<Attr> attrs) {
  writeLine("ERROR", msg, attrs);
}

std::string FormatLogRecord(std::string_view level, std::string_view msg,
                            std::initializer_list<Attr> attrs) {
  std::string out;
  appendRecord(out, level, msg, attrs);
  return out;
}

int SetLogFdForTest(int fd) {
  std::lock_guard lock(logMutex());
  const int old = g_log_fd;
  g_log_fd = fd;
  return old;
}

}  // namespace agent::base
