// Bytes that must not outlive their use in freed memory: private keys, the
// files that hold them, passwords and the configuration text that holds the
// bot token.
//
// What wiping does not reach: it clears the copies this program makes, and
// none that a library or the system keeps. gRPC keeps its own copies of the
// channel arguments (the Proxy-Authorization value among them) and of the
// client key; libcurl keeps copies of the request address (which holds the
// bot token) and of the proxy's user and password; libyaml's buffers and
// events of the configuration hold the token and the communities until it
// frees them, unwiped, as the configuration is read; and a proxy password
// given in the environment stays in the process environment for the
// process's life.
// Those stay in the process's memory until it is reused; only keeping core
// dumps off and the process's memory private protects them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::base {

// Overwrites every byte that `s` holds, up to its capacity, with zeros in a
// way the compiler cannot drop, and leaves `s` empty.
void WipeString(std::string& s);

// Wipes a string when the scope that holds it ends, on every path.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { WipeString(s_); }

 private:
  std::string& s_;
};

// Owns secret bytes and wipes them when it lets them go: on destruction, on
// assignment, and in the object moved from. Its bytes are never reallocated
// behind its back: there is no way to grow it in place.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view bytes) : s_(bytes) {}
  // Takes the bytes of `bytes` and wipes what is left of it.
  explicit Secret(std::string&& bytes);
  Secret(const Secret& other) = default;
  Secret(Secret&& other) noexcept;
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret() { WipeString(s_); }

  const std::string& str() const { return s_; }
  std::string_view view() const { return s_; }
  const char* c_str() const { return s_.c_str(); }
  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }

 private:
  std::string s_;
};

}  // namespace agent::base
