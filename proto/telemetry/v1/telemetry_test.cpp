#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "telemetry/v1/telemetry.pb.h"

namespace telemetry::v1 {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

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

TEST(TelemetrySchemaTest, FileAndService) {
  const auto* file = AgentIdentity::descriptor()->file();
  EXPECT_EQ(file->name(), "telemetry/v1/telemetry.proto");
  EXPECT_EQ(file->package(), "telemetry.v1");
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/timestamp.proto");
  EXPECT_EQ(file->message_type_count(), 6);

  const auto* service =
      DescriptorPool::generated_pool()->FindServiceByName("telemetry.v1.TelemetryService");
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->method_count(), 2);
  const auto* reg = service->FindMethodByName("RegisterAgent");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->input_type(), RegisterAgentRequest::descriptor());
  EXPECT_EQ(reg->output_type(), RegisterAgentResponse::descriptor());
  EXPECT_FALSE(reg->client_streaming());
  EXPECT_FALSE(reg->server_streaming());
  const auto* stream = service->FindMethodByName("StreamMetrics");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->input_type(), MetricBatch::descriptor());
  EXPECT_EQ(stream->output_type(), StreamAck::descriptor());
  EXPECT_TRUE(stream->client_streaming());
  EXPECT_TRUE(stream->server_streaming());

  const auto* type = MetricType_descriptor();
  EXPECT_EQ(type->full_name(), "telemetry.v1.MetricType");
  ASSERT_EQ(type->value_count(), 3);
  EXPECT_EQ(type->FindValueByNumber(0)->name(), "METRIC_TYPE_UNSPECIFIED");
  EXPECT_EQ(type->FindValueByNumber(1)->name(), "METRIC_TYPE_SNMP");
  EXPECT_EQ(type->FindValueByNumber(2)->name(), "METRIC_TYPE_ICMP");
}

