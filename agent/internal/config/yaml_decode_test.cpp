#include "agent/internal/config/yaml_decode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/internal/config/yaml_encode.h"

namespace agent::config {
namespace {

// A schema of the test's own, with what the configuration's records do not
// have: a required field and a count inside list items, a default there.
struct Port {
  std::string name;
  int speed = 10;
  std::uint16_t number = 0;
  std::chrono::nanoseconds hold{0};
  std::string label;
};

struct Switch {
  std::string id;
  std::vector<Port> ports;
  bool managed = false;
};

}  // namespace

template <>
struct YamlRecord<Port> {
  static constexpr const char* kTypeName = "test.Port";
  static std::vector<YamlField> Fields(Port& r) {
    return {Required(kProtocolText, "name", &r.name), Optional(Count(10, 40000), "speed", &r.speed),
            Optional(kPort, "number", &r.number),
            Optional(kDuration, "hold", &r.hold, std::chrono::seconds(3)),
            Optional(kText, "label", &r.label, "unlabelled")};
  }
};

template <>
struct YamlRecord<Switch> {
  static constexpr const char* kTypeName = "test.Switch";
  static std::vector<YamlField> Fields(Switch& r) {
    return {Required(kText, "id", &r.id), Optional("ports", &r.ports),
            Optional(kFlag, "managed", &r.managed)};
  }
};

namespace {

base::Error Load(const std::string& yaml, Switch& out) {
  auto doc = ParseFirstDocument(yaml);
  if (!doc.ok()) return doc.error();
  if (base::Error err = DecodeYaml(*doc, YamlTarget(&out)); !err.ok()) return err;
  const YamlSecrets secrets(*doc, YamlTarget(&out));
  return ValidateYaml(YamlTarget(&out), secrets, "sw: ");
}

TEST(YamlValidateTest, RequiredFieldsAndCountsInListItemsAreNamedByTheirIndex) {
  const struct {
    const char* yaml;
    const char* want;  // "": loads
  } kCases[] = {
      {"id: s\nports: [{name: a}, {name: b}]\n", ""},
      {"ports: [{name: a}]\n", "sw: id is required"},
      // The first required field missing in declaration order, before any count.
      {"id: s\nports: [{name: a, speed: 5}, {speed: 100}]\n", "sw: ports[1].name is required"},
      {"id: s\nports: [{name: a}, {name: b, speed: 40001}]\n",
       "sw: ports[1].speed: \"40001\" is not a whole number from 10 to 40000"},
      {"id: s\nports: [{name: a, speed: 099}]\n",
       "sw: ports[0].speed: \"099\" is not a whole number from 10 to 40000"},
      // A null item is dropped before the indexes are counted.
      {"id: s\nports: [~, {}]\n", "sw: ports[0].name is required"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.yaml);
    Switch sw;
    const base::Error err = Load(c.yaml, sw);
    EXPECT_EQ(err.ok() ? "" : err.Message(), c.want);
  }
}

TEST(YamlValidateTest, DefaultsFillEveryItemAndCountsLandInTheirNumbers) {
  Switch sw;
  const base::Error err =
      Load("id: s\nports:\n  - {name: a, speed: 40000, hold: -1s}\n  - {name: b, label: x}\n", sw);
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_EQ(sw.ports.size(), 2u);
  EXPECT_EQ(sw.ports[0].speed, 40000);
  EXPECT_EQ(sw.ports[0].hold, std::chrono::seconds(3));  // zero or less: the default
  EXPECT_EQ(sw.ports[0].label, "unlabelled");
  EXPECT_EQ(sw.ports[1].speed, 10);  // not given: as the record had it
  EXPECT_EQ(sw.ports[1].label, "x");
}

// What EncodeYaml writes, the decoder reads back, whatever bytes a text
// holds and however long a duration is.
TEST(YamlEncodeTest, WhatIsWrittenReadsBackTheSame) {
  Switch sw;
  sw.id =
      "quote \" backslash \\ tab \t nl \n nel \xC2\x85 ls \xE2\x80\xA8 bom \xEF\xBB\xBF "
      "emoji \xF0\x9F\x98\x80 # : - ";
  sw.managed = true;
  Port a;
  a.name = "a";
  a.speed = 100;
  a.number = 65535;
  a.hold = std::chrono::nanoseconds(9223372036854775807);
  a.label = std::string("not utf-8 \xff\xfe\0 end", 17);
  Port b;
  b.name = "b";
  b.hold = std::chrono::milliseconds(1500);
  b.label = "";  // left out, so the default comes back
  sw.ports = {a, b, Port{}};
  const std::string yaml = EncodeYaml(YamlTarget(&sw));

  Switch back;
  auto doc = ParseFirstDocument(yaml);
  ASSERT_TRUE(doc.ok()) << doc.error().Message() << "\n" << yaml;
  const base::Error err = DecodeYaml(*doc, YamlTarget(&back));
  ASSERT_TRUE(err.ok()) << err.Message() << "\n" << yaml;
  EXPECT_EQ(back.id, sw.id) << yaml;
  EXPECT_TRUE(back.managed);
  ASSERT_EQ(back.ports.size(), 3u) << yaml;  // the empty one as "- {}"
  EXPECT_EQ(back.ports[0].name, "a");
  EXPECT_EQ(back.ports[0].speed, 100);
  EXPECT_EQ(back.ports[0].number, 65535);
  EXPECT_EQ(back.ports[0].hold, a.hold) << yaml;
  EXPECT_EQ(back.ports[0].label, a.label) << yaml;
  EXPECT_EQ(back.ports[1].hold, b.hold) << yaml;
  EXPECT_EQ(back.ports[1].label, "");
  EXPECT_EQ(back.ports[2].name, "");
}

}  // namespace
}  // namespace agent::config
