// One drain pass: the buffer emptied into the control plane in lock step.
//
// Per batch: read (Pending, at most kBatchSize oldest rows), send (one
// MetricBatch), acknowledged (one StreamAck read), deleted (Delete of exactly
// the rows read). The next batch is read only after the previous one is
// deleted; any failure ends the pass with the rows of the batch in flight
// still buffered. The stream is left to the pass's context: the caller ends
// it when DrainOnce returns.
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/buffer/sqlite.h"
#include "agent/internal/sync/client.h"
#include "agent/internal/sync/client_internal.h"

namespace agent::sync {

using base::Error;

namespace {

constexpr std::int64_t kBatchSize = 200;

// After a failed write or half-close the call is over; its final status
// says why. A stream that the control plane ended normally has status OK.
Error streamEndError(
    grpc::ClientReaderWriter<telemetry::v1::MetricBatch, telemetry::v1::StreamAck>& stream,
    const base::Context& ctx) {
  const grpc::Status status = stream.Finish();
  if (status.ok()) return Error::New("stream ended by the control plane");
  return statusError(status, ctx);
}

// Sets every field of `out`, which may hold the sample of an earlier batch.
// Takes the row's strings: the batch is built while the rows are still held.
void toMetricSample(buffer::QueuedSample&& row, telemetry::v1::MetricSample* out) {
  out->set_device_ip(std::move(row.DeviceIP));
  const auto since_epoch = row.CollectedAt.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  out->mutable_collected_at()->set_seconds(seconds.count());
  out->mutable_collected_at()->set_nanos(
      static_cast<std::int32_t>((since_epoch - seconds).count()));
  // The wire field is a signed 32-bit number: keep the low 32 bits.
  const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(row.Type) & 0xFFFFFFFFu);
  out->set_type(static_cast<telemetry::v1::MetricType>(static_cast<std::int32_t>(low)));
  out->set_metric_name(std::move(row.MetricName));
  out->set_oid(std::move(row.OID));
  out->set_value(row.Value);
  out->set_unit(std::move(row.Unit));
}

}  // namespace

std::pair<std::int64_t, Error> Client::DrainOnce(const base::Context& ctx, buffer::Buffer& buf) {
  if (!impl_->unusable.ok())
    return {0, Error::Wrap("opening StreamMetrics stream", impl_->unusable)};
  if (!impl_->client) return {0, Error::Wrap("opening StreamMetrics stream", closedError())};

  grpc::ClientContext call;
  const CallBinding binding(ctx, call);
  // The synchronous stream reports no failure of its own when it is opened;
  // a context that has already ended is the one failure known up front.
  if (Error err = ctx.Err(); !err.ok()) {
    const bool deadline = err.Is(base::ErrorKind::kDeadlineExceeded);
    return {0, Error::Wrap("opening StreamMetrics stream",
                           Error::GrpcWithCause(
                               static_cast<int>(deadline ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                         : grpc::StatusCode::CANCELLED),
                               deadline ? "Deadline Exceeded" : "CANCELLED", err))};
  }
  auto stream = impl_->client->StreamMetrics(&call);

  std::int64_t count = 0;
  std::vector<buffer::QueuedSample> rows;
  std::vector<std::int64_t> ids;
  rows.reserve(kBatchSize);
  ids.reserve(kBatchSize);
  // One message for the whole pass: each batch overwrites the samples of the
  // one before, so that the pass does not allocate and free a message tree
  // per batch.
  telemetry::v1::MetricBatch batch;
  for (;;) {
    rows.clear();
    if (Error err = buf.Pending(ctx, kBatchSize, &rows); !err.ok()) {
      return {count, Error::Wrap("reading pending samples", std::move(err))};
    }
    if (rows.empty()) {
      if (!stream->WritesDone()) return {count, streamEndError(*stream, ctx)};
      return {count, {}};
    }

    batch.set_batch_id(rows.back().ID);
    ids.clear();
    bool utf8 = true;
    auto& samples = *batch.mutable_samples();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ids.push_back(rows[i].ID);
      const int at = static_cast<int>(i);
      telemetry::v1::MetricSample* sample =
          at < samples.size() ? samples.Mutable(at) : samples.Add();
      toMetricSample(std::move(rows[i]), sample);
      utf8 = utf8 && sampleIsUTF8(*sample);
    }
    if (samples.size() > static_cast<int>(rows.size())) {
      samples.DeleteSubrange(static_cast<int>(rows.size()),
                             samples.size() - static_cast<int>(rows.size()));
    }
    // The identity is built anew for every batch, the machine id read from
    // disk each time. Keeping one for the pass would save the reads but is
    // wrong: a machine id that changes while the agent runs must show in the
    // very next batch.
    *batch.mutable_agent() = identity();
    if (!utf8 || !identityIsUTF8(batch.agent())) {
      return {count, Error::Wrap("sending batch", invalidUTF8Error())};
    }

    if (!stream->Write(batch)) {
      return {count, Error::Wrap("sending batch", streamEndError(*stream, ctx))};
    }
    telemetry::v1::StreamAck ack;
    if (!stream->Read(&ack)) {
      return {count, Error::Wrap("receiving ack", streamEndError(*stream, ctx))};
    }
    if (!ack.success()) {
      return {count, Error::New("control plane rejected batch " + std::to_string(ack.batch_id()) +
                                ": " + ack.error_message())};
    }
    if (Error err = buf.Delete(ctx, ids); !err.ok()) {
      return {count, Error::Wrap("clearing acked samples", std::move(err))};
    }
    count += static_cast<std::int64_t>(rows.size());
  }
}

}  // namespace agent::sync