TEST(TelemetrySchemaTest, Fields) {
  const struct {
    const char* message;
    int number;
    const char* name;
    FieldDescriptor::Type type;
    const char* json;
    const char* message_type;  // of message and enum fields
    bool repeated;
  } kFields[] = {
      {"AgentIdentity", 1, "tenant_id", FieldDescriptor::TYPE_STRING, "tenantId", "", false},
      {"AgentIdentity", 2, "agent_id", FieldDescriptor::TYPE_STRING, "agentId", "", false},
      {"AgentIdentity", 3, "agent_version", FieldDescriptor::TYPE_STRING, "agentVersion", "",
       false},
      {"AgentIdentity", 4, "hostname", FieldDescriptor::TYPE_STRING, "hostname", "", false},
      {"AgentIdentity", 5, "machine_id", FieldDescriptor::TYPE_STRING, "machineId", "", false},
      {"RegisterAgentRequest", 1, "agent", FieldDescriptor::TYPE_MESSAGE, "agent",
       "telemetry.v1.AgentIdentity", false},
      {"RegisterAgentRequest", 2, "os", FieldDescriptor::TYPE_STRING, "os", "", false},
      {"RegisterAgentRequest", 3, "arch", FieldDescriptor::TYPE_STRING, "arch", "", false},
      {"RegisterAgentResponse", 1, "accepted", FieldDescriptor::TYPE_BOOL, "accepted", "", false},
      {"RegisterAgentResponse", 2, "message", FieldDescriptor::TYPE_STRING, "message", "", false},
      {"RegisterAgentResponse", 3, "server_time", FieldDescriptor::TYPE_MESSAGE, "serverTime",
       "google.protobuf.Timestamp", false},
      {"MetricSample", 1, "device_ip", FieldDescriptor::TYPE_STRING, "deviceIp", "", false},
      {"MetricSample", 2, "collected_at", FieldDescriptor::TYPE_MESSAGE, "collectedAt",
       "google.protobuf.Timestamp", false},
      {"MetricSample", 3, "type", FieldDescriptor::TYPE_ENUM, "type", "telemetry.v1.MetricType",
       false},
      {"MetricSample", 4, "metric_name", FieldDescriptor::TYPE_STRING, "metricName", "", false},
      {"MetricSample", 5, "oid", FieldDescriptor::TYPE_STRING, "oid", "", false},
      {"MetricSample", 6, "value", FieldDescriptor::TYPE_DOUBLE, "value", "", false},
      {"MetricSample", 7, "unit", FieldDescriptor::TYPE_STRING, "unit", "", false},
      {"MetricBatch", 1, "agent", FieldDescriptor::TYPE_MESSAGE, "agent",
       "telemetry.v1.AgentIdentity", false},
      {"MetricBatch", 2, "batch_id", FieldDescriptor::TYPE_INT64, "batchId", "", false},
      {"MetricBatch", 3, "samples", FieldDescriptor::TYPE_MESSAGE, "samples",
       "telemetry.v1.MetricSample", true},
      {"StreamAck", 1, "batch_id", FieldDescriptor::TYPE_INT64, "batchId", "", false},
      {"StreamAck", 2, "success", FieldDescriptor::TYPE_BOOL, "success", "", false},
      {"StreamAck", 3, "error_message", FieldDescriptor::TYPE_STRING, "errorMessage", "", false},
  };
  std::map<std::string, int> per_message;
  for (const auto& f : kFields) {
    SCOPED_TRACE(std::string(f.message) + "." + f.name);
    ++per_message[f.message];
    const auto* message = DescriptorPool::generated_pool()->FindMessageTypeByName(
        std::string("telemetry.v1.") + f.message);
    ASSERT_NE(message, nullptr);
    const auto* field = message->FindFieldByNumber(f.number);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->name(), f.name);
    EXPECT_EQ(field->type(), f.type);
    EXPECT_EQ(field->json_name(), f.json);
    EXPECT_EQ(field->is_repeated(), f.repeated);
    EXPECT_FALSE(field->has_presence() && field->type() != FieldDescriptor::TYPE_MESSAGE)
        << "no optional keyword";
    if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
      EXPECT_EQ(field->message_type()->full_name(), f.message_type);
    }
    if (field->type() == FieldDescriptor::TYPE_ENUM) {
      EXPECT_EQ(field->enum_type()->full_name(), f.message_type);
    }
  }
  for (const auto& [name, count] : per_message) {
    EXPECT_EQ(DescriptorPool::generated_pool()
                  ->FindMessageTypeByName("telemetry.v1." + name)
                  ->field_count(),
              count)
        << name;
  }
}

TEST(TelemetrySchemaTest, Encodings) {
  StreamAck ack;
  ack.set_batch_id(200);
  ack.set_success(true);
  EXPECT_EQ(hex(ack.SerializeAsString()), "08 C8 01 10 01");

  StreamAck empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.batch_id(), 0);
  EXPECT_FALSE(empty.success());
  EXPECT_EQ(empty.error_message(), "");
  EXPECT_EQ(StreamAck().SerializeAsString(), "");

  // An ICMP sample: no oid (field 5); the timestamp carries seconds only.
  MetricSample icmp;
  icmp.set_device_ip("1");
  icmp.mutable_collected_at()->set_seconds(1);
  icmp.set_type(METRIC_TYPE_ICMP);
  icmp.set_metric_name("m");
  icmp.set_value(0.0);
  icmp.set_unit("u");
  EXPECT_EQ(hex(icmp.SerializeAsString()), "0A 01 31 12 02 08 01 18 02 22 01 6D 3A 01 75");

  // The enumeration is open: other numbers travel unchanged.
  MetricSample odd;
  odd.set_type(static_cast<MetricType>(7));
  MetricSample back;
  ASSERT_TRUE(back.ParseFromString(odd.SerializeAsString()));
  EXPECT_EQ(back.type(), 7);
}

}  // namespace
}  // namespace telemetry::v1
