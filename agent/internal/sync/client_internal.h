// Parts of Client shared by client.cpp and drain.cpp. Includes the generated
// gRPC header: keep it out of everything else.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/config/config.h"
#include "agent/internal/sync/client.h"
#include "telemetry/v1/telemetry.grpc.pb.h"

namespace agent::sync {

struct Client::Impl {
  config::Config cfg;
  // Where each identity's machine identity is read.
  std::vector<std::string> machine_id_paths;
  std::shared_ptr<grpc::Channel> conn;
  // The TelemetryService stub bound to conn.
  std::unique_ptr<telemetry::v1::TelemetryService::Stub> client;
  // Set instead of conn and client when the address cannot work: the error of
  // every call.
  base::Error unusable;
};

// Binds a gRPC call to `ctx`: the context's deadline becomes the call's, and
// the end of the context cancels the call. Construct before the call starts
// and keep it until the call is over; declared after the ClientContext, it is
// destroyed first.
class CallBinding {
 public:
  CallBinding(const base::Context& ctx, grpc::ClientContext& call);

 private:
  base::Context::Callback on_done_;
};

// The status as an error. When `ctx` has ended and the status says the call
// was cancelled or ran out of time, the context's error is kept as cause.
base::Error statusError(const grpc::Status& status, const base::Context& ctx);

// Error returned for calls on a closed client.
base::Error closedError();

// Proto3 text fields must hold UTF-8; the peer would refuse to decode
// anything else, so a message with other text is not sent at all and the
// call fails with invalidUTF8Error().
bool identityIsUTF8(const telemetry::v1::AgentIdentity& id);
bool sampleIsUTF8(const telemetry::v1::MetricSample& sample);
base::Error invalidUTF8Error();

}  // namespace agent::sync
