#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "telemetry/v1/telemetry.pb.h"

namespace telemetry::v1 {
namespace {

using google::protobuf::DescriptorPool;

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// The paths the calls travel under: a renamed package, service or method,
// or a changed kind of stream, is a control plane that no longer answers.
TEST(TelemetrySchemaTest, CallPaths) {
  const auto* service =
      DescriptorPool::generated_pool()->FindServiceByName("telemetry.v1.TelemetryService");
  ASSERT_NE(service, nullptr);
  const struct {
    const char* method;
    bool client_streaming;
    bool server_streaming;
  } kMethods[] = {{"RegisterAgent", false, false}, {"StreamMetrics", true, true}};
  ASSERT_EQ(service->method_count(), 2);
  for (const auto& m : kMethods) {
    SCOPED_TRACE(m.method);
    const auto* method = service->FindMethodByName(m.method);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->client_streaming(), m.client_streaming);
    EXPECT_EQ(method->server_streaming(), m.server_streaming);
  }
}

// Every field of every message on the wire, as the control plane reads it:
// a renumbered field or a changed type shows as other bytes.
TEST(TelemetrySchemaTest, Encodings) {
  AgentIdentity identity;
  identity.set_tenant_id("t");
  identity.set_agent_id("a");
  identity.set_agent_version("v");
  identity.set_hostname("h");
  identity.set_machine_id("m");
  RegisterAgentRequest request;
  *request.mutable_agent() = identity;
  request.set_os("o");
  request.set_arch("r");
  EXPECT_EQ(hex(request.SerializeAsString()),
            "0A 0F 0A 01 74 12 01 61 1A 01 76 22 01 68 2A 01 6D 12 01 6F 1A 01 72");

  RegisterAgentResponse response;
  response.set_accepted(true);
  response.set_message("m");
  response.mutable_server_time()->set_seconds(1);
  response.mutable_server_time()->set_nanos(2);
  EXPECT_EQ(hex(response.SerializeAsString()), "08 01 12 01 6D 1A 04 08 01 10 02");

  StreamAck ack;
  ack.set_batch_id(200);
  ack.set_success(true);
  ack.set_error_message("e");
  EXPECT_EQ(hex(ack.SerializeAsString()), "08 C8 01 10 01 1A 01 65");

  // An ICMP sample: no oid (field 5); the timestamp carries seconds only.
  MetricSample icmp;
  icmp.set_device_ip("1");
  icmp.mutable_collected_at()->set_seconds(1);
  icmp.set_type(METRIC_TYPE_ICMP);
  icmp.set_metric_name("m");
  icmp.set_value(0.0);
  icmp.set_unit("u");
  EXPECT_EQ(hex(icmp.SerializeAsString()), "0A 01 31 12 02 08 01 18 02 22 01 6D 3A 01 75");

  // An SNMP sample with its oid and a value, in a batch.
  MetricBatch batch;
  batch.mutable_agent()->set_tenant_id("t");
  batch.set_batch_id(300);
  MetricSample* snmp = batch.add_samples();
  snmp->set_type(METRIC_TYPE_SNMP);
  snmp->set_oid("1");
  snmp->set_value(1.5);
  EXPECT_EQ(hex(batch.SerializeAsString()),
            "0A 03 0A 01 74 10 AC 02 1A 0E 18 01 2A 01 31 31 00 00 00 00 00 00 F8 3F");
}

}  // namespace
}  // namespace telemetry::v1
