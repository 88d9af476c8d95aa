// Errors as values: a one-line message, a kind, and the wrapped cause.
//
// Header comments give the texts of the errors a call returns in one
// notation: "<cause>" is the wrapped error's message, "<quoted x>" is x in
// double quotes as base::Quote writes it, and any other "<x>" is x as it
// stands (a number in decimal).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace agent::base {

enum class ErrorKind : std::uint8_t {
  kGeneric,
  kCanceled,          // the context was cancelled
  kDeadlineExceeded,  // the context's deadline passed
  kTimeout,           // a network wait ran out (socket deadline, request timeout)
  kGrpc,              // carries a gRPC status code
  kSqlite,            // carries an SQLite result code
  kClosed,            // the resource was closed
};

// Empty means success: ok() is true. Cheap to copy: immutable nodes behind a
// shared_ptr. Message() is the whole one-line text, causes included; Cause()
// is the wrapped error, if any.
class [[nodiscard]] Error {
 public:
  Error() = default;

  static Error New(std::string text, ErrorKind kind = ErrorKind::kGeneric);
  // "context canceled" / "context deadline exceeded".
  static Error Canceled();
  static Error DeadlineExceeded();
  // A gRPC status: "rpc error: code = <Name> desc = <description>".
  static Error Grpc(int code, const std::string& description);
  // The same gRPC status, keeping `cause` (say, the context error that ended
  // the call) reachable for Is() and Cause(); the message leaves it out.
  static Error GrpcWithCause(int code, const std::string& description, Error cause);
  // An SQLite failure with its (extended) result code.
  static Error Sqlite(int code, std::string text);
  // "prefix: " + cause.Message(); the cause stays reachable.
  static Error Wrap(std::string prefix, Error cause);

  bool ok() const { return node_ == nullptr; }

  const std::string& Message() const;
  const Error* Cause() const;
  // True when this error or any error it wraps has this kind.
  bool Is(ErrorKind kind) const;
  // The gRPC status code of the first gRPC error in the chain.
  std::optional<int> GrpcCode() const;
  // The SQLite result code of the first SQLite error in the chain.
  std::optional<int> SqliteCode() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// The canonical name of a gRPC status code ("Unavailable", "DeadlineExceeded").
std::string GrpcCodeName(int code);

}  // namespace agent::base
