// The start-time floor: a program linked with what polling and syncing need
// (gRPC++, protobuf with the telemetry schema, SQLite) and nothing else, that
// sends its echo request first thing in main, waits for the reply and exits.
//   vandrel_bench_start_baseline IP
// The code after the probe never runs; it keeps the three libraries in the
// link, static initialisers included.
#include <grpcpp/grpcpp.h>
#include <sqlite3.h>

#include <string>

#include "agent/internal/collector/icmp.h"
#include "telemetry/v1/telemetry.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool ok = agent::collector::PollICMP(argv[1]).has_value();
  if (argc > 1000) {
    sqlite3* db = nullptr;
    (void)sqlite3_open_v2(argv[2], &db, SQLITE_OPEN_READWRITE, nullptr);
    auto stub = telemetry::v1::TelemetryService::NewStub(
        grpc::CreateChannel(argv[3], grpc::SslCredentials(grpc::SslCredentialsOptions{})));
    grpc::ClientContext ctx;
    telemetry::v1::RegisterAgentRequest request;
    telemetry::v1::RegisterAgentResponse response;
    (void)stub->RegisterAgent(&ctx, request, &response);
    sqlite3_close(db);
  }
  return ok ? 0 : 1;
}
