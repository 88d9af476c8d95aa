// A scripted ICMP peer: a namespace answering the first echo request it
// receives with a list of ICMP messages of the test's choosing. Needs root.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "agent/internal/testutil/netns.h"

namespace agent::testutil {

class IcmpResponder {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // One ICMP message (its checksum filled in on sending) sent to the
  // request's sender after `delay`, built from the request as received
  // (an IPv4 datagram, header included).
  struct Step {
    std::chrono::milliseconds delay;
    std::function<Bytes(const Bytes& request)> message;
  };

  // Silences the host's own echo replies and listens in its namespace; the
  // script runs on a thread of its own once a request arrives (within 10 s).
  IcmpResponder(const Netns& ns, std::vector<Step> script);
  IcmpResponder(const IcmpResponder&) = delete;
  IcmpResponder& operator=(const IcmpResponder&) = delete;
  ~IcmpResponder();  // stops listening and joins the thread

  bool ok() const { return fd_ >= 0; }

  // Messages for a script.
  static Bytes EchoReply(const Bytes& request);  // the answer to `request`
  static Bytes EchoRequest(std::uint16_t identifier, std::uint16_t sequence);
  // An ICMP error of `type` and `code` quoting `datagram` (an IPv4 datagram).
  static Bytes ErrorAbout(std::uint8_t type, std::uint8_t code, const Bytes& datagram);
  // A UDP datagram between the same two addresses as `request`, header only.
  static Bytes UdpLike(const Bytes& request, std::uint16_t source_port, std::uint16_t dest_port);

 private:
  void run(std::vector<Step> script);

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace agent::testutil
