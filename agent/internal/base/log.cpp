#include "agent/internal/base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>
#include <utility>

#include "agent/internal/base/quote.h"
#include "agent/internal/base/sys.h"

namespace agent::base {

namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}
int g_log_fd = 2;  // guarded by logMutex()

// Whether g_log_fd is the journal's stream; decided at the first line
// written to it. Guarded by logMutex().
enum class Sink { kUnknown, kPlain, kJournal };
Sink g_sink = Sink::kUnknown;

// Where $JOURNAL_STREAM is read. Guarded by logMutex().
Getenv& logEnv() {
  static Getenv env = ProcessEnv;
  return env;
}

// One unsigned decimal number, all of `text`.
bool parseDecimal(std::string_view text, unsigned long long& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// systemd names the journal stream it connects to standard output or error
// in $JOURNAL_STREAM as "DEVICE:INODE" (decimal). Only when `fd` is that
// very stream does the journal read a "<N>" priority prefix; anywhere else
// the prefix would be part of the text.
Sink sinkOf(int fd, const Getenv& getenv) {
  const char* env = getenv("JOURNAL_STREAM");
  if (env == nullptr) return Sink::kPlain;
  const std::string_view value(env);
  const std::size_t colon = value.find(':');
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  if (colon == std::string_view::npos || !parseDecimal(value.substr(0, colon), dev) ||
      !parseDecimal(value.substr(colon + 1), ino)) {
    return Sink::kPlain;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Sink::kPlain;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
                 static_cast<unsigned long long>(st.st_ino) == ino
             ? Sink::kJournal
             : Sink::kPlain;
}

// The syslog priority that the journal stores with a line of this level:
// warning, error, informational.
std::string_view priorityPrefix(std::string_view level) {
  if (level == "WARN") return "<4>";
  if (level == "ERROR") return "<3>";
  return "<6>";
}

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
  // The priority prefix leads the buffer and is skipped unless the line goes
  // to the journal, so that either way the line leaves in one write.
  const std::string_view prefix = priorityPrefix(level);
  std::string line;
  line.reserve(128);
  line += prefix;
  appendTimestamp(line);
  appendRecord(line, level, msg, attrs);
  std::lock_guard lock(logMutex());
  if (g_sink == Sink::kUnknown) g_sink = sinkOf(g_log_fd, logEnv());
  const std::size_t skip = g_sink == Sink::kJournal ? 0 : prefix.size();
  // One write in practice; a failure drops the line.
  (void)WriteAll(g_log_fd, std::string_view(line).substr(skip));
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

int SetLogFdForTest(int fd, Getenv env) {
  std::lock_guard lock(logMutex());
  const int old = g_log_fd;
  g_log_fd = fd;
  logEnv() = std::move(env);
  g_sink = Sink::kUnknown;
  return old;
}

}  // namespace agent::base
