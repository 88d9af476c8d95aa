/*
 * Builds errors as chains of nodes, each with a message, a kind and perhaps a code and a cause.
 * The factories fill a node and then hand it to an Error; an Error without a node has an empty
 * message. Is(), GrpcCode() and SqliteCode() walk the chain from the outermost error inwards
 * through Cause().
 */
#include "agent/internal/base/error.h"

#include <array>

namespace agent::base {

struct Error::Node {
  std::string message;
  ErrorKind kind = ErrorKind::kGeneric;
  int code = 0;  // gRPC status code or SQLite result code, by kind
  Error cause;
};

namespace {
// Message() returns a reference, so the empty text needs an object that outlives the call.
const std::string& emptyText() {
  static const std::string kEmpty;
  return kEmpty;
}
}  // namespace

Error Error::New(std::string text, ErrorKind kind) {
  auto node = std::make_shared<Node>();
  node->message = std::move(text);
  node->kind = kind;
  return Error(std::move(node));
}

Error Error::Canceled() { return New("context canceled", ErrorKind::kCanceled); }

Error Error::DeadlineExceeded() {
  return New("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

Error Error::Grpc(int code, const std::string& description) {
  auto node = std::make_shared<Node>();
  node->message = "rpc error: code = " + GrpcCodeName(code) + " desc = " + description;
  node->kind = ErrorKind::kGrpc;
  node->code = code;
  return Error(std::move(node));
}

// Unlike Wrap(), this leaves the cause's text out of the message; the cause is reached through
// Cause() and the chain walks.
Error Error::GrpcWithCause(int code, const std::string& description, Error cause) {
  auto node = std::make_shared<Node>();
  node->message = "rpc error: code = " + GrpcCodeName(code) + " desc = " + description;
  node->kind = ErrorKind::kGrpc;
  node->code = code;
  node->cause = std::move(cause);
  return Error(std::move(node));
}

Error Error::Sqlite(int code, std::string text) {
  auto node = std::make_shared<Node>();
  node->message = std::move(text);
  node->kind = ErrorKind::kSqlite;
  node->code = code;
  return Error(std::move(node));
}

// The new node stays kGeneric, yet Is() still finds the cause's kind: wrapping Canceled() with
// "open" reads "open: context canceled" and Is(kCanceled) holds.
Error Error::Wrap(std::string prefix, Error cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(prefix);
  node->message += ": ";
  // Must come before the move below, which takes the cause's content away.
  node->message += cause.Message();
  node->cause = std::move(cause);
  return Error(std::move(node));
}

const std::string& Error::Message() const { return node_ ? node_->message : emptyText(); }

// The pointer leads into this error's node, so it must not outlive that node.
const Error* Error::Cause() const { return node_ && !node_->cause.ok() ? &node_->cause : nullptr; }

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr && !e->ok(); e = e->Cause()) {
    if (e->node_->kind == kind) return true;
  }
  return false;
}

// The outermost gRPC error wins: code 14 wrapped around a cause with code 4 gives 14.
std::optional<int> Error::GrpcCode() const {
  for (const Error* e = this; e != nullptr && !e->ok(); e = e->Cause()) {
    if (e->node_->kind == ErrorKind::kGrpc) return e->node_->code;
  }
  return std::nullopt;
}

// Skips layers of other kinds, so an SQLite code is still found beneath a gRPC error that has it
// as its cause.
std::optional<int> Error::SqliteCode() const {
  for (const Error* e = this; e != nullptr && !e->ok(); e = e->Cause()) {
    if (e->node_->kind == ErrorKind::kSqlite) return e->node_->code;
  }
  return std::nullopt;
}

std::string GrpcCodeName(int code) {
  // Indexed by the code itself, so the order of the names matters: 4 gives "DeadlineExceeded".
  static constexpr std::array<const char*, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The sign is tested before the cast, which would turn a negative code into a huge index; -1
  // gives "Code(-1)" and 17 gives "Code(17)".
  if (code >= 0 && static_cast<std::size_t>(code) < kNames.size()) {
    return kNames[static_cast<std::size_t>(code)];
  }
  return "Code(" + std::to_string(code) + ")";
}

}  // namespace agent::base
