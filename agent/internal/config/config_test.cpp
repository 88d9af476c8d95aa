#include "agent/internal/config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/internal/base/secret.h"
#include "agent/internal/base/sys.h"
#include "agent/internal/testutil/freed_memory.h"
#include "agent/internal/testutil/process.h"
#include "agent/internal/testutil/temp_dir.h"

namespace agent::config {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The three values Load insists on.
constexpr const char* kRequired =
    "tenant_id: t\n"
    "agent_id: a\n"
    "control_plane:\n"
    "  address: cp:443\n";

// GoogleTest builds a new fixture object for each test, so the directory and the remembered path
// are not carried from one test to the next. Within a test, the rows of a table share one file
// name, and each LoadText puts its own text there, so the path in the expected messages stays the
// same from row to row.
class ConfigTest : public ::testing::Test {
 protected:
  // Goes through a file on disk, not through LoadFromString, so reading is exercised along with
  // decoding. The path is kept in path_ because ParseFailure needs it after the load.
  base::Result<Config> LoadText(const std::string& text) {
    path_ = dir_.Write("agent.yaml", text);
    return Load(path_);
  }
  // The whole message of a decoding failure of the last file loaded.
  std::string ParseFailure(const std::string& cause) const {
    // The path goes between the quotes without escaping. That matches the loader's message only
    // while the path holds nothing that quoting would change; the test of read failures spells out
    // an escaped path by hand.
    return "parsing config file \"" + path_ + "\": " + cause;
  }
  // A successful load gives a placeholder instead of a message, so comparing it with an expected
  // error fails with a readable difference, and error() is not called on a good result.
  std::string ErrorOf(const base::Result<Config>& r) const {
    return r.ok() ? std::string("<no error>") : r.error().Message();
  }

