// Test-only: a unix datagram socket that receives what a program under test
// sends to it, bound to a path or to an abstract name.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace agent::testutil {

class DatagramSocket {
 public:
  // `name` is a path, or an abstract name written with a leading "@" (as in
  // $NOTIFY_SOCKET). ok() tells whether it is bound.
  explicit DatagramSocket(std::string name);
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;
  ~DatagramSocket();

  bool ok() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }
  // The next datagram, waiting at most `timeout`; nullopt when none came.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);
  // The datagrams queued now, without waiting.
  std::vector<std::string> Queued();

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace agent::testutil
