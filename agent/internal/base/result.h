// A value or an Error. Member names follow std::expected so that a later
// switch is an alias; clang 14 cannot compile std::expected on this libstdc++.
#pragma once

#include <optional>
#include <utility>

#include "agent/internal/base/error.h"

namespace agent::base {

namespace result_internal {
// Stops the process: a value was asked of a Result that holds an error.
[[noreturn]] void DieOnValueOfError(const Error& error);
}  // namespace result_internal

// ok() is true when the Result holds a value, as Error's ok() is true on
// success. Asking an error for its value stops the process with its message.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return value_.has_value(); }
  bool has_value() const { return value_.has_value(); }

  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }

  const Error& error() const { return error_; }

 private:
  T& checked() {
    if (!value_) result_internal::DieOnValueOfError(error_);
    return *value_;
  }
  const T& checked() const {
    if (!value_) result_internal::DieOnValueOfError(error_);
    return *value_;
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace agent::base
