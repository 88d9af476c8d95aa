// The datagram exchange under both probes: a UDP socket connected to a
// device, and one receive loop that hands every datagram to a judge until
// the judge takes one, fails the wait, or the deadline passes. What counts
// as an answer is the judge's business alone (a pure function of the bytes
// and the sender, tested and fuzzed on its own); the loop owns the waiting.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "agent/internal/base/error.h"
#include "agent/internal/base/result.h"
#include "agent/internal/base/sys.h"
#include "agent/internal/collector/net_internal.h"

namespace agent::collector {

// What a judge makes of one datagram: skip it and wait on, accept it (the
// judge keeps what it needs of it), or fail the wait with `err`.
struct Verdict {
  enum class Kind { kSkip, kAccept, kFail };
  Kind kind = Kind::kSkip;
  base::Error err;  // set for kFail
};

// A judge: called once per datagram, on the receiving thread, with the bytes
// (valid only during the call) and the sender's address. A non-owning
// reference to a callable that outlives the receive.
class Judge {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, Judge>>>
  Judge(F&& f)  // NOLINT(google-explicit-constructor): a lambda is passed as is
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, std::span<const std::uint8_t> data, const sockaddr_storage& from) {
          return (*static_cast<std::remove_reference_t<F>*>(obj))(data, from);
        }) {}
  Verdict operator()(std::span<const std::uint8_t> data, const sockaddr_storage& from) const {
    return call_(obj_, data, from);
  }

 private:
  void* obj_;
  Verdict (*call_)(void*, std::span<const std::uint8_t>, const sockaddr_storage&);
};

// A receive buffer for the largest UDP payload, left uninitialised: the read
// writes the bytes that are then judged, and nothing reads past them. Filling
// 64 KiB with zeros at every poll was the largest part of the poll's own work.
class RecvBuffer {
 public:
  static constexpr std::size_t kSize = 65535;
  RecvBuffer() : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(kSize)) {}
  std::span<std::uint8_t> span() { return {bytes_.get(), kSize}; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
};

// How the failures of a receive are named: "<wait>: <errno text>" when the
// wait for a datagram fails, "<read>: <errno text>" when the read does.
// `pass`, when set, names read errors that end nothing: the read is tried
// again (a connected raw socket's pending ICMP error, say).
struct ReceiveNames {
  const char* wait;
  const char* read;
  bool (*pass)(int err) = nullptr;
};

// Reads datagrams from `fd` into `buf` and judges each, until one is
// accepted (success), the judge fails (its error), or `deadline` passes
// (timeoutError(): "i/o timeout", kind kTimeout). A datagram longer than
// `buf` is judged cut to its size. Interrupted calls are resumed.
base::Error receive(int fd, Clock::time_point deadline, std::span<std::uint8_t> buf,
                    const ReceiveNames& names, Judge judge);

// One exchange over a connected socket: sends `request` ("sending request:
// <cause>" when that fails), then receive until `timeout` after the moment
// before the send, the failures named "waiting for response" and "reading
// response".
base::Error exchange(int fd, std::span<const std::uint8_t> request, Clock::duration timeout,
                     RecvBuffer& buf, Judge judge);

// Resolves `ip` and returns a UDP socket connected to the first of its
// addresses that takes one; sends nothing.
// Errors: "dial udp <host:port>: <cause>", the cause from the lookup, or
// "socket: ..." / "connect: ..." of the last address tried.
base::Result<base::Fd> dialUDP(const std::string& ip, std::uint16_t port);

// 32 random bits from getrandom; when the kernel has no entropy to give, the
// steady clock, which still varies between calls.
std::uint32_t random32();

}  // namespace agent::collector
