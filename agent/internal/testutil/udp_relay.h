// Test-only: a UDP relay on a loopback address at a kernel-chosen port, in
// front of a real agent (snmpd, snmpsim). One thread passes each datagram
// on, through a filter of the test's own that may change, drop, add or
// reorder datagrams in either direction: the path an attacker sits on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/result.h"
#include "agent/internal/base/sys.h"

namespace agent::testutil {

class UdpRelay {
 public:
  using Datagram = std::vector<std::uint8_t>;
  // A datagram to send: toward the client (the last address that wrote to
  // the relay) or toward the upstream agent.
  struct Out {
    bool to_client;
    Datagram bytes;
  };
  // Called on the relay's thread for each datagram received, with its
  // direction and the number of datagrams received so far in that
  // direction (1 for the first); returns what to send instead. Without a
  // filter, or for an empty std::function, each datagram goes on unchanged.
  using Filter = std::function<std::vector<Out>(bool from_client, const Datagram& d, int n)>;

  // Binds 127.0.0.1:0 and relays to 127.0.0.1:`upstream_port`.
  static base::Result<std::unique_ptr<UdpRelay>> Start(std::uint16_t upstream_port,
                                                       Filter filter = {});
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;
  // Stops the thread and closes both sockets.
  ~UdpRelay();

  std::uint16_t port() const { return port_; }
  // Relays to 127.0.0.1:`upstream_port` from the next datagram toward the
  // agent on (the device behind the address was replaced). Thread-safe.
  void Redirect(std::uint16_t upstream_port);

 private:
  UdpRelay(base::Fd front, base::Fd back, base::Fd wake_read, base::Fd wake_write,
           std::uint16_t port, Filter filter);
  void serve();

  base::Fd front_;  // the address the client sends to
  base::Fd back_;   // connected to the upstream agent
  base::Fd wake_read_;
  base::Fd wake_write_;
  std::uint16_t port_;
  Filter filter_;
  std::atomic<std::uint16_t> redirect_to_{0};  // 0: stay
  std::thread thread_;
};

}  // namespace agent::testutil
