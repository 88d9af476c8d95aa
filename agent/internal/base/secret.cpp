#include "agent/internal/base/secret.h"

#include <openssl/crypto.h>

#include <utility>

namespace agent::base {

void WipeString(std::string& s) {
  // Growing to the capacity reallocates nothing and makes the whole buffer,
  // the short-string buffer included, part of the string.
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

Secret::Secret(std::string&& bytes) : s_(std::move(bytes)) { WipeString(bytes); }

Secret::Secret(Secret&& other) noexcept : s_(std::move(other.s_)) { WipeString(other.s_); }

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    WipeString(s_);
    s_.reserve(other.s_.size());  // the wiped buffer, or a new one
    s_.assign(other.s_);
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    WipeString(s_);
    s_ = std::move(other.s_);
    WipeString(other.s_);
  }
  return *this;
}

}  // namespace agent::base
