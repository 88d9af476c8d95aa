// The footprint baseline: a bare gRPC client holding one mutual-TLS channel
// to the control plane after one RegisterAgent call, idle until SIGTERM.
//   vandrel_bench_bare_client ADDRESS CA CERT KEY
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "telemetry/v1/telemetry.grpc.pb.h"

namespace {

// Yields an empty string when the file cannot be opened.
std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: vandrel_bench_bare_client ADDRESS CA CERT KEY\n";
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before gRPC starts its threads, which inherit the mask; otherwise a signal could end
  // the process through one of them instead of waiting for sigwait.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = readFile(argv[2]);
  tls.pem_cert_chain = readFile(argv[3]);
  tls.pem_private_key = readFile(argv[4]);
  auto channel = grpc::CreateChannel(argv[1], grpc::SslCredentials(tls));
  auto stub = telemetry::v1::TelemetryService::NewStub(channel);
  grpc::ClientContext ctx;
  telemetry::v1::RegisterAgentRequest request;
  request.mutable_agent()->set_tenant_id("bench-tenant");
  request.mutable_agent()->set_agent_id("bench-bare-client");
  telemetry::v1::RegisterAgentResponse response;
  // The channel connects lazily, so it is this call that brings up the TLS connection whose
  // footprint is held.
  const grpc::Status status = stub->RegisterAgent(&ctx, request, &response);
  if (!status.ok()) {
    std::cerr << "RegisterAgent: " << status.error_message() << "\n";
    return 1;
  }
  // Printed only after registration succeeded, and flushed by endl so that a parent reading a pipe
  // sees it at once.
  std::cout << "ready" << std::endl;
  int sig = 0;
  // The channel and stub stay in scope here, which keeps them alive during the idle wait.
  while (sigwait(&stop, &sig) != 0) {
  }
  return 0;
}
