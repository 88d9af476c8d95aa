/*
 * Binds a Unix datagram socket to a file path or, with a leading '@', an abstract name, and reads
 * what arrives. fd_ is set only after a successful bind, and the other methods do nothing on a
 * negative one.
 */
#include "agent/internal/testutil/datagram_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <utility>

namespace agent::testutil {

DatagramSocket::DatagramSocket(std::string name) : name_(std::move(name)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name_.empty() || name_.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, name_.data(), name_.size());
  // The address length differs by kind: "@ab" counts 3 bytes of name, its '@' turned into the
  // leading null, while "/ab" counts 4 with the null at its end.
  const bool abstract = name_[0] == '@';
  if (abstract) addr.sun_path[0] = '\0';
  // An abstract name is exactly as long as the address says.
  const auto len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

DatagramSocket::~DatagramSocket() {
  if (fd_ < 0) return;
  ::close(fd_);
  // An abstract name has no file and vanishes with the socket; a path stays behind and would make
  // the next bind fail.
  if (name_[0] != '@') ::unlink(name_.c_str());
}

std::optional<std::string> DatagramSocket::Receive(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buf[4096];
  // An empty datagram gives 0 and is returned as an empty string, distinct from nullopt. Anything
  // past 4096 bytes is cut off.
  const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::vector<std::string> DatagramSocket::Queued() {
  std::vector<std::string> out;
  // Bounded by what is queued: each round takes one datagram or ends.
  while (auto d = Receive(std::chrono::milliseconds(0))) out.push_back(std::move(*d));
  return out;
}

}  // namespace agent::testutil
