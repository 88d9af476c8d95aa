// Reading a whole file that the configuration names, safely whatever the
// path points at.
#pragma once

#include <cstddef>
#include <string>

#include "agent/internal/base/result.h"

namespace agent::base {

// Reads the whole regular file at `path`, of at most `max_size` bytes.
//
// The file is opened without blocking (O_NONBLOCK, so that a FIFO without a
// writer cannot hold the caller), without becoming a controlling terminal
// and closed on exec; anything that is not a regular file is refused before
// a byte is read, so that a FIFO, /dev/zero or a terminal never blocks the
// caller or grows its memory. A file larger than `max_size`, by its size or
// by what it yields while being read, is refused too.
//
// Errors, in the style of the system's own ("open /x: no such file or
// directory"), each naming the operation and the path as given:
//   "open <path>: <errno text>"            the file cannot be opened
//   "read <path>: is a directory"          a directory
//   "read <path>: not a regular file (<kind>)"  "FIFO", "character device",
//                                          "block device", "socket"
//   "read <path>: file too large (more than <size>)"  "16 MiB", "64 KiB",
//                                          "N bytes"
//   "read <path>: <errno text>"            reading failed
Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_size);

// The same, but a FIFO or pipe (a named one, "/dev/stdin" fed from a pipe,
// the "<(command)" of a shell) is read too, to its end or up to `max_size`
// bytes: the open waits, as any reader's does, for a writer of a named FIFO
// that has none yet.
Result<std::string> ReadRegularFileOrFIFO(const std::string& path, std::size_t max_size);

}  // namespace agent::base
