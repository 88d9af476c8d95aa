// The process-wide logger: one line per event on standard error,
//   2026/09/04 18:24:44 INFO message key=value ...
// in local time. Thread-safe; each line is formatted first and then written
// with one write(2) under a lock. Never fails towards the caller.
//
// When standard error is the systemd journal's stream (the device and inode
// in $JOURNAL_STREAM are those of fd 2), each line starts with its syslog
// priority, "<6>" INFO, "<4>" WARN, "<3>" ERROR, which the journal takes off
// and stores as the line's priority. Anywhere else not a byte changes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "agent/internal/base/env.h"
#include "agent/internal/base/error.h"

namespace agent::base {

// One key/value attribute of a log event.
struct Attr {
  std::string key;
  std::string value;  // already in its text form, before quoting
};

Attr StrAttr(std::string_view key, std::string_view value);
Attr IntAttr(std::string_view key, std::int64_t value);
Attr ErrAttr(std::string_view key, const Error& err);

void LogInfo(std::string_view msg, std::initializer_list<Attr> attrs = {});
void LogWarn(std::string_view msg, std::initializer_list<Attr> attrs = {});
void LogError(std::string_view msg, std::initializer_list<Attr> attrs = {});

// The line without its time stamp, for tests: "INFO msg key=value\n".
std::string FormatLogRecord(std::string_view level, std::string_view msg,
                            std::initializer_list<Attr> attrs);

// Redirects the log to `fd` (standard error is 2); returns the previous fd.
// Whether `fd` is the journal's stream is decided anew at its first line,
// from $JOURNAL_STREAM as `env` gives it.
int SetLogFdForTest(int fd, Getenv env = ProcessEnv);

}  // namespace agent::base