  // Holds the files, folders and FIFOs the tests make. File only names a path inside it, while
  // Write also creates the file and returns its path.
  testutil::TempDir dir_;
  // Empty until the first LoadText. The two tests that watch freed memory set it themselves and
  // call Load directly.
  std::string path_;
};

// The expected messages have two layers: "reading config file", the path in quotes, then the cause
// with the operation that failed. The outer path is escaped and the inner one is raw, which the
// row with a quote and a line break in its name shows: the same name appears once as we\"ird\n and
// once as it is.
TEST_F(ConfigTest, ReadFailuresNameTheOperationAndThePath) {
  // Nothing is created at this path or the next one, so both loads must fail at the open step.
  const std::string missing = dir_.File("missing.yaml");
  const std::string odd = dir_.File("we\"ird\n.yaml");
  const std::string folder = dir_.File("conf.d");
  // A directory can be opened for reading, so its failure is expected at the read step, and the
  // message says "read", not "open".
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // Over the cap, without taking room on disk.
  const std::string huge = dir_.Write("huge.yaml", "tenant_id: t\n");
  // One byte past the cap is the smallest size that has to be refused. The expected message words
  // the cap as 4 MiB, so changing kMaxConfigFileSize means changing that text as well.
  ASSERT_EQ(::truncate(huge.c_str(), kMaxConfigFileSize + 1), 0);
  const struct {
    const char* name;
    std::string path;
    std::string want;
  } kCases[] = {
      {"missing file", missing,
       "reading config file \"" + missing + "\": open " + missing + ": no such file or directory"},
      {"quoted path", odd,
       "reading config file \"" + dir_.path() + "/we\\\"ird\\n.yaml\": open " + odd +
           ": no such file or directory"},
      {"directory", folder,
       "reading config file \"" + folder + "\": read " + folder + ": is a directory"},
      // Neither blocks nor grows the memory.
      {"/dev/zero", "/dev/zero",
       "reading config file \"/dev/zero\": read /dev/zero: not a regular file (character "
       "device)"},
      {"over the size limit", huge,
       "reading config file \"" + huge + "\": read " + huge + ": file too large (more than 4 MiB)"},
  };
  for (const auto& c : kCases) {
    // Adds the row's name to a failure reported below; without it the report would give only the
    // source position, which is the same for each row.
    SCOPED_TRACE(c.name);
    const auto r = Load(c.path);
    // An ASSERT returns from the whole test, so the rows after a failed one are not run. It is
    // needed here because error() is read next.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    ASSERT_NE(r.error().Cause(), nullptr);
    // The cause must equal the message without its first layer. The search stops at the first
    // colon followed by a blank, which is the one after the quoted path as long as the path has no
    // such pair itself. For /dev/zero the rest starts at "read /dev/zero: not a regular file".
    EXPECT_EQ(r.error().Cause()->Message(), c.want.substr(c.want.find(": ") + 2));
  }
}

// "-config <(generate)", "-config /dev/stdin" fed from a pipe, a named FIFO:
// read to the end, or refused at the size cap.
TEST_F(ConfigTest, APipeIsReadLikeAFileUpToTheCap) {
  const std::string fifo = dir_.File("fifo.yaml");
  // A FIFO has no size that could be looked up beforehand, so the cap can only be applied to the
  // bytes as they arrive.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string yaml = std::string(kRequired) + "hostname: from-a-pipe\n";
  {
    // The writer has to be another process: opening a FIFO for writing waits until somebody opens
    // it for reading, so writing from this thread before the load would block. The text and the
    // FIFO's path are passed as $0 and $1, which keeps the shell from interpreting their
    // characters, and printf '%s' adds no line break of its own.
    testutil::Process writer({"/bin/sh", "-c", "printf '%s' \"$0\" >\"$1\"", yaml, fifo},
                             dir_.File("writer.out"), dir_.File("writer.err"));
    const auto r = Load(fifo);
    ASSERT_TRUE(r.ok()) << ErrorOf(r);
    EXPECT_EQ(r->Hostname, "from-a-pipe");
    // Exit status 0 means that the shell could open the FIFO and hand over the text. The time
    // limit keeps a stuck writer from hanging the test.
    EXPECT_TRUE(testutil::ExitedWith(writer.Wait(std::chrono::seconds(30)), 0));
  }
  {
    // The writer ends on the broken pipe once the load gives up.
    testutil::Process writer({"/bin/sh", "-c", "head -c $(($0 + 1)) /dev/zero >\"$1\"",
                              std::to_string(kMaxConfigFileSize), fifo},
                             dir_.File("writer.out"), dir_.File("writer.err"));
    // The writer offers the cap plus one zero byte, a sum the shell works out from $0. Zero bytes
    // are no configuration either, yet the size error is the one expected, so the cap has to win
    // over complaints about the content.
    const auto r = Load(fifo);
    EXPECT_EQ(ErrorOf(r), "reading config file \"" + fifo + "\": read " + fifo +
                              ": file too large (more than 4 MiB)");
    (void)writer.Wait(std::chrono::seconds(30));
  }
}

// The second device has nothing but an address. It shows what keys left out of an entry become:
// empty texts and port 0, neither a default port nor values carried over from the device before
// it.
TEST_F(ConfigTest, CompleteFileFillsEveryField) {
  const auto r = LoadText(R"(# agent configuration
tenant_id: tenant-1
agent_id: agent-01
hostname: edge-gw-1
poll_interval: 30s
control_plane:
  address: 192.0.2.10:8443
  tls:
    ca_cert: /etc/agent/ca.pem
    client_cert: /etc/agent/client.pem
    client_key: /etc/agent/client-key.pem
devices:
  - ip: 10.0.0.1
    vendor: Acme Router 9000
    snmp_community: s3cret-ro
    snmp_port: 161
  - ip: 10.0.0.2
alerting:
  telegram:
    enabled: true
    bot_token: "123456:ABC-DEF"
    chat_id: "-1001234567890"
buffer:
  path: /var/lib/agent/buffer.db
)");
  // Must be an ASSERT: the record is dereferenced on the next line, and a failed load has none.
  // The loader's message is printed so that a failure explains itself.
  ASSERT_TRUE(r.ok()) << ErrorOf(r);
  const Config& c = *r;
  EXPECT_EQ(c.TenantID, "tenant-1");
  EXPECT_EQ(c.AgentID, "agent-01");
  EXPECT_EQ(c.Hostname, "edge-gw-1");
  EXPECT_EQ(c.PollInterval, seconds(30));
  EXPECT_EQ(c.ControlPlane.Address, "192.0.2.10:8443");
  EXPECT_EQ(c.ControlPlane.TLS.CACert, "/etc/agent/ca.pem");
  EXPECT_EQ(c.ControlPlane.TLS.ClientCert, "/etc/agent/client.pem");
  EXPECT_EQ(c.ControlPlane.TLS.ClientKey, "/etc/agent/client-key.pem");
  // The size is asserted before the entries are indexed, since an index past the end of the list
  // would be undefined behaviour.
  ASSERT_EQ(c.Devices.size(), 2U);
  EXPECT_EQ(c.Devices[0].IP, "10.0.0.1");
  EXPECT_EQ(c.Devices[0].Vendor, "Acme Router 9000");
  EXPECT_EQ(c.Devices[0].SNMPCommunity, "s3cret-ro");
  EXPECT_EQ(c.Devices[0].SNMPPort, 161);
  EXPECT_EQ(c.Devices[1].IP, "10.0.0.2");
  EXPECT_EQ(c.Devices[1].Vendor, "");
  EXPECT_EQ(c.Devices[1].SNMPCommunity, "");
  EXPECT_EQ(c.Devices[1].SNMPPort, 0);
  EXPECT_TRUE(c.Alerting.Telegram.Enabled);
  EXPECT_EQ(c.Alerting.Telegram.BotToken, "123456:ABC-DEF");
  // The quotes in the file are gone, and the leading minus sign is kept, as the field is a text
  // and not a number.
  EXPECT_EQ(c.Alerting.Telegram.ChatID, "-1001234567890");
  EXPECT_EQ(c.Buffer.Path, "/var/lib/agent/buffer.db");
}

// One problem is reported at a time, in the order tenant_id, agent_id, control_plane.address, so a
// row that lacks several of them expects the earliest. An empty text, a null and a key in the
// wrong case count as missing, and so does a file without any content. A single blank counts as a
// value.
TEST_F(ConfigTest, RequiredValuesAreCheckedInOrder) {
  const struct {
    const char* name;
    const char* yaml;
    const char* want;  // nullptr: loads
  } kCases[] = {
      {"empty file", "", "config: tenant_id is required"},
      {"only comments", "# nothing here\n\n# at all\n", "config: tenant_id is required"},
      {"empty document", "---\n...\n", "config: tenant_id is required"},
      {"null document", "~\n", "config: tenant_id is required"},
      {"neither id", "control_plane: {address: x}\n", "config: tenant_id is required"},
      {"only tenant", "tenant_id: t\n", "config: agent_id is required"},
      {"both ids", "tenant_id: t\nagent_id: a\n", "config: control_plane.address is required"},
      {"null control plane", "tenant_id: t\nagent_id: a\ncontrol_plane: ~\n",
       "config: control_plane.address is required"},
      {"empty tenant", "tenant_id: ''\nagent_id: a\ncontrol_plane: {address: x}\n",
       "config: tenant_id is required"},
      {"null agent", "tenant_id: t\nagent_id: null\ncontrol_plane: {address: x}\n",
       "config: agent_id is required"},
      {"key in capitals", "Tenant_ID: t\nagent_id: a\ncontrol_plane: {address: x}\n",
       "config: tenant_id is required"},
      {"nested key in capitals", "tenant_id: t\nagent_id: a\ncontrol_plane: {Address: x}\n",
       "config: control_plane.address is required"},
      {"blanks pass", "tenant_id: ' '\nagent_id: '  '\ncontrol_plane: {address: ' '}\n", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // These rows are whole files. Starting from kRequired would supply the very values whose
    // absence is tested.
    const auto r = LoadText(c.yaml);
    if (c.want == nullptr) {
      EXPECT_TRUE(r.ok()) << ErrorOf(r);
    } else {
      EXPECT_EQ(ErrorOf(r), c.want);
    }
  }
}

// The interval falls back to 60 seconds when it is absent, null, zero or negative, and a positive
// one is kept however short, down to 1ns. The path falls back only when it is absent, null or
// empty: three blanks are kept as a path. The zero is quoted because a bare 0 is an integer, which
// the interval refuses as a type error.
TEST_F(ConfigTest, DefaultsReplaceOnlyEmptyOrNonPositiveValues) {
  const struct {
    const char* name;
    const char* extra;
    // Nanoseconds let the 1ns row be compared exactly, and the rows in seconds convert without
    // loss: 1h30m is 3600 + 1800 = 5400 seconds.
    nanoseconds poll;
    const char* path;
  } kCases[] = {
      {"both absent", "", seconds(60), "vandrel-agent-buffer.db"},
      {"quoted zero interval", "poll_interval: \"0\"\n", seconds(60), "vandrel-agent-buffer.db"},
      {"negative interval", "poll_interval: -5s\n", seconds(60), "vandrel-agent-buffer.db"},
      {"null interval", "poll_interval:\n", seconds(60), "vandrel-agent-buffer.db"},
      {"hours and minutes", "poll_interval: 1h30m\n", seconds(5400), "vandrel-agent-buffer.db"},
      {"one nanosecond", "poll_interval: 1ns\n", nanoseconds(1), "vandrel-agent-buffer.db"},
      {"empty path", "buffer:\n  path: \"\"\n", seconds(60), "vandrel-agent-buffer.db"},
      {"null buffer", "buffer: ~\n", seconds(60), "vandrel-agent-buffer.db"},
      {"blank path kept", "buffer: {path: '   '}\n", seconds(60), "   "},
      {"relative path kept", "buffer: {path: data/b.db}\n", seconds(60), "data/b.db"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto r = LoadText(std::string(kRequired) + c.extra);
    ASSERT_TRUE(r.ok()) << ErrorOf(r);
    EXPECT_EQ(r->PollInterval, c.poll);
    EXPECT_EQ(r->Buffer.Path, c.path);
  }
}

// Loads kRequired plus one line "<key>: <value>" (line 5 of the file) and
// returns the record or the decoding failure's cause.
struct ValueCase {
  // Pasted into the file as it stands, quotes, tags and line breaks included, so the row decides
  // how YAML types the value: 161 is an integer, "161" is a text.
  const char* value;
  const char*
      error;  // the cause's text after "yaml: unmarshal errors:\n  line 5: "; nullptr: loads
};

// A duration must be a YAML text made of numbers with units, so a bare 30 is refused as an integer
// rather than taken for seconds. The longest row accepted is 9223372036854775807 nanoseconds, the
// largest signed 64-bit value; one nanosecond more must be refused and not wrap round to a
// negative interval, which would quietly become the default. The row with the bytes C2 B5 spells
// microseconds with the micro sign.
TEST_F(ConfigTest, PollIntervalTakesOnlyDurationTexts) {
  const struct {
    ValueCase in;
    // Not compared in rows that expect an error, so those leave it empty.
    nanoseconds want;
  } kCases[] = {
      {{"30s", nullptr}, seconds(30)},
      {{"1m30s", nullptr}, seconds(90)},
      {{"1.5h", nullptr}, minutes(90)},
      {{"500ms", nullptr}, milliseconds(500)},
      {{"'2m'", nullptr}, minutes(2)},
      {{"\"1\xC2\xB5s\"", nullptr}, nanoseconds(1000)},
      {{"2562047h47m16.854775807s", nullptr}, nanoseconds(9223372036854775807)},
      {{"30", "cannot unmarshal !!int `30` into time.Duration"}, {}},
      {{"0", "cannot unmarshal !!int `0` into time.Duration"}, {}},
      {{"1.5", "cannot unmarshal !!float `1.5` into time.Duration"}, {}},
      {{"true", "cannot unmarshal !!bool `true` into time.Duration"}, {}},
      {{"30 s", "cannot unmarshal !!str `30 s` into time.Duration"}, {}},
      {{"2562047h47m16.854775808s", "cannot unmarshal !!str `2562047...` into time.Duration"}, {}},
      {{"[30s]", "cannot unmarshal !!seq into time.Duration"}, {}},
      {{"{a: 1}", "cannot unmarshal !!map into time.Duration"}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in.value);
    const auto r = LoadText(std::string(kRequired) + "poll_interval: " + c.in.value + "\n");
    if (c.in.error == nullptr) {
      ASSERT_TRUE(r.ok()) << ErrorOf(r);
      EXPECT_EQ(r->PollInterval, c.want);
    } else {
      EXPECT_EQ(ErrorOf(r),
                ParseFailure(std::string("yaml: unmarshal errors:\n  line 5: ") + c.in.error));
    }
  }
}

// The value is decoded as a text and checked afterwards. That is why '64' in quotes works like 64,
// and why a bad number gives a "config:" message without a path or a line instead of a type error.
// Plain decimal digits without a leading zero are required: 0x10, 010, 1_6 and 4.0 are refused
// although YAML can read them as numbers. An absent key, a null and an empty text give 1.
TEST_F(ConfigTest, PollConcurrencyTakesOnlyWholeNumbersFrom1To256) {
  const struct {
    const char* value;  // nullptr: the key is absent
    int want;           // 0: refused, naming the key and the text as written
  } kCases[] = {
      {nullptr, 1}, {"~", 1},     {"''", 1},   {"1", 1},    {"32", 32},  {"256", 256},
      {"'64'", 64}, {"\"8\"", 8}, {"0", 0},    {"257", 0},  {"1000", 0}, {"-4", 0},
      {"+4", 0},    {"2.5", 0},   {"4.0", 0},  {"1e2", 0},  {"0x10", 0}, {"010", 0},
      {"1_6", 0},   {"many", 0},  {"true", 0}, {".inf", 0}, {"' 8'", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value == nullptr ? "absent" : c.value);
    std::string yaml = kRequired;
    // The nullptr row adds no line at all, which tests the absent key apart from the null and the
    // empty text.
    if (c.value != nullptr) yaml += std::string("poll_concurrency: ") + c.value + "\n";
    const auto r = LoadText(yaml);
    // Zero can stand for "refused" in the table because it lies outside the accepted range of 1 to
    // 256 and so is not a result a load could give.
    if (c.want != 0) {
      ASSERT_TRUE(r.ok()) << ErrorOf(r);
      EXPECT_EQ(r->PollWorkers, c.want);
      continue;
    }
    // The message shows the text after YAML has removed the quotes. Of the refused rows only ' 8'
    // is quoted, because a plain scalar would lose its leading blank, so its text is written out
    // here. A second refused row in quotes would need this line changed.
    const std::string written = c.value[0] == '\'' ? " 8" : c.value;  // the quoted one unquoted
    EXPECT_EQ(ErrorOf(r),
              "config: poll_concurrency: \"" + written + "\" is not a whole number from 1 to 256");
  }
  // Not a scalar: the decoder's type error, like any text field's.
  EXPECT_EQ(ErrorOf(LoadText(std::string(kRequired) + "poll_concurrency: [4]\n")),
            ParseFailure("yaml: unmarshal errors:\n  line 5: cannot unmarshal !!seq into string"));
}

// Unlike poll_concurrency, the port is decoded as a number, so YAML's spellings count: 0161 is
// octal, 64 + 6*8 + 1 = 113, 0o17 is 8 + 7 = 15, 0x1F is 31, 0b101 is 5, and 1_61 drops its
// underscore. A fraction is cut off, so 161.9 gives 161. Numbers outside 0 to 65535 are type
// errors and do not wrap: 65536 does not become 0. A number in quotes is a text and is refused.
TEST_F(ConfigTest, SNMPPortTakesUnquotedIntegersInRange) {
  const struct {
    ValueCase in;
    std::uint16_t want;
  } kCases[] = {
      {{"161", nullptr}, 161},
      {{"0", nullptr}, 0},
      {{"~", nullptr}, 0},
      {{"65535", nullptr}, 65535},
      {{"0161", nullptr}, 113},
      {{"0o17", nullptr}, 15},
      {{"0x1F", nullptr}, 31},
      {{"0b101", nullptr}, 5},
      {{"1_61", nullptr}, 161},
      {{"+162", nullptr}, 162},
      {{"161.9", nullptr}, 161},
      {{"1e3", nullptr}, 1000},
      {{"65536", "cannot unmarshal !!int `65536` into uint16"}, 0},
      {{"70000", "cannot unmarshal !!int `70000` into uint16"}, 0},
      {{"-1", "cannot unmarshal !!int `-1` into uint16"}, 0},
      {{"65536.5", "cannot unmarshal !!float `65536.5` into uint16"}, 0},
      {{".nan", "cannot unmarshal !!float `.nan` into uint16"}, 0},
      {{"\"161\"", "cannot unmarshal !!str `161` into uint16"}, 0},
      {{"'161'", "cannot unmarshal !!str `161` into uint16"}, 0},
      {{"snmp", "cannot unmarshal !!str `snmp` into uint16"}, 0},
      {{"true", "cannot unmarshal !!bool `true` into uint16"}, 0},
      {{"2001-12-14", "cannot unmarshal !!timestamp `2001-12-14` into uint16"}, 0},
      {{"18446744073709551616", "cannot unmarshal !!float `1844674...` into uint16"}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in.value);
    const auto r = LoadText(std::string(kRequired) + "devices:\n- snmp_port: " + c.in.value + "\n");
    if (c.in.error == nullptr) {
      ASSERT_TRUE(r.ok()) << ErrorOf(r);
      ASSERT_EQ(r->Devices.size(), 1U);
      EXPECT_EQ(r->Devices[0].SNMPPort, c.want);
    } else {
      EXPECT_EQ(ErrorOf(r),
                ParseFailure(std::string("yaml: unmarshal errors:\n  line 6: ") + c.in.error));
    }
  }
}

// The old words such as yes, no, on and off are texts to the YAML reader and are turned into flags
// by the field, so they work with or without quotes. With true and false it is the other way
// round: they are booleans only without quotes, and "true" in quotes is refused. Mixed case such
// as tRUE is no boolean, and 1 and 0 are integers, so these are refused too.
TEST_F(ConfigTest, EnabledTakesBooleansAndTheirOldSpellings) {
  const struct {
    ValueCase in;
    bool want;
  } kCases[] = {
      {{"true", nullptr}, true},
      {{"True", nullptr}, true},
      {{"TRUE", nullptr}, true},
      {{"false", nullptr}, false},
      {{"False", nullptr}, false},
      {{"FALSE", nullptr}, false},
      {{"y", nullptr}, true},
      {{"Y", nullptr}, true},
      {{"yes", nullptr}, true},
      {{"Yes", nullptr}, true},
      {{"YES", nullptr}, true},
      {{"on", nullptr}, true},
      {{"On", nullptr}, true},
      {{"ON", nullptr}, true},
      {{"'yes'", nullptr}, true},
      {{"\"on\"", nullptr}, true},
      {{"n", nullptr}, false},
      {{"N", nullptr}, false},
      {{"no", nullptr}, false},
      {{"No", nullptr}, false},
      {{"NO", nullptr}, false},
      {{"off", nullptr}, false},
      {{"Off", nullptr}, false},
      {{"OFF", nullptr}, false},
      {{"'off'", nullptr}, false},
      {{"~", nullptr}, false},
      {{"\"true\"", "cannot unmarshal !!str `true` into bool"}, false},
      {{"'false'", "cannot unmarshal !!str `false` into bool"}, false},
      {{"1", "cannot unmarshal !!int `1` into bool"}, false},
      {{"0", "cannot unmarshal !!int `0` into bool"}, false},
      {{"tRUE", "cannot unmarshal !!str `tRUE` into bool"}, false},
      {{"enabled", "cannot unmarshal !!str `enabled` into bool"}, false},
      {{"[true]", "cannot unmarshal !!seq into bool"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in.value);
    const auto r = LoadText(std::string(kRequired) +
                            "alerting:\n  telegram:\n    enabled: " + c.in.value + "\n");
    if (c.in.error == nullptr) {
      ASSERT_TRUE(r.ok()) << ErrorOf(r);
      EXPECT_EQ(r->Alerting.Telegram.Enabled, c.want);
    } else {
      EXPECT_EQ(ErrorOf(r),
                ParseFailure(std::string("yaml: unmarshal errors:\n  line 7: ") + c.in.error));
    }
  }
  // A telegram record that is present but does not mention the flag stays off; giving a chat does
  // not switch it on.
  const auto absent = LoadText(std::string(kRequired) + "alerting:\n  telegram:\n    chat_id: c\n");
  ASSERT_TRUE(absent.ok()) << ErrorOf(absent);
  EXPECT_FALSE(absent->Alerting.Telegram.Enabled);
}

// A text field keeps the scalar as it is spelt, whatever type YAML would give it: 0123 does not
// become octal 83, nor 1e3 the number 1000. A bare null gives an empty text, while 'null' in
// quotes stays a word of four letters. Of the two block forms, "|-" keeps the inner line break and
// drops the last one, and ">" joins the lines with a blank and keeps the last break.
TEST_F(ConfigTest, TextFieldsTakeAnyScalarAsWritten) {
  const struct {
    ValueCase in;
    const char* want;
  } kCases[] = {
      {{"0123", nullptr}, "0123"},
      {{"true", nullptr}, "true"},
      {{"1e3", nullptr}, "1e3"},
      {{"0x1F", nullptr}, "0x1F"},
      {{"2001-12-14", nullptr}, "2001-12-14"},
      {{".inf", nullptr}, ".inf"},
      {{"public community", nullptr}, "public community"},
      {{"'it''s'", nullptr}, "it's"},
      {{"\"tab\\there \\u00e9\"", nullptr}, "tab\there \xC3\xA9"},
      {{"'null'", nullptr}, "null"},
      {{"!!str 123", nullptr}, "123"},
      {{"|-\n    line one\n    line two", nullptr}, "line one\nline two"},
      {{">\n    folded\n    text", nullptr}, "folded text\n"},
      {{"~", nullptr}, ""},
      {{"", nullptr}, ""},
      {{"[a, b]", "cannot unmarshal !!seq into string"}, ""},
      {{"{a: b}", "cannot unmarshal !!map into string"}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in.value);
    const auto r = LoadText(std::string(kRequired) +
                            "devices:\n- ip: 10.0.0.1\n  snmp_community: " + c.in.value + "\n");
    if (c.in.error == nullptr) {
      ASSERT_TRUE(r.ok()) << ErrorOf(r);
      ASSERT_EQ(r->Devices.size(), 1U);
      EXPECT_EQ(r->Devices[0].SNMPCommunity, c.want);
    } else {
      EXPECT_EQ(ErrorOf(r),
                ParseFailure(std::string("yaml: unmarshal errors:\n  line 7: ") + c.in.error));
    }
  }
}

TEST_F(ConfigTest, NullsLeaveFieldsEmptyAndSkipDeviceEntries) {
  const struct {
    const char* name;
    const char* extra;
    std::vector<std::string> ips;
  } kCases[] = {
      {"null list", "devices: ~\n", {}},
      {"empty list", "devices: []\n", {}},
      {"second entry null",
       "devices:\n- ip: 10.0.0.1\n- ~\n- ip: 10.0.0.3\n",
       {"10.0.0.1", "10.0.0.3"}},
      {"empty entries", "devices:\n-\n- ip: a\n-\n", {"a"}},
      {"entry with null fields", "devices:\n- ip: ~\n  vendor:\n", {""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto r = LoadText(std::string(kRequired) + c.extra);
    ASSERT_TRUE(r.ok()) << ErrorOf(r);
    std::vector<std::string> ips;
    for (const Device& d : r->Devices) ips.push_back(d.IP);
    // Comparing the whole list of addresses checks the number and the order of the devices at
    // once.
    EXPECT_EQ(ips, c.ips);
  }

  // NULL in capitals is a null as well, so the path gets its default. The key control_plane2 must
  // be ignored as unknown and not be taken for control_plane because of its beginning.
  const auto nulls = LoadText(std::string(kRequired) +
                              "hostname: null\nalerting: ~\nbuffer:\n  path: NULL\n"
                              "control_plane2: x\n");
  ASSERT_TRUE(nulls.ok()) << ErrorOf(nulls);
  EXPECT_EQ(nulls->Hostname, "");
  EXPECT_FALSE(nulls->Alerting.Telegram.Enabled);
  EXPECT_EQ(nulls->Buffer.Path, "vandrel-agent-buffer.db");
}

// Repeated keys are tolerated here because they lie inside the value of an unknown key, as in
// "nested: {a: 1, a: 2}". An unknown key that is itself repeated beside its neighbours is still an
// error, as the test of decoding failures shows. Keys that are no texts, here a number and a null,
// are passed over too.
TEST_F(ConfigTest, UnknownKeysAreIgnoredWithoutLookingAtTheirValues) {
  const auto r = LoadText(R"(tenant_id: t
agent_id: a
extra:
  nested: {a: 1, a: 2}
  list: [1, 2, {x: y}]
control_plane:
  address: cp
  timeout: [not, a, duration]
  tls: {ca_cert: ca, pinned: {b: 1, b: 2}}
devices:
  - ip: 10.0.0.1
    location: {rack: 4, rack: 5}
    snmp_retries: 3
alerting:
  email: {to: ops}
  telegram: {enabled: yes, silent: maybe}
1: numeric key
~: null key
)");
  ASSERT_TRUE(r.ok()) << ErrorOf(r);
  EXPECT_EQ(r->ControlPlane.Address, "cp");
  EXPECT_EQ(r->ControlPlane.TLS.CACert, "ca");
  ASSERT_EQ(r->Devices.size(), 1U);
  EXPECT_EQ(r->Devices[0].IP, "10.0.0.1");
  EXPECT_TRUE(r->Alerting.Telegram.Enabled);
}

TEST_F(ConfigTest, DecodingFailuresHaveTheirShapes) {
  const struct {
    const char* name;
    const char* yaml;
    const char* cause;
  } kCases[] = {
      {"syntax error with its line", "tenant_id: t\nagent_id: a\nhostname: edge: gw\n",
       "yaml: line 3: mapping values are not allowed in this context"},
      {"unclosed flow sequence", "tenant_id: t\ndevices: [\n  {ip: a}\n",
       "yaml: line 2: did not find expected ',' or ']'"},
      {"syntax error after type errors", "tenant_id: [t]\nagent_id: {a: 1}\nhostname: 'open\n",
       "yaml: line 3: found unexpected end of stream"},
      {"bytes that are not UTF-8", "tenant_id: \xff\xfe\n", "yaml: invalid leading UTF-8 octet"},
      {"three type errors, one per line",
       "tenant_id: [t]\nagent_id: a\npoll_interval: 30\ncontrol_plane:\n  address: x\n"
       "devices:\n- snmp_port: '161'\n",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!seq into string\n"
       "  line 3: cannot unmarshal !!int `30` into time.Duration\n"
       "  line 7: cannot unmarshal !!str `161` into uint16"},
      {"repeated key", "tenant_id: t\nagent_id: a\nhostname: h\nagent_id: b\n",
       "yaml: unmarshal errors:\n  line 4: mapping key \"agent_id\" already defined at line 2"},
      {"repeated unknown key", "tenant_id: t\nnote: 1\nnote: 2\n",
       "yaml: unmarshal errors:\n  line 3: mapping key \"note\" already defined at line 2"},
      {"key three times", "a: 1\na: 2\na: 3\n",
       "yaml: unmarshal errors:\n"
       "  line 2: mapping key \"a\" already defined at line 1\n"
       "  line 3: mapping key \"a\" already defined at line 1\n"
       "  line 3: mapping key \"a\" already defined at line 2"},
      {"repeated key in a device and a record",
       "devices:\n- ip: a\n  ip: b\ncontrol_plane:\n  tls: {ca_cert: x, ca_cert: y}\n",
       "yaml: unmarshal errors:\n"
       "  line 3: mapping key \"ip\" already defined at line 2\n"
       "  line 5: mapping key \"ca_cert\" already defined at line 5"},
      {"repeated key with an escaped text", "\"a\\tb\": 1\n'a\tb': 2\n",
       "yaml: unmarshal errors:\n  line 2: mapping key \"a\\tb\" already defined at line 1"},
      {"long value cut to seven bytes", "tenant_id: t\npoll_interval: thirty seconds\n",
       "yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!str `thirty ...` into time.Duration"},
      {"ten bytes kept whole", "tenant_id: t\npoll_interval: abcdefghij\n",
       "yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!str `abcdefghij` into time.Duration"},
      {"record in place of a text, text in place of a record",
       "tenant_id: {a: b}\ncontrol_plane: cp.example:443\nalerting: [telegram]\n",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!map into string\n"
       "  line 2: cannot unmarshal !!str `cp.exam...` into config.ControlPlane\n"
       "  line 3: cannot unmarshal !!seq into config.Alerting"},
      {"wrong forms for the device list", "devices: {ip: a}\n---\n",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!map into []config.Device"},
      {"scalar device entry", "devices: [10.0.0.1]\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `10.0.0.1` into config.Device"},
      {"nested records", "alerting:\n  telegram: on\ncontrol_plane:\n  tls: /etc/ca.pem\n",
       "yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!str `on` into config.Telegram\n"
       "  line 4: cannot unmarshal !!str `/etc/ca...` into config.TLS"},
      {"top level not a mapping", "- tenant_id: t\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.Config"},
      {"complex key", "? [a]\n: 1\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"tag that its text cannot satisfy", "tenant_id: [x]\nagent_id: !!int abc\n",
       "yaml: cannot decode !!str `abc` as a !!int"},
      {"unknown anchor", "tenant_id: t\nagent_id: *nowhere\n",
       "yaml: unknown anchor 'nowhere' referenced"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Loaded without kRequired, so the line numbers in a row count from the start of its own text.
    const auto r = LoadText(c.yaml);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), ParseFailure(c.cause));
    // The path belongs to the outer message. The cause has to be there and read the same without
    // it.
    ASSERT_NE(r.error().Cause(), nullptr);
    EXPECT_EQ(r.error().Cause()->Message(), c.cause);
  }
}

// A value that its tag cannot hold ends the load, and the error names the
// tags; for a field that holds a secret, it never shows the value, while
// other fields show theirs as they were written. A node that is the value of
// a secret field anywhere in the document stays hidden whichever field an
// alias brings it to, in type errors and in the checks after decoding alike.
TEST_F(ConfigTest, NoErrorShowsTheValueOfASecretField) {
  // Needs no quotes in the rows, since a colon that is not followed by a blank does not end a
  // plain scalar.
  const std::string token = "123456789:AAH-review-token-abcdefghijklmnop";
  // Complete and valid SNMPv3 settings for the first device, with the anchors a and p on the two
  // passphrases. They have to be valid, or the load would complain about this device and not about
  // the field the alias leads to.
  const std::string v3 =
      "snmp_version: 3, snmp_v3: {user: u, security_level: authPriv,"
      " auth_protocol: SHA, auth_passphrase: &a authpass123,"
      " priv_protocol: AES, priv_passphrase: &p privpass123}";
  const struct {
    const char* name;
    std::string yaml;
    // Often just the beginning of the value, because an error could show it shortened. The eleven
    // bytes of authpass123 would be cut to "authpas", and a search for the whole passphrase would
    // miss that.
    std::string secret;  // empty where the value is no secret
    const char* cause;   // the whole message when it starts with "config: "
  } kCases[] = {
      {"token as !!int", "alerting:\n  telegram:\n    bot_token: !!int " + token + "\n", token,
       "yaml: cannot decode !!str as a !!int"},
      {"token as !!bool", "alerting: {telegram: {bot_token: !!bool " + token + "}}\n", token,
       "yaml: cannot decode !!str as a !!bool"},
      {"token as !!float", "alerting: {telegram: {bot_token: !!float '" + token + "'}}\n", token,
       "yaml: cannot decode !!str as a !!float"},
      {"token as !!timestamp", "alerting: {telegram: {bot_token: !!timestamp " + token + "}}\n",
       token, "yaml: cannot decode !!str as a !!timestamp"},
      {"token as !!null", "alerting: {telegram: {bot_token: !!null " + token + "}}\n", token,
       "yaml: cannot decode !!str as a !!null"},
      {"token by an alias", "x: &t !!int " + token + "\nalerting: {telegram: {bot_token: *t}}\n",
       token, "yaml: cannot decode !!str as a !!int"},
      {"short community as !!int", "devices:\n- {ip: 10.0.0.1, snmp_community: !!int s3cr3t}\n",
       "s3cr3t", "yaml: cannot decode !!str as a !!int"},
      {"community that reads as a number, as !!bool",
       "devices:\n- {ip: 10.0.0.1, snmp_community: !!bool 0x5ec7e7}\n", "0x5ec7e7",
       "yaml: cannot decode !!int as a !!bool"},
      {"community as !!timestamp",
       "devices:\n- {ip: 10.0.0.1, snmp_community: !!timestamp private-ro}\n", "private-ro",
       "yaml: cannot decode !!str as a !!timestamp"},
      {"auth passphrase as !!int",
       "devices:\n- {ip: 10.0.0.1, snmp_version: 3, snmp_v3: {user: u, security_level: authNoPriv,"
       " auth_protocol: SHA, auth_passphrase: !!int authpass123}}\n",
       "authpass123", "yaml: cannot decode !!str as a !!int"},
      {"priv passphrase as !!float",
       "devices:\n- {ip: 10.0.0.1, snmp_version: 3, snmp_v3: {user: u, security_level: authPriv,"
       " auth_protocol: SHA, auth_passphrase: authpass123, priv_protocol: AES,"
       " priv_passphrase: !!float privpass123}}\n",
       "privpass123", "yaml: cannot decode !!str as a !!float"},
      {"a field that is no secret shows its value",
       "devices:\n- {ip: 10.0.0.1, vendor: !!int cisco}\n", "",
       "yaml: cannot decode !!str `cisco` as a !!int"},
      {"community aliased into another device's port",
       "devices:\n- {ip: 10.0.0.1, snmp_community: &c \"s3cr3tcomm\"}\n"
       "- {ip: 10.0.0.2, snmp_port: *c}\n",
       "s3cr3tco", "yaml: unmarshal errors:\n  line 6: cannot unmarshal !!str into uint16"},
      {"auth passphrase aliased into a port",
       "devices:\n- {ip: 10.0.0.1, " + v3 + "}\n- {ip: 10.0.0.2, snmp_port: *a}\n", "authpas",
       "yaml: unmarshal errors:\n  line 6: cannot unmarshal !!str into uint16"},
      {"token aliased into the poll interval",
       "alerting: {telegram: {bot_token: &t " + token + "}}\npoll_interval: *t\n", "123456",
       "yaml: unmarshal errors:\n  line 5: cannot unmarshal !!str into time.Duration"},
      {"a value anchored in a plain field is hidden once a secret field takes it",
       "devices:\n- {ip: 10.0.0.1, snmp_port: &c s3cr3tcomm}\n"
       "- {ip: 10.0.0.2, snmp_community: *c}\n",
       "s3cr3tco", "yaml: unmarshal errors:\n  line 6: cannot unmarshal !!str into uint16"},
      {"a secret key spelt in base64",
       "devices:\n- {ip: 10.0.0.1, !!binary c25tcF9jb21tdW5pdHk=: &c s3cr3tcomm}\n"
       "- {ip: 10.0.0.2, snmp_port: *c}\n",
       "s3cr3tco", "yaml: unmarshal errors:\n  line 6: cannot unmarshal !!str into uint16"},
      {"a secret under a merged mapping",
       "x-base: &b {snmp_community: &c s3cr3tcomm}\n"
       "devices:\n- {<<: *b, ip: 10.0.0.1, snmp_community: other, snmp_port: *c}\n",
       "s3cr3tco", "yaml: unmarshal errors:\n  line 5: cannot unmarshal !!str into uint16"},
      {"a key repeated inside a community",
       "devices:\n- {ip: 10.0.0.1, snmp_community: {s3cr3tcomm: 1, s3cr3tcomm: 2}}\n", "s3cr3tco",
       "yaml: unmarshal errors:\n  line 6: mapping key already defined at line 6"},
      {"community aliased into a version",
       "devices:\n- {ip: 10.0.0.1, snmp_community: &c \"s3cr3tcomm\"}\n"
       "- {ip: 10.0.0.2, snmp_version: *c}\n",
       "s3cr3tcomm", "config: devices[1].snmp_version: unknown version (use \"2c\" or 3)"},
      {"priv passphrase aliased into a level",
       "devices:\n- {ip: 10.0.0.1, " + v3 +
           "}\n"
           "- {ip: 10.0.0.2, snmp_version: 3, snmp_v3: {user: u, security_level: *p}}\n",
       "privpass123",
       "config: devices[1].snmp_v3.security_level: unknown level (use noAuthNoPriv, authNoPriv"
       " or authPriv)"},
      {"auth passphrase aliased into the protocols",
       "devices:\n- {ip: 10.0.0.1, " + v3 +
           "}\n"
           "- {ip: 10.0.0.2, snmp_version: 3, snmp_v3: {user: u, security_level: authNoPriv,"
           " auth_protocol: *a}}\n",
       "authpass123",
       "config: devices[1].snmp_v3.auth_protocol: unknown protocol (use SHA, SHA-224, SHA-256,"
       " SHA-384 or SHA-512)"},
      {"token aliased into a privacy protocol",
       "alerting: {telegram: {bot_token: &t " + token +
           "}}\n"
           "devices:\n- {ip: 10.0.0.1, snmp_version: 3, snmp_v3: {user: u, security_level: "
           "authPriv,"
           " auth_protocol: SHA, auth_passphrase: authpass123, priv_protocol: *t}}\n",
       "123456",
       "config: devices[0].snmp_v3.priv_protocol: unknown protocol (use AES, AES-192 or AES-256)"},
      {"community aliased into the poll concurrency",
       "devices:\n- {ip: 10.0.0.1, snmp_community: &c \"s3cr3tcomm\"}\npoll_concurrency: *c\n",
       "s3cr3tcomm", "config: poll_concurrency: is not a whole number from 1 to 256"},
      {"token aliased into the metrics file",
       "alerting: {telegram: {bot_token: &t /" + token + "/m.prom}}\nmetrics_file: *t\n", "123456",
       "config: metrics_file: directory: no such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto r = LoadText(std::string(kRequired) + c.yaml);
    ASSERT_FALSE(r.ok());
    const std::string cause = c.cause;
    // Problems found by the checks after decoding carry no path, so their text is compared as it
    // is; decoding failures get the prefix with the path.
    EXPECT_EQ(r.error().Message(), cause.starts_with("config: ") ? cause : ParseFailure(cause));
    // Rows without a secret must skip the search: an empty text is found at position 0 of any
    // message, and the check would fail. For the others the search repeats what the comparison
    // implies, and it still holds if somebody pastes a leaking message into the table as the
    // expected one.
    if (!c.secret.empty()) {
      EXPECT_EQ(r.error().Message().find(c.secret), std::string::npos) << r.error().Message();
    }
  }
}

// Reading stops at the marker that ends the first document, so type errors, repeated keys and
// broken syntax behind it cannot fail the load, nor can a second tenant_id replace the first.
TEST_F(ConfigTest, OnlyTheFirstDocumentIsRead) {
  const struct {
    const char* name;
    const char* rest;
  } kCases[] = {
      {"second document", "---\ntenant_id: other\nagent_id: [type, error]\n"},
      {"broken second document", "--- {[\n  : : -\n\t\"\n"},
      {"end marker then garbage", "...\n%%%% ]]] ::\n"},
      {"repeated keys later", "---\ntenant_id: x\ntenant_id: y\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The opening marker starts the first document and must not be mistaken for its end, which
    // would leave an empty record without a tenant_id.
    const auto r = LoadText(std::string("---\n") + kRequired + c.rest);
    ASSERT_TRUE(r.ok()) << ErrorOf(r);
    EXPECT_EQ(r->TenantID, "t");
    EXPECT_EQ(r->AgentID, "a");
  }
}

// YAML's !!binary lets a text field hold bytes that are not UTF-8; such a
// text could never be sent to the control plane or the Bot API. It is a
// type error on its line, like a list in place of a text. A !!binary text
// that is UTF-8 is taken.
TEST_F(ConfigTest, TextThatIsNotUTF8IsATypeErrorOnItsLine) {
  // Only where the text goes out in the protocol, which carries only UTF-8.
  const std::string not_utf8 = "!!binary /w==";  // the byte 0xFF
  const struct {
    const char* name;
    std::string yaml;
    // Counted in the row's whole text. The rows for tenant_id and agent_id write the file out in
    // full, since adding the key to kRequired would make it a repeated key instead.
    int line;
  } kCases[] = {
      {"tenant_id", "tenant_id: " + not_utf8 + "\nagent_id: a\ncontrol_plane: {address: cp}\n", 1},
      {"agent_id", "tenant_id: t\nagent_id: " + not_utf8 + "\ncontrol_plane: {address: cp}\n", 2},
      {"hostname", std::string(kRequired) + "hostname: " + not_utf8 + "\n", 5},
      {"devices[].ip",
       std::string(kRequired) + "devices:\n- ip: 10.0.0.1\n- ip: " + not_utf8 + "\n", 7},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto r = LoadText(c.yaml);
    // The message shows the value as it is spelt in the file, not the bytes it stands for, so the
    // message does not carry the byte it complains about.
    EXPECT_EQ(ErrorOf(r), ParseFailure("yaml: unmarshal errors:\n  line " + std::to_string(c.line) +
                                       ": cannot unmarshal !!binary `/w==` into string"));
  }

  // Everywhere else the bytes are taken as they are, and keys are never
  // checked: an unknown one is ignored whatever form it has.
  const auto others = LoadText(
      "tenant_id: t\nagent_id: a\ncontrol_plane:\n  address: !!binary Y3D/\n"
      "  tls: {client_key: !!binary a2V5/w==}\n"
      "devices:\n- {ip: d, snmp_community: !!binary cHVi/w==, vendor: !!binary /w==}\n"
      "alerting: {telegram: {chat_id: !!binary /w==, bot_token: !!binary /w==}}\n"
      "buffer: {path: !!binary L3Zhci//}\n"
      "!!binary /w==: ignored\n");
  ASSERT_TRUE(others.ok()) << ErrorOf(others);
  // The values checked here end in the byte FF, which cannot occur in UTF-8, so an exact match
  // shows that it was neither replaced nor cut off.
  EXPECT_EQ(others->ControlPlane.Address, "cp\xff");
  EXPECT_EQ(others->ControlPlane.TLS.ClientKey, "key\xff");
  ASSERT_EQ(others->Devices.size(), 1U);
  EXPECT_EQ(others->Devices[0].SNMPCommunity, "pub\xff");
  EXPECT_EQ(others->Devices[0].Vendor, "\xff");
  EXPECT_EQ(others->Alerting.Telegram.ChatID, "\xff");
  EXPECT_EQ(others->Alerting.Telegram.BotToken, "\xff");
  EXPECT_EQ(others->Buffer.Path, "/var/\xff");

  // Every such text is reported, with the other type errors, in file order;
  // a long value is cut as in every type error.
  const auto several = LoadText(
      "tenant_id: t\nagent_id: !!binary gICA\nhostname: [h]\ncontrol_plane: {address: cp}\n"
      "devices:\n- ip: !!binary MTAuMC4wLjH/\n");
  // The cut is applied to the spelling in the file, not to the decoded bytes: twelve characters
  // are more than ten, so the first seven are shown. The list given as hostname sits between the
  // two binary values to show that both sorts of error share one sequence.
  EXPECT_EQ(ErrorOf(several),
            ParseFailure("yaml: unmarshal errors:\n"
                         "  line 2: cannot unmarshal !!binary `gICA` into string\n"
                         "  line 3: cannot unmarshal !!seq into string\n"
                         "  line 6: cannot unmarshal !!binary `MTAuMC4...` into string"));

  // The tag alone is no reason to refuse a value; what counts is the decoded result. The letter é
  // in the vendor arrives as its two bytes, C3 A9.
  const auto utf8 = LoadText(
      "tenant_id: t\nagent_id: !!binary YWdlbnQtMDE=\ncontrol_plane: {address: cp}\n"
      "devices:\n- ip: !!binary MTAuMC4wLjI=\n  vendor: !!binary w6lx\n");
  ASSERT_TRUE(utf8.ok()) << ErrorOf(utf8);
  EXPECT_EQ(utf8->AgentID, "agent-01");
  ASSERT_EQ(utf8->Devices.size(), 1U);
  EXPECT_EQ(utf8->Devices[0].IP, "10.0.0.2");
  EXPECT_EQ(utf8->Devices[0].Vendor, "\xC3\xA9q");
}

// The file's own bytes are checked as far as the first document reaches:
// bytes that are not UTF-8 fail the load inside it, and are never looked at
// after a second document marker or an end marker, however close behind
// it they come.
TEST_F(ConfigTest, BytesAfterTheFirstDocumentAreNeverChecked) {
  // Wrong from its first byte on, so a loader that looks even one byte too far behind the marker
  // fails the row.
  const std::string garbage = "\xff\xfe\x80 not \xc3 UTF-8 \xed\xa0\x80\n";
  // Long enough that the first document ends at an odd place in the file.
  const std::string padded = std::string(kRequired) + "# " + std::string(700, 'x') + "\n";
  const struct {
    const char* name;
    std::string yaml;
  } kCases[] = {
      {"right after ---", std::string(kRequired) + "---\n" + garbage},
      {"on the --- line", std::string(kRequired) + "--- " + garbage},
      {"right after ...", std::string(kRequired) + "...\n" + garbage},
      {"on the ... line", std::string(kRequired) + "... " + garbage},
      {"after a long first document", padded + "---\n" + garbage},
      {"after an explicit start", "---\n" + padded + "---\n" + garbage},
      {"in a second document", std::string(kRequired) + "---\ntenant_id: " + garbage},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto r = LoadText(c.yaml);
    EXPECT_TRUE(r.ok()) << ErrorOf(r);
    // The check above is an EXPECT, so the loop goes on after a failure, and the record may be
    // read only if there is one.
    if (r.ok()) {
      EXPECT_EQ(r->TenantID, "t");
    }
  }

  const std::string kBad = "yaml: invalid leading UTF-8 octet";
  // The counterpart of the rows above: the same bytes in a comment, in a value, or at the end of a
  // file that has no marker before them belong to the first document and fail the load. A comment
  // is no exception, although its text is dropped. The message gives no line.
  for (const std::string& yaml :
       {std::string(kRequired) + "# " + garbage + "---\n",
        padded + "hostname: " + garbage + "---\n", std::string(kRequired) + garbage}) {
    SCOPED_TRACE(yaml);
    const auto r = LoadText(yaml);
    EXPECT_EQ(ErrorOf(r), ParseFailure(kBad));
  }
}

// A device's own key wins over a merged one, so the second device has port 161 and not 1161. In a
// list of merged mappings the earlier one wins: the vendor is "First", while the community, which
// that mapping lacks, comes from the next. An alias in the device list counts as a full entry, so
// four devices are expected from three written out.
TEST_F(ConfigTest, AliasesAndMergeKeysShareValues) {
  // The key "defaults" means nothing to the loader and is ignored, yet the anchor on its value can
  // be used further down.
  const auto r = LoadText(R"(tenant_id: &id site-7
agent_id: *id
control_plane: {address: cp}
defaults: &snmp
  vendor: Acme
  snmp_community: ro
  snmp_port: 1161
devices:
  - <<: *snmp
    ip: 10.0.0.1
  - <<: [{vendor: First}, *snmp]
    ip: 10.0.0.2
    snmp_port: 161
  - &last {ip: 10.0.0.3}
  - *last
)");
  ASSERT_TRUE(r.ok()) << ErrorOf(r);
  EXPECT_EQ(r->AgentID, "site-7");
  ASSERT_EQ(r->Devices.size(), 4U);
  EXPECT_EQ(r->Devices[0].IP, "10.0.0.1");
  EXPECT_EQ(r->Devices[0].Vendor, "Acme");
  EXPECT_EQ(r->Devices[0].SNMPCommunity, "ro");
  EXPECT_EQ(r->Devices[0].SNMPPort, 1161);
  EXPECT_EQ(r->Devices[1].Vendor, "First");
  EXPECT_EQ(r->Devices[1].SNMPCommunity, "ro");
  EXPECT_EQ(r->Devices[1].SNMPPort, 161);
  EXPECT_EQ(r->Devices[3].IP, "10.0.0.3");
}

TEST_F(ConfigTest, AliasAbuseEndsTheLoad) {
  // Each level merges ten aliases of the level below: a billion decodes if
  // nothing stopped it.
  std::string bomb = "l0: &l0 {ip: x}\n";
  for (int level = 1; level <= 9; ++level) {
    // Level 1 comes out as "l1: &l1 {<<: [*l0, *l0, ...]}" with ten aliases. The levels are
    // written upwards because YAML lets an alias refer only to an anchor that came before it. Nine
    // levels take about 600 bytes and stand for 10^9 copies of l0.
    const std::string below = "*l" + std::to_string(level - 1);
    bomb += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " {<<: [";
    for (int k = 0; k < 10; ++k) bomb += (k != 0 ? ", " : "") + below;
    bomb += "]}\n";
  }
  // The keys l0 to l9 are unknown, and the values of unknown keys are not looked into. Using the
  // top level as a device is what makes the loader follow the merges.
  bomb += "devices: [*l9]\n";

  const struct {
    const char* name;
    std::string yaml;
    const char* cause;
  } kCases[] = {
      {"merge bomb", bomb, "yaml: document contains excessive aliasing"},
      {"entry merging itself", "devices: [&d {ip: x, <<: *d}]\n",
       "yaml: anchor 'd' value contains itself"},
      {"merge of a text", "devices: [{<<: text}]\n",
       "yaml: map merge requires map or sequence of maps as the value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto r = LoadText(c.yaml);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), ParseFailure(c.cause));
  }
}

// The version decides which settings count. The first device names none and is therefore v2c, so
// its unknown security level does no harm; the second ignores its community. A 3 in quotes means
// the same as a bare 3, and the unknown key "colour" is passed over inside snmp_v3 as it is
// elsewhere.
TEST_F(ConfigTest, SNMPv3DevicesAreReadBesideV2cOnes) {
  const auto r = LoadText(std::string(kRequired) +
                          "devices:\n"
                          "- ip: 10.0.0.1\n"
                          "  snmp_community: public\n"
                          "  snmp_v3: {user: ignored, security_level: bogus}\n"
                          "- ip: 10.0.0.2\n"
                          "  snmp_version: 3\n"
                          "  snmp_community: ignored\n"
                          "  snmp_v3:\n"
                          "    user: monitor\n"
                          "    security_level: authPriv\n"
                          "    auth_protocol: SHA-256\n"
                          "    auth_passphrase: \"auth pass\"\n"
                          "    priv_protocol: AES-256\n"
                          "    priv_passphrase: privpass\n"
                          "    context_name: ctx\n"
                          "    colour: blue\n"
                          "- ip: 10.0.0.3\n"
                          "  snmp_version: \"2c\"\n"
                          "- ip: 10.0.0.4\n"
                          "  snmp_version: \"3\"\n"
                          "  snmp_v3: {user: u, security_level: authNoPriv, auth_protocol: SHA,\n"
                          "            auth_passphrase: 12345678, priv_protocol: DES}\n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Devices.size(), 4U);
  EXPECT_FALSE(r->Devices[0].V3());
  EXPECT_FALSE(r->Devices[2].V3());
  const Device& d = r->Devices[1];
  ASSERT_TRUE(d.V3());
  EXPECT_EQ(d.SNMPv3.User, "monitor");
  EXPECT_EQ(d.SNMPv3.AuthPassphrase, "auth pass");
  EXPECT_EQ(d.SNMPv3.PrivPassphrase, "privpass");
  EXPECT_EQ(d.SNMPv3.ContextName, "ctx");
  // The file holds protocol names as texts; the loader also sets the matching enum values, Auth
  // and Priv, which are compared here.
  EXPECT_EQ(d.SNMPv3.Auth, SNMPAuthProtocol::kSHA256);
  EXPECT_EQ(d.SNMPv3.Priv, SNMPPrivProtocol::kAES256);
  // authNoPriv reads no privacy protocol, not even a wrong one.
  ASSERT_TRUE(r->Devices[3].V3());
  // The plain name SHA stands for SHA-1. The protocol DES beside it would be refused as unknown at
  // level authPriv, but leaves kNone at this level.
  EXPECT_EQ(r->Devices[3].SNMPv3.Auth, SNMPAuthProtocol::kSHA1);
  EXPECT_EQ(r->Devices[3].SNMPv3.Priv, SNMPPrivProtocol::kNone);
}

// The rows follow the order of the checks: version, user, level, authentication protocol and
// passphrase, then privacy protocol and passphrase. From "no user" on, most rows add what the row
// before lacked and so reach the next check. A passphrase needs eight characters: se7en77 has
// seven and is refused, while 12345678 is just long enough and is kept as a text although YAML
// reads it as an integer.
TEST_F(ConfigTest, SNMPv3SettingsAreValidated) {
  const struct {
    const char* name;
    const char* device;  // the lines after "  snmp_v3:\n" of the second device
    const char* version;
    const char* message;
  } kCases[] = {
      {"unknown version", "    user: u\n", "2",
       "config: devices[1].snmp_version: unknown version \"2\" (use \"2c\" or 3)"},
      {"no user", "    security_level: noAuthNoPriv\n", "3",
       "config: devices[1].snmp_v3.user is required"},
      {"no level", "    user: u\n", "3", "config: devices[1].snmp_v3.security_level is required"},
      {"unknown level", "    user: u\n    security_level: authpriv\n", "3",
       "config: devices[1].snmp_v3.security_level: unknown level \"authpriv\" (use noAuthNoPriv, "
       "authNoPriv or authPriv)"},
      {"no auth protocol", "    user: u\n    security_level: authNoPriv\n", "3",
       "config: devices[1].snmp_v3.auth_protocol is required for authNoPriv"},
      {"unknown auth protocol",
       "    user: u\n    security_level: authPriv\n    auth_protocol: MD5\n", "3",
       "config: devices[1].snmp_v3.auth_protocol: unknown protocol \"MD5\" (use SHA, SHA-224, "
       "SHA-256, SHA-384 or SHA-512)"},
      {"no auth passphrase", "    user: u\n    security_level: authPriv\n    auth_protocol: SHA\n",
       "3", "config: devices[1].snmp_v3.auth_passphrase is required for authPriv"},
      {"short auth passphrase",
       "    user: u\n    security_level: authNoPriv\n    auth_protocol: SHA\n    auth_passphrase: "
       "se7en77\n",
       "3", "config: devices[1].snmp_v3.auth_passphrase is shorter than 8 characters"},
      {"no priv protocol",
       "    user: u\n    security_level: authPriv\n    auth_protocol: SHA\n    auth_passphrase: "
       "12345678\n",
       "3", "config: devices[1].snmp_v3.priv_protocol is required for authPriv"},
      {"unknown priv protocol",
       "    user: u\n    security_level: authPriv\n    auth_protocol: SHA\n    auth_passphrase: "
       "12345678\n"
       "    priv_protocol: DES\n",
       "3",
       "config: devices[1].snmp_v3.priv_protocol: unknown protocol \"DES\" (use AES, AES-192 or "
       "AES-256)"},
      {"no priv passphrase",
       "    user: u\n    security_level: authPriv\n    auth_protocol: SHA\n    auth_passphrase: "
       "12345678\n"
       "    priv_protocol: AES\n",
       "3", "config: devices[1].snmp_v3.priv_passphrase is required for authPriv"},
      {"short priv passphrase",
       "    user: u\n    security_level: authPriv\n    auth_protocol: SHA\n    auth_passphrase: "
       "12345678\n"
       "    priv_protocol: AES\n    priv_passphrase: se7en77\n",
       "3", "config: devices[1].snmp_v3.priv_passphrase is shorter than 8 characters"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The settings under test belong to the second device, so the message has to say devices[1],
    // counted from 0. The first device is plain v2c and passes.
    const auto r = LoadText(std::string(kRequired) + "devices:\n- ip: 10.0.0.1\n- ip: 10.0.0.2\n" +
                            "  snmp_version: " + c.version + "\n  snmp_v3:\n" + c.device);
    EXPECT_EQ(ErrorOf(r), c.message);
  }
}

// snmp_v3 is decoded for every device, as the whole file is: its settings
// are checked and used with version 3 only, but a value of the wrong form
// fails the load on a v2c device too.
TEST_F(ConfigTest, SNMPv3TypeErrorsNameTheRecord) {
  const struct {
    const char* device;
    const char* problem;
  } kCases[] = {
      {"  snmp_version: 3\n  snmp_v3: [x]\n", "line 8: cannot unmarshal !!seq into config.SNMPv3"},
      {"  snmp_v3: foo\n", "line 7: cannot unmarshal !!str `foo` into config.SNMPv3"},
      {"  snmp_version: \"2c\"\n  snmp_v3: {user: [u]}\n",
       "line 8: cannot unmarshal !!seq into string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.device);
    const auto r = LoadText(std::string(kRequired) + "devices:\n- ip: 10.0.0.1\n" + c.device);
    EXPECT_EQ(ErrorOf(r), ParseFailure(std::string("yaml: unmarshal errors:\n  ") + c.problem));
  }
}

// Uses no fixture because nothing is read from disk. The second argument may name a file that does
// not exist, or be no path at all; it is a label that appears in quotes in the message.
TEST(ConfigLoadFromStringTest, NamesThePathOnlyInErrors) {
  const auto ok = LoadFromString(kRequired, "/nonexistent/agent.yaml");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->TenantID, "t");
  const auto bad = LoadFromString("tenant_id: [x]\n", "in memory");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "parsing config file \"in memory\": yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!seq into string");
}

// The writer the tests and tools make configuration files with: every key
// it writes comes back as it was, secrets and SNMPv3 settings included, and
// what it leaves out comes back as the default.
TEST_F(ConfigTest, ToYAMLLoadsBackAsTheSameConfig) {
  Config c;
  // The three texts are awkward to write as YAML: one has double quotes, one a letter outside
  // ASCII, and one both a colon with a blank and a blank with a hash sign, which without quotes
  // would start a mapping and a comment.
  c.TenantID = "tenant \"one\"";
  c.AgentID = "agent-\xC3\xA9";
  c.Hostname = "edge: gw #1";
  // Not a whole number of seconds, so a writer that rounds to seconds is caught.
  c.PollInterval = milliseconds(1500);
  c.PollWorkers = 32;
  c.ControlPlane.Address = "cp.example:8443";
  c.ControlPlane.TLS = {"/tls/ca.pem", "/tls/client.pem", "/tls/client-key.pem"};
  Device v2;
  v2.IP = "10.0.0.1";
  v2.Vendor = "yes";  // a text, not a flag
  // The length is given because the text has a zero byte inside: p, u, b, 00, FF make five bytes,
  // and without the length the string would end after "pub". Neither of the last two bytes can
  // stand in a YAML file as it is, so the writer needs another form for them.
  v2.SNMPCommunity = std::string("pub\0\xff", 5);
  v2.SNMPPort = 1161;
  Device v3;
  v3.IP = "10.0.0.2";
  v3.SNMPVersion = "3";
  // Filled by position: user, level, authentication protocol and passphrase, privacy protocol and
  // passphrase, context name. Changing the order of the members would shift the values. Auth and
  // Priv are not given, as the loader derives them from the names.
  v3.SNMPv3 = {"monitor", "authPriv", "SHA-512", "auth pass", "AES-192", "priv pass", "ctx"};
  // The empty device has to be written as a mapping. Written as a null, it would be dropped on
  // loading, and two devices would come back instead of three.
  c.Devices = {v2, v3, Device{}};
  c.Alerting.Telegram = {true, "123:ABC", "-100"};
  // Lies in the test's own directory because a load refuses a metrics file whose folder does not
  // exist.
  c.MetricsFile = dir_.File("agent.prom");

  const auto r = LoadText(ToYAML(c));
  ASSERT_TRUE(r.ok()) << ErrorOf(r) << "\n" << ToYAML(c);
  EXPECT_EQ(r->TenantID, c.TenantID);
  EXPECT_EQ(r->AgentID, c.AgentID);
  EXPECT_EQ(r->Hostname, c.Hostname);
  EXPECT_EQ(r->PollInterval, c.PollInterval);
  EXPECT_EQ(r->PollWorkers, 32);
  EXPECT_EQ(r->ControlPlane.Address, c.ControlPlane.Address);
  EXPECT_EQ(r->ControlPlane.TLS.ClientKey, c.ControlPlane.TLS.ClientKey);
  ASSERT_EQ(r->Devices.size(), 3U);
  EXPECT_EQ(r->Devices[0].Vendor, "yes");
  EXPECT_EQ(r->Devices[0].SNMPCommunity, v2.SNMPCommunity);
  EXPECT_EQ(r->Devices[0].SNMPPort, 1161);
  EXPECT_EQ(r->Devices[1].SNMPv3.PrivPassphrase, "priv pass");
  EXPECT_EQ(r->Devices[1].SNMPv3.ContextName, "ctx");
  EXPECT_EQ(r->Devices[1].SNMPv3.Auth, SNMPAuthProtocol::kSHA512);
  EXPECT_EQ(r->Devices[1].SNMPv3.Priv, SNMPPrivProtocol::kAES192);
  EXPECT_EQ(r->Devices[2].IP, "");
  EXPECT_TRUE(r->Alerting.Telegram.Enabled);
  EXPECT_EQ(r->Alerting.Telegram.BotToken, "123:ABC");
  EXPECT_EQ(r->Alerting.Telegram.ChatID, "-100");
  EXPECT_EQ(r->Buffer.Path, kDefaultBufferPath);
  EXPECT_EQ(r->MetricsFile, c.MetricsFile);
  // Written again, the loaded record gives the same text, defaults now in it.
  Config with_defaults = c;
  // The path was left empty in c and filled in by the load, so it must be set here before the two
  // texts can be equal. Comparing whole texts also covers written fields that have no check of
  // their own above.
  with_defaults.Buffer.Path = kDefaultBufferPath;
  EXPECT_EQ(ToYAML(*r), ToYAML(with_defaults));
}

TEST_F(ConfigTest, TheFileTextIsWipedBeforeItIsFreed) {
  // The comment is in the file's text only: no value holds it.
  const std::string marker = "# only in the text of the file";
  path_ = dir_.Write("agent.yaml", std::string(kRequired) + marker + "\n" +
                                       "alerting:\n  telegram:\n    bot_token: 123:AAHsecret\n");
  const std::vector<std::string> runs = {marker};
  std::vector<std::string> found;
  {
    // Declared outside the inner block so that it is still active when the record is destroyed
    // there, and what the destruction frees is watched too.
    testutil::FreedMemoryWatch watch(runs);
    {
      const auto cfg = Load(path_);
      // Stops the process instead of using an ASSERT, so no failure text is built and freed while
      // the watch is on.
      if (!cfg.ok()) std::abort();
    }
    // Taken after the inner block has freed the record and before the watch itself ends. The check
    // follows outside, once nothing is watched any more.
    found = watch.Found();
  }
  EXPECT_TRUE(found.empty()) << "the configuration text was freed as it was";
}

// The loader's own copies of the secret values (the parse tree, the
// resolved scalars) are wiped before they are freed; the record keeps its
// copies. The test makes no copy of its own to free: the file is written
// from a constant, and the watched runs are built in place, since the watch
// also sees bytes left in a block by its earlier use.
TEST_F(ConfigTest, TheLoadersCopiesOfSecretsAreWipedBeforeTheyAreFreed) {
  // This text and the next one are repeated by hand inside kText. They must be changed together:
  // if the file no longer held the watched runs, nothing could be found and the test would pass
  // without checking anything.
  static constexpr char kToken[] = "123456789:AAH-token-in-the-tree";
  static constexpr char kCommunity[] = "community-of-the-tree";
  static constexpr char kText[] =
      "tenant_id: t\nagent_id: a\ncontrol_plane:\n  address: cp:443\n"
      "devices:\n- ip: 10.0.0.1\n  snmp_community: \"community-of-the-tree\"\n"
      "alerting:\n  telegram:\n    bot_token: 123456789:AAH-token-in-the-tree\n";
  path_ = dir_.File("agent.yaml");
  {
    const base::Fd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    // One less than the array's size leaves out the closing zero byte, which would otherwise land
    // in the file. A short write fails the test here rather than as a puzzling load error later,
    // and the descriptor is closed at the end of the block, before the load.
    ASSERT_EQ(::write(fd.get(), kText, sizeof kText - 1), static_cast<ssize_t>(sizeof kText - 1));
  }
  std::vector<std::string> runs;
  // Room for both runs from the start, since growing at the second one would allocate a new block
  // and free the old one.
  runs.reserve(2);
  runs.emplace_back(kToken);
  runs.emplace_back(kCommunity);
  std::vector<std::string> found;
  {
    testutil::FreedMemoryWatch watch(runs);
    {
      auto cfg = Load(path_);
      if (!cfg.ok()) std::abort();
      // The record rightly holds both values until it is destroyed. Wiping them here, before it
      // goes out of scope, means that whatever the watch still finds comes from a copy made during
      // the load. The device's index is valid because the file lists one device.
      base::WipeString(cfg->Alerting.Telegram.BotToken);
      base::WipeString(cfg->Devices[0].SNMPCommunity);
    }
    found = watch.Found();
  }
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

}  // namespace
}  // namespace agent::config

namespace agent::config {
namespace {

// The metrics file is kept by renames within its folder, which must be
// there at load; the file itself need not be.
TEST_F(ConfigTest, MetricsFileFolderMustExist) {
  const std::string folder = dir_.File("textfile");
  std::filesystem::create_directory(folder);
  // An empty regular file that the last row uses as if it were a folder, to tell "not a directory"
  // apart from "no such file or directory".
  const std::string plain = dir_.Write("plain", "");
  const struct {
    const char* name;
    // Two rows have no folder name to cut out: "vandrel.prom" has no slash and means the working
    // directory, and "/vandrel.prom" has nothing before its slash and means the root. Both must
    // load, so an empty folder name must not be reported as missing.
    std::string path;
    std::string want;  // empty: loads with this path
  } cases[] = {
      {"absent key", "", ""},
      {"existing folder", folder + "/vandrel.prom", ""},
      {"root folder", "/vandrel.prom", ""},
      {"working directory", "vandrel.prom", ""},
      {"missing folder", folder + "/gone/vandrel.prom",
       "config: metrics_file: directory \"" + folder + "/gone\": no such file or directory"},
      {"a file for a folder", plain + "/vandrel.prom",
       "config: metrics_file: directory \"" + plain + "\": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = kRequired;
    // The row with an empty path leaves the key out, and the field is then expected to stay empty:
    // there is no default metrics file.
    if (!c.path.empty()) text += "metrics_file: " + c.path + "\n";
    const auto r = LoadText(text);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << ErrorOf(r);
      EXPECT_EQ(r->MetricsFile, c.path);
    } else {
      // The message names the folder and not the file, and as a check made after decoding it
      // carries no configuration path.
      EXPECT_EQ(ErrorOf(r), c.want);
    }
  }
}

}  // namespace
}  // namespace agent::config
