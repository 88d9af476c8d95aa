// SNMPv3 polls against Debian's snmpd with USM users, and against a scripted
// engine for the answers a real one does not give.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/collector/snmp_v2c.h"
#include "agent/internal/collector/snmp_v3.h"
#include "agent/internal/collector/snmp_v3_internal.h"
#include "agent/internal/collector/usm.h"
#include "agent/internal/testutil/log_capture.h"
#include "agent/internal/testutil/snmp_responder.h"
#include "agent/internal/testutil/snmpd.h"
#include "agent/internal/testutil/snmpsim.h"
#include "agent/internal/testutil/temp_dir.h"
#include "agent/internal/testutil/udp_relay.h"

namespace agent::collector {
namespace {

using std::chrono::milliseconds;
using testutil::ScriptedResponder;
using Datagram = ScriptedResponder::Datagram;
using A = SNMPAuthProtocol;
using P = SNMPPrivProtocol;

// snmpdUsers() writes these two passphrases into snmpd's configuration and SnmpsimV3Test hands
// them to the simulator, while creds() uses them as defaults. A test that wants a mismatch
// therefore passes its own string to creds() and leaves the engine's side alone.
constexpr const char* kAuthPass = "authpass123";
constexpr const char* kPrivPass = "privpass123";

// Shortens each attempt for tests that expect silence or a lost answer. Since a poll ends after
// two unanswered attempts, a silent device costs about 600 ms here instead of 10 s.
SNMPOptions fast() {
  SNMPOptions o;
  o.attempt_timeout = milliseconds(300);
  return o;
}

// A passphrase is stored only when its protocol is in use, so a user without authentication or
// privacy keeps the default-constructed Secret whatever the default arguments say.
SNMPv3Credentials creds(std::string user, A auth, P priv, std::string auth_pass = kAuthPass,
                        std::string priv_pass = kPrivPass) {
  SNMPv3Credentials c;
  c.user = std::move(user);
  c.auth = auth;
  if (auth != A::kNone) c.auth_passphrase = base::Secret(auth_pass);
  c.priv = priv;
  if (priv != P::kNone) c.priv_passphrase = base::Secret(priv_pass);
  return c;
}

// Leaves the values out on purpose: uptime and octet counters move between two polls of a live
// snmpd, so only the name, unit and OID can be compared for equality.
std::vector<std::string> names(const std::vector<buffer::Sample>& samples) {
  std::vector<std::string> out;
  for (const auto& s : samples) out.push_back(s.MetricName + " " + s.Unit + " " + s.OID);
  return out;
}

// The engine's time runs on with the steady clock, saturates at 2^31-1
// however long the agent runs, and only moves forward.
TEST(EngineClockTest, SaturatesAndOnlyMovesForward) {
  // Starting an hour after the clock's epoch keeps the moment five seconds before t0, used below,
  // on the positive side of it.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EngineClock clock;
  clock.Set(3, 1000, t0);
  // A `now` before the moment of Set adds nothing rather than taking seconds off, so the time
  // stays 1000.
  EXPECT_EQ(clock.TimeAt(t0 - std::chrono::seconds(5)), 1000);
  // Only whole seconds count: 2500 ms adds 2, which gives 1002.
  EXPECT_EQ(clock.TimeAt(t0 + std::chrono::milliseconds(2500)), 1002);
  // A hundred years are 876,000 hours, or 3,153,600,000 seconds, which is more than 2^31-1, so the
  // sum has to stop at the cap.
  EXPECT_EQ(clock.TimeAt(t0 + std::chrono::hours(24 * 365 * 100)), kMaxEngineCounter);
  // Starting at the cap itself checks the edge, where a single further second must change nothing.
  clock.Set(3, kMaxEngineCounter, t0);
  EXPECT_EQ(clock.TimeAt(t0 + std::chrono::seconds(1)), kMaxEngineCounter);

  // Set takes its values unconditionally, so it can bring the clock back from the cap to 1000, a
  // step Advance would refuse.
  clock.Set(3, 1000, t0);
  const auto later = t0 + std::chrono::seconds(10);
  // Boots are compared before time, so 5000 does not help a message that has 2 boots against the
  // known 3.
  EXPECT_FALSE(clock.Advance(2, 5000, later));  // fewer boots
  // Ten seconds after t0 the reckoned time is 1000 + 10 = 1010. Advance must compare with that and
  // not with the stored 1000, or this equal time would pass as later.
  EXPECT_FALSE(clock.Advance(3, 1010, later));  // what we already reckon
  // A refused Advance leaves the stored pair as it was, without folding the ten elapsed seconds
  // into `time`.
  EXPECT_EQ(clock.boots, 3);
  EXPECT_EQ(clock.time, 1000);
  // One second past the reckoned 1010 is the smallest step forward that is taken with equal boots.
  EXPECT_TRUE(clock.Advance(3, 1011, later));
  EXPECT_EQ(clock.TimeAt(later), 1011);
  // More boots win even though the time falls from 1011 to 0, because an engine's time starts
  // again when it reboots.
  EXPECT_TRUE(clock.Advance(4, 0, later));  // a reboot
  EXPECT_EQ(clock.TimeAt(later), 0);
}

// ---- against snmpd ----

struct UserCase {
  const char* user;
  const char* snmpd_auth;  // empty: noAuthNoPriv
  const char* snmpd_priv;  // empty: no privacy
  // These two go to creds() for the agent's side, while the strings above go into snmpd's
  // configuration. Both must name the same protocols, or polls for that user fail.
  A auth;
  P priv;
};

// Every authentication protocol, every privacy protocol, and the key
// extensions: SHA-1 with AES-192 and AES-256 and SHA-224 with AES-256 need a
// longer key than their hash gives.
constexpr UserCase kUsers[] = {
    {"none", "", "", A::kNone, P::kNone},
    {"sha1", "SHA", "", A::kSHA1, P::kNone},
    {"sha224", "SHA-224", "", A::kSHA224, P::kNone},
    {"sha256", "SHA-256", "", A::kSHA256, P::kNone},
    {"sha384", "SHA-384", "", A::kSHA384, P::kNone},
    {"sha512", "SHA-512", "", A::kSHA512, P::kNone},
    {"sha1aes", "SHA", "AES", A::kSHA1, P::kAES128},
    {"sha1aes192", "SHA", "AES-192", A::kSHA1, P::kAES192},
    {"sha1aes256", "SHA", "AES-256", A::kSHA1, P::kAES256},
    {"sha224aes256", "SHA-224", "AES-256", A::kSHA224, P::kAES256},
    {"sha256aes", "SHA-256", "AES", A::kSHA256, P::kAES128},
    {"sha384aes192", "SHA-384", "AES-192", A::kSHA384, P::kAES192},
    {"sha512aes256", "SHA-512", "AES-256", A::kSHA512, P::kAES256},
};

// Writes one createUser and one rouser line for each entry of kUsers. For sha256aes that is
// createUser with SHA-256, the authentication passphrase, AES and the privacy passphrase, followed
// by "rouser sha256aes priv".
std::string snmpdUsers() {
  std::string conf;
  for (const UserCase& u : kUsers) {
    conf += std::string("createUser ") + u.user;
    if (*u.snmpd_auth != '\0') conf += std::string(" ") + u.snmpd_auth + " \"" + kAuthPass + "\"";
    if (*u.snmpd_priv != '\0') conf += std::string(" ") + u.snmpd_priv + " \"" + kPrivPass + "\"";
    // rouser takes the lowest level the user may come in at. Naming each user's own level stops a
    // weaker request from passing, and the user without authentication needs an explicit "noauth"
    // because snmpd otherwise asks for authentication.
    const char* level =
        *u.snmpd_priv != '\0' ? "priv" : (*u.snmpd_auth != '\0' ? "auth" : "noauth");
    // The leading newline ends the createUser line, which was left open so that the optional
    // protocol and passphrase pairs could be appended.
    conf += std::string("\nrouser ") + u.user + " " + level + "\n";
  }
  // Context "ctx" is the agent itself again, through its proxy.
  conf +=
      "rouser -n ctx sha256aes priv\n"
      "proxy -Cn ctx -v 2c -c public 127.0.0.1:%PORT% .1.3.6.1.2.1\n";
  // No port is known while this text is built, so %PORT% stays in it as a placeholder for whatever
  // consumes the configuration.
  return conf;
}

// Shares one snmpd among all tests of the suite, held in a static pointer. A null pointer means
// the daemon is not installed and makes SetUp skip the test; a daemon that is there but did not
// come up fails the test and shows its log.
class SnmpdV3Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves snmpd_ null, which SetUp turns into a skip, so a machine without snmpd
    // does not report failures.
    if (::access("/usr/sbin/snmpd", X_OK) != 0) return;
    snmpd_ = new testutil::Snmpd("", "127.0.0.1", 0, "public", "", snmpdUsers());
  }
  static void TearDownTestSuite() {
    delete snmpd_;
    // Deleting a null pointer does nothing, so this also serves a suite that was skipped; clearing
    // the pointer keeps it from dangling.
    snmpd_ = nullptr;
  }
  void SetUp() override {
    if (snmpd_ == nullptr) GTEST_SKIP() << "snmpd is not installed";
    // A fatal failure inside SetUp keeps the test body from running, so the bodies can use port()
    // without checking the daemon themselves.
    ASSERT_TRUE(snmpd_->ok()) << snmpd_->log();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(snmpd_->port()); }
  static testutil::Snmpd* snmpd_;
};
testutil::Snmpd* SnmpdV3Test::snmpd_ = nullptr;

TEST_F(SnmpdV3Test, EveryLevelAndProtocolGivesTheSamplesOfAv2cPoll) {
  // The v2c poll of the same daemon is the yardstick: whatever level or protocol a v3 user has,
  // the samples must have the same names, units and OIDs in the same order.
  auto v2c = PollSNMP("127.0.0.1", "public", port());
  ASSERT_TRUE(v2c.ok()) << v2c.error().Message();
  ASSERT_EQ(v2c->size(), 3u);
  for (const UserCase& u : kUsers) {
    SCOPED_TRACE(u.user);
    // Each user gets a session of its own, since keys and engine state belong to one set of
    // credentials. It lives outside the inner loop so that the second poll starts with the engine
    // known.
    SNMPv3Session session(creds(u.user, u.auth, u.priv));
    // The first poll discovers the engine; the second reuses what it learned.
    for (int poll = 0; poll < 2; ++poll) {
      auto v3 = PollSNMPv3("127.0.0.1", port(), session);
      ASSERT_TRUE(v3.ok()) << v3.error().Message();
      EXPECT_EQ(names(*v3), names(*v2c));
      for (const auto& s : *v3) {
        EXPECT_EQ(s.DeviceIP, "127.0.0.1");
        EXPECT_EQ(s.Type, buffer::kMetricTypeSNMP);
      }
      // A poll that fails forgets its engine, so a known engine after each round shows that the
      // success left the session ready for reuse.
      EXPECT_TRUE(session.engineKnown());
    }
  }
}

TEST_F(SnmpdV3Test, ContextNameSelectsTheContext) {
  auto with = creds("sha256aes", A::kSHA256, P::kAES128);
  // snmpd's configuration proxies this context back to the same agent over v2c, so the poll should
  // find the same three objects as one without a context.
  with.context_name = "ctx";
  SNMPv3Session session(std::move(with));
  auto v3 = PollSNMPv3("127.0.0.1", port(), session);
  ASSERT_TRUE(v3.ok()) << v3.error().Message();
  EXPECT_EQ(v3->size(), 3u);

  // A context the engine does not serve gets no answer at all.
  auto other = creds("sha256aes", A::kSHA256, P::kAES128);
  // The user and both passphrases are right here, so the context name alone is what leaves the
  // request unanswered.
  other.context_name = "other";
  SNMPv3Session unknown(std::move(other));
  auto none = PollSNMPv3("127.0.0.1", port(), unknown, fast());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(base::ErrorKind::kTimeout));
}

// Each case changes one setting against what snmpdUsers() configured. A wrong passphrase and a
// wrong hash share one message because both lead to a digest the engine cannot verify, and the
// sha1 user was created without privacy, so asking for it exceeds that user's level.
TEST_F(SnmpdV3Test, WrongUserOrPassphraseGivesItsOwnError) {
  const std::string prefix = "snmp get on 127.0.0.1: ";
  const struct {
    const char* name;
    SNMPv3Credentials creds;
    std::string message;
    base::ErrorKind kind;
  } kCases[] = {
      {"unknown user", creds("nobody", A::kSHA256, P::kAES128),
       prefix + "unknown user name \"nobody\"", base::ErrorKind::kGeneric},
      {"wrong auth passphrase", creds("sha256aes", A::kSHA256, P::kAES128, "wrongpass1"),
       prefix + "wrong digest (check auth_protocol and auth_passphrase)",
       base::ErrorKind::kGeneric},
      {"wrong auth protocol", creds("sha256aes", A::kSHA512, P::kAES128),
       prefix + "wrong digest (check auth_protocol and auth_passphrase)",
       base::ErrorKind::kGeneric},
      {"level above the user's", creds("sha1", A::kSHA1, P::kAES128),
       prefix + "unsupported security level authPriv", base::ErrorKind::kGeneric},
      // snmpd drops what it cannot decrypt without a Report.
      {"wrong priv passphrase", creds("sha256aes", A::kSHA256, P::kAES128, kAuthPass, "wrongpriv1"),
       prefix + "request timeout (after 1 retries): the engine answered discovery but not the "
                "encrypted request; check user, context_name, priv_protocol and priv_passphrase",
       base::ErrorKind::kTimeout},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The session takes a copy of the case's credentials and starts empty, so no key or engine
    // from an earlier case can influence the result.
    SNMPv3Session session(c.creds);
    auto r = PollSNMPv3("127.0.0.1", port(), session, fast());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
    // The kind is checked apart from the text because only the silent case counts as a timeout; an
    // error the engine reported must not look like an unreachable device.
    EXPECT_TRUE(r.error().Is(c.kind));
    // All four passphrases are searched for in each message, whichever of them the case used.
    for (const char* secret : {"wrongpass1", "wrongpriv1", kAuthPass, kPrivPass}) {
      EXPECT_EQ(r.error().Message().find(secret), std::string::npos);
    }
  }
}

// ---- a real engine behind a hostile path ----

using testutil::UdpRelay;
using Outs = std::vector<UdpRelay::Out>;

// As an engine time, this is the value to which even one second could not be added without
// overflowing, so it has to be refused before any arithmetic.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// An unauthenticated Report to the message that `real` answers, naming the
// usmStats counter `stat`, with the engine id, boots and time given: what
// anyone who sees our msgID go past can send.
Datagram forgedReport(const Datagram& real, int stat, const std::string& engine_id,
                      std::int64_t boots, std::int64_t time) {
  V3Message m;
  // The msgID has to match a request of the poll, otherwise the Report would be dropped as foreign
  // and the check under test would not be reached.
  m.MsgID = DecodeV3Message(real)->MsgID;
  m.Usm.EngineID = engine_id;
  m.Usm.EngineBoots = boots;
  m.Usm.EngineTime = time;
  ScopedPDU s;  // no context engine id: the id once keeps it within a datagram
  s.PDU.PDUType = kTagReport;
  Variable v;
  // The counter number picks the kind of Report: 2 gives .1.3.6.1.6.3.15.1.1.2.0, which is
  // notInTimeWindow, and 4 gives unknownEngineID.
  v.Name = ".1.3.6.1.6.3.15.1.1." + std::to_string(stat) + ".0";
  v.Type = kTagCounter32;
  v.Uint = 1;
  s.PDU.Variables.push_back(v);
  m.Scoped = *EncodeScopedPDU(s);
  return EncodeV3Message(m)->Bytes;
}

// The engine's own discovery answer with other USM values.
Datagram forgedDiscovery(const Datagram& real, std::optional<std::string> engine_id,
                         std::optional<std::int64_t> boots, std::optional<std::int64_t> time) {
  // Starting from the decoded real answer keeps its msgID and its Report, so the replaced USM
  // value is the only reason left to refuse the datagram. An unset optional leaves the engine's
  // own value in place.
  V3Message m = *DecodeV3Message(real);
  if (engine_id) m.Usm.EngineID = *engine_id;
  if (boots) m.Usm.EngineBoots = *boots;
  if (time) m.Usm.EngineTime = *time;
  return EncodeV3Message(m)->Bytes;
}

// What the agent put in the USM parameters of each request it sent.
struct SentUsm {
  // The relay's callback appends to `usm` while the test body reads it, so both sides take this
  // mutex.
  std::mutex mu;
  std::vector<UsmSecurityParameters> usm;
  void add(const Datagram& d) {
    // Decoding happens before the lock is taken, and a datagram that does not decode is left out
    // of the record.
    auto m = DecodeV3Message(d);
    const std::lock_guard<std::mutex> lock(mu);
    if (m.ok()) usm.push_back(m->Usm);
  }
};

// One forged answer, sent in front of the engine's real answer number `at`
// (1: the discovery's Report, 2: the first poll's Response, 3: the second
// poll's Response), must neither fail a poll nor reach a request: every
// request carries the engine's real id, boots and time, and no engine
// change is logged.
TEST_F(SnmpdV3Test, ForgedEngineValuesAreNeverTaken) {
  // The length is passed explicitly because the second octet is zero and would end a plain C
  // string. The whole id is 5 + 12 = 17 octets, within the 5 to 32 allowed, so the length check
  // alone cannot reject it.
  const std::string kOtherEngine = std::string("\x80\x00\x1f\x88\x04", 5) + "other-engine";
  const struct {
    const char* name;
    int at;
    // `real` supplies the msgID to imitate; `usm` supplies the engine's true values, so that a
    // case has to falsify only the field it is about.
    std::function<Datagram(const Datagram& real, const UsmSecurityParameters& usm)> forge;
  } kCases[] = {
      {"discovery answer with a 2-octet engine id", 1,
       [](const Datagram& real, const UsmSecurityParameters&) {
         // Two octets are below kMinEngineIDLength, which is 5.
         return forgedDiscovery(real, "ab", {}, {});
       }},
      {"discovery answer with a 33-octet engine id", 1,
       [](const Datagram& real, const UsmSecurityParameters&) {
         // One octet more than kMaxEngineIDLength, so this checks the upper edge itself.
         return forgedDiscovery(real, std::string(33, 'x'), {}, {});
       }},
      {"discovery answer with engine time 2^63-1", 1,
       [](const Datagram& real, const UsmSecurityParameters&) {
         return forgedDiscovery(real, {}, {}, kInt64Max);
       }},
      {"discovery answer with engine boots 2^31", 1,
       [](const Datagram& real, const UsmSecurityParameters&) {
         // 2^31 is the first value past kMaxEngineCounter.
         return forgedDiscovery(real, {}, std::int64_t{2147483648}, {});
       }},
      {"discovery answer with a negative engine time", 1,
       [](const Datagram& real, const UsmSecurityParameters&) {
         return forgedDiscovery(real, {}, {}, -5);
       }},
      {"notInTimeWindow Report with a 40,005-octet engine id", 3,
       [](const Datagram& real, const UsmSecurityParameters& usm) {
         return forgedReport(real, 2, std::string(40005, 'x'), usm.EngineBoots, usm.EngineTime);
       }},
      {"unauthenticated notInTimeWindow Report with boots 2^31-1", 3,
       [](const Datagram& real, const UsmSecurityParameters& usm) {
         // These boots are within bounds, so only the missing authentication can keep them out.
         // Once taken, they would outrank the engine's real boots in each later comparison.
         return forgedReport(real, 2, usm.EngineID, 2147483647, usm.EngineTime);
       }},
      {"unknownEngineID Report naming another engine", 3,
       [&](const Datagram& real, const UsmSecurityParameters& usm) {
         // An unknownEngineID Report is believed without authentication, but only as a reason to
         // discover again. The id it carries must not be used; the new discovery brings the real
         // one.
         return forgedReport(real, 4, kOtherEngine, usm.EngineBoots, usm.EngineTime);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SentUsm sent;
    std::mutex mu;
    UsmSecurityParameters real;  // the engine's, from its first answer
    // Requests pass unchanged and are recorded. Answers pass too, except that number c.at gets the
    // forgery sent ahead of it.
    auto relay = UdpRelay::Start(port(), [&](bool from_client, const Datagram& d, int n) {
      if (from_client) {
        sent.add(d);
        return Outs{{false, d}};
      }
      const std::lock_guard<std::mutex> lock(mu);
      // The engine's values are stored before the check of c.at, because cases that forge answer 3
      // build on them.
      if (n == 1) real = DecodeV3Message(d)->Usm;
      if (n != c.at) return Outs{{true, d}};
      // With the forgery first and the real answer right behind it, the poll succeeds only if it
      // drops the former and goes on waiting within the same attempt.
      return Outs{{true, c.forge(d, real)}, {true, d}};
    });
    ASSERT_TRUE(relay.ok()) << relay.error().Message();
    testutil::TempDir dir;
    testutil::LogCapture log(dir.File("agent.log"));
    SNMPv3Session session(creds("sha256aes", A::kSHA256, P::kAES128));
    // Two polls use up answers 1 to 3; the third shows that a forgery left nothing behind in the
    // session.
    for (int poll = 0; poll < 3; ++poll) {
      auto r = PollSNMPv3("127.0.0.1", (*relay)->port(), session, fast());
      // A non-fatal check lets the remaining polls and the inspection of the requests run even
      // when one poll fails, which is why the size is read only under r.ok().
      EXPECT_TRUE(r.ok()) << "poll " << poll << ": " << r.error().Message();
      if (r.ok()) {
        EXPECT_EQ(r->size(), 3u);
      }
    }
    // The relay is taken down before `real` is read below without its mutex.
    relay->reset();
    const std::lock_guard<std::mutex> lock(sent.mu);
    // One discovery and three GETs make four. The unknownEngineID case sends more, since it
    // discovers again and repeats its GET.
    ASSERT_GE(sent.usm.size(), 4u);
    for (const UsmSecurityParameters& u : sent.usm) {
      if (u.EngineID.empty()) continue;  // a discovery
      EXPECT_EQ(u.EngineID, real.EngineID);
      EXPECT_EQ(u.EngineBoots, real.EngineBoots);
      // The time in a request runs on from discovery by the session's clock, so it may exceed the
      // engine's first value by the seconds the polls took. Five leaves room for that.
      EXPECT_GE(u.EngineTime, real.EngineTime);
      EXPECT_LE(u.EngineTime, real.EngineTime + 5);
    }
    EXPECT_EQ(log.Count("engine id changed"), 0u) << log.Text();
  }
}

// Bytes that are no SNMP message, from the device's address before each
// real answer: over SNMPv3 they are dropped and the wait goes on. Over
// SNMPv2c an undecodable answer ends the attempt, as it always did: with
// junk in place of every answer, the poll ends with the decoding error.
TEST_F(SnmpdV3Test, JunkBeforeEachAnswerIsDroppedOverV3Only) {
  // An empty BER sequence: the outer frame is well formed, but nothing follows where the version
  // should be, which is the point the v2c error below names.
  const Datagram junk{0x30, 0x00};
  auto relay = UdpRelay::Start(port(), [&](bool from_client, const Datagram& d, int) {
    if (from_client) return Outs{{false, d}};
    return Outs{{true, junk}, {true, d}};
  });
  ASSERT_TRUE(relay.ok()) << relay.error().Message();
  SNMPv3Session session(creds("sha512aes256", A::kSHA512, P::kAES256));
  // The first poll meets junk before the discovery's answer and before the Response, the second
  // before a Response alone.
  for (int poll = 0; poll < 2; ++poll) {
    auto r = PollSNMPv3("127.0.0.1", (*relay)->port(), session, fast());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->size(), 3u);
  }
  auto junk_only = UdpRelay::Start(port(), [&](bool from_client, const Datagram& d, int) {
    // The real answer is withheld here, so the v2c poll has only junk to judge and its final error
    // must be the decoding one.
    return from_client ? Outs{{false, d}} : Outs{{true, junk}};
  });
  ASSERT_TRUE(junk_only.ok()) << junk_only.error().Message();
  auto v2c = PollSNMP("127.0.0.1", "public", (*junk_only)->port(), fast());
  ASSERT_FALSE(v2c.ok());
  EXPECT_EQ(v2c.error().Message(),
            "snmp get on 127.0.0.1: decoding response: reading version: unexpected end of data");
}

// The device behind the address is replaced by another engine (same user
// and passphrases): its unknownEngineID Report makes the poll discover it
// and go on, and the change is logged with both ids.
TEST_F(SnmpdV3Test, ReplacedEngineIsDiscoveredAndLogged) {
  // Users and passphrases are the same as in the suite's daemon, but keys are localised to an
  // engine id, so those made for the first engine are of no use with this one.
  testutil::Snmpd other("", "127.0.0.1", 0, "public", "", snmpdUsers());
  ASSERT_TRUE(other.ok()) << other.log();
  SentUsm sent;
  auto relay = UdpRelay::Start(port(), [&](bool from_client, const Datagram& d, int) {
    if (from_client) sent.add(d);
    return Outs{{!from_client, d}};
  });
  ASSERT_TRUE(relay.ok()) << relay.error().Message();
  testutil::TempDir dir;
  testutil::LogCapture log(dir.File("agent.log"));
  SNMPv3Session session(creds("sha256", A::kSHA256, P::kNone));
  // The engine id each poll's last request carried.
  const auto last_engine = [&sent] {
    // A poll that succeeds ends with a GET, so the last recorded request names the engine that was
    // finally used, not the empty id of a discovery.
    const std::lock_guard<std::mutex> lock(sent.mu);
    return sent.usm.empty() ? std::string() : sent.usm.back().EngineID;
  };
  ASSERT_TRUE(PollSNMPv3("127.0.0.1", (*relay)->port(), session, fast()).ok());
  // Read before the relay is redirected, because the next poll appends its own requests to the
  // same record.
  const std::string first = last_engine();
  (*relay)->Redirect(static_cast<std::uint16_t>(other.port()));
  // The GET still carries the first engine's id. The Report it draws leads to a discovery, to keys
  // for the new id and to a second GET, all inside this one poll.
  auto r = PollSNMPv3("127.0.0.1", (*relay)->port(), session, fast());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->size(), 3u);
  const std::string second = last_engine();
  // Without this check an empty first id would also differ from the second and let the comparison
  // below pass for no reason.
  ASSERT_FALSE(first.empty());
  ASSERT_NE(first, second);
  auto hex = [](const std::string& id) {
    std::string out = "0x";
    // Two hex digits and the terminating NUL.
    char b[3];
    for (const char c : id) {
      // Where char is signed, the octet 0x80 would widen to ffffff80 and the three-byte buffer
      // would keep only "ff"; the cast makes it print as "80".
      std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(c));
      out += b;
    }
    return out;
  };
  const auto lines = log.Lines();
  // Exactly one line is expected: the first discovery has no earlier engine to differ from, so it
  // logs nothing.
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  EXPECT_EQ(lines[0], "WARN snmpv3 engine id changed device=127.0.0.1 previous=" + hex(first) +
                          " engine_id=" + hex(second));
}

// ---- against Debian's SNMP simulator, another engine ----

class SnmpsimV3Test : public ::testing::Test {
 protected:
  // Works as in SnmpdV3Test: one simulator for the suite, a null pointer for a skip, and ok() to
  // tell a failed start from a missing installation.
  static void SetUpTestSuite() {
    if (!testutil::Snmpsim::Installed()) return;
    sim_ = new testutil::Snmpsim("monitor", kAuthPass, kPrivPass);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    if (sim_ == nullptr) GTEST_SKIP() << "snmpsim is not installed or cannot start";
    ASSERT_TRUE(sim_->ok()) << sim_->log();
  }
  // The defaults match what the simulator was started with, so a test passes only the setting it
  // wants to be wrong.
  static SNMPv3Credentials simCreds(std::string user = "monitor", std::string auth_pass = kAuthPass,
                                    std::string priv_pass = kPrivPass) {
    auto c =
        creds(std::move(user), A::kSHA256, P::kAES128, std::move(auth_pass), std::move(priv_pass));
    // The simulator picks the data it serves by context name, so each set of credentials made here
    // has to carry it.
    c.context_name = testutil::Snmpsim::kContext;
    return c;
  }
  static testutil::Snmpsim* sim_;
};
testutil::Snmpsim* SnmpsimV3Test::sim_ = nullptr;

// One forged discovery answer with a 2-octet engine id, in place of the
// real one: it is refused, the discovery is sent again, and every poll
// stores its samples.
TEST_F(SnmpsimV3Test, ForgedShortEngineIDCostsOneAttemptAndNoSample) {
  auto relay = UdpRelay::Start(sim_->port(), [](bool from_client, const Datagram& d, int n) {
    // All traffic passes untouched except the simulator's first answer, which belongs to the first
    // poll's discovery.
    if (from_client || n != 1) return Outs{{!from_client, d}};
    // The forgery replaces the real answer instead of preceding it, so the first attempt runs out
    // its 300 ms and the discovery succeeds on the second, the last that may go unanswered.
    return Outs{{true, forgedDiscovery(d, "ab", {}, {})}};
  });
  ASSERT_TRUE(relay.ok()) << relay.error().Message();
  SNMPv3Session session(simCreds());
  // Only the first poll loses an attempt; the others show that the session then works from the
  // right engine.
  for (int poll = 0; poll < 4; ++poll) {
    auto r = PollSNMPv3("127.0.0.1", (*relay)->port(), session, fast());
    ASSERT_TRUE(r.ok()) << "poll " << poll << ": " << r.error().Message();
    ASSERT_EQ(r->size(), 3u);
    // The simulator serves fixed data, so unlike in the snmpd tests the values themselves can be
    // checked.
    EXPECT_EQ((*r)[0].Value, 123456);
    EXPECT_EQ((*r)[2].Value, 2000);
  }
}

TEST_F(SnmpsimV3Test, WrongSettingsGiveTheirHints) {
  // Shared by two cases because the simulator stays silent for both an unknown user and a wrong
  // privacy passphrase. The poller cannot tell them apart, so the hint lists every setting that
  // may be at fault.
  const std::string silent =
      "snmp get on 127.0.0.1: request timeout (after 1 retries): the engine answered discovery "
      "but not the encrypted request; check user, context_name, priv_protocol and "
      "priv_passphrase";
  const struct {
    const char* name;
    SNMPv3Credentials creds;
    std::string message;
    bool timeout;
  } kCases[] = {
      // The simulator answers under its own key: the digest does not verify.
      {"wrong auth passphrase", simCreds("monitor", "wrongpass1"),
       "snmp get on 127.0.0.1: authentication failure: an answer to the request did not verify "
       "(check auth_protocol and auth_passphrase)",
       false},
      {"unknown user", simCreds("nobody"), silent, true},
      {"wrong priv passphrase", simCreds("monitor", kAuthPass, "wrongpriv1"), silent, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SNMPv3Session session(c.creds);
    auto r = PollSNMPv3("127.0.0.1", sim_->port(), session, fast());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
    // Compared both ways: silence must be a timeout, and an answer that did not verify must not be
    // one, even though both polls ran out of attempts.
    EXPECT_EQ(r.error().Is(base::ErrorKind::kTimeout), c.timeout);
  }
}

// ---- against a scripted engine ----

const std::string kEngineID = std::string("\x80\x00\x1f\x88\x04", 5) + "scripted";

// One USM user's side of the engine: decodes requests and builds answers,
// authenticated and encrypted with the user's keys as the request was.
class ScriptedEngine {
 public:
  // Repeats the agent's key derivation: passphrase to key, then localised to kEngineID. The
  // privacy key also goes through the authentication hash and is then fitted to the cipher; with
  // SHA-1's 20 octets, AES-128 needs 16 and AES-256 needs 32. The credentials must name an
  // authentication protocol.
  explicit ScriptedEngine(const SNMPv3Credentials& c) : auth_(c.auth), priv_(c.priv) {
    auto ku = PasswordToKey(c.auth, c.auth_passphrase.view());
    auth_key_ = *LocalizeKey(c.auth, *ku, kEngineID);
    if (c.priv != P::kNone) {
      auto pku = PasswordToKey(c.auth, c.priv_passphrase.view());
      priv_key_ = *PrivacyKey(c.auth, c.priv, *LocalizeKey(c.auth, *pku, kEngineID));
    }
  }

  struct Request {
    V3Message msg;
    ScopedPDU scoped;  // empty PDU when it could not be decrypted
  };
  // Undoes what the agent's sender did, without checking the digest. It dereferences the decoded
  // message directly, so it is meant only for datagrams that decode as SNMPv3.
  Request decode(const Datagram& d) const {
    Request r;
    r.msg = *DecodeV3Message(d);
    if ((r.msg.Flags & kMsgFlagPriv) != 0) {
      const auto& c = r.msg.Encrypted;
      // Boots and time are part of the AES initialisation vector, so they come from the request
      // itself. The engine's own clock may have moved since, and using it would garble the text.
      auto plain =
          AesCfb(false, priv_key_, static_cast<std::uint32_t>(r.msg.Usm.EngineBoots),
                 static_cast<std::uint32_t>(r.msg.Usm.EngineTime), r.msg.Usm.PrivParameters,
                 std::span(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()));
      auto s = DecodeScopedPDU(
          std::span(reinterpret_cast<const std::uint8_t*>(plain->data()), plain->size()));
      // Ciphertext that does not yield a scoped PDU leaves `scoped` at its defaults, and an answer
      // built from it then carries the default request-id.
      if (s.ok()) r.scoped = *s;
    } else {
      // Discovery requests take this path, as they have neither user nor security.
      r.scoped = *DecodeScopedPDU(r.msg.Scoped);
    }
    return r;
  }

  // An answer to `req` with `pdu_type` and `variables`, at `flags`; a
  // digest with one bit flipped when `break_digest`.
  Datagram answer(const Request& req, std::uint8_t pdu_type, std::vector<Variable> variables,
                  std::uint8_t flags, bool break_digest = false,
                  std::int64_t error_status = 0) const {
    V3Message m;
    // Both ids are copied from the request, here and in the PDU below, so a test gets a
    // mismatching answer by altering a copy of the Request.
    m.MsgID = req.msg.MsgID;
    m.Flags = flags;
    m.Usm.EngineID = kEngineID;
    m.Usm.EngineBoots = boots;
    m.Usm.EngineTime = time;
    m.Usm.UserName = req.msg.Usm.UserName;
    // The digest is computed over the message with zeros in its place, so the field must already
    // have its final length, 24 octets for SHA-256. Filling it in later then moves no other byte.
    if ((flags & kMsgFlagAuth) != 0) m.Usm.AuthParameters.assign(AuthParameterLength(auth_), '\0');
    ScopedPDU s;
    s.ContextEngineID = kEngineID;
    s.PDU.PDUType = pdu_type;
    s.PDU.RequestID = req.scoped.PDU.RequestID;
    s.PDU.ErrorStatus = error_status;
    s.PDU.Variables = std::move(variables);
    auto plain = *EncodeScopedPDU(s);
    if ((flags & kMsgFlagPriv) != 0) {
      // A fixed salt is enough, as the receiver reads it from the message. Its 8 octets with 4
      // each of boots and time make up the 16-octet initialisation vector.
      m.Usm.PrivParameters = "saltsalt";
      // Must use the same boots and time as the USM fields set above, since the receiver builds
      // its vector from those.
      m.Encrypted = *AesCfb(true, priv_key_, static_cast<std::uint32_t>(boots),
                            static_cast<std::uint32_t>(time), m.Usm.PrivParameters, plain);
    } else {
      m.Scoped = plain;
    }
    auto e = *EncodeV3Message(m);
    // Comes after encryption and encoding because the digest covers the complete message,
    // ciphertext included.
    if ((flags & kMsgFlagAuth) != 0) {
      auto digest = *AuthDigest(auth_, auth_key_, e.Bytes);
      // Flips the lowest bit of one octet, so length and layout stay right and only the comparison
      // of the digest can fail.
      if (break_digest) digest[0] = static_cast<char>(digest[0] ^ 1);
      // AuthOffset is where the zeros begin in the encoded bytes; the digest overwrites exactly
      // those.
      std::copy(digest.begin(), digest.end(), e.Bytes.begin() + static_cast<long>(e.AuthOffset));
    }
    return e.Bytes;
  }

  // Without flags the Report is plain and unauthenticated, as an engine sends it when it cannot
  // check the request. A notInTimeWindow Report needs kMsgFlagAuth, or the poller drops it.
  Datagram report(const Request& req, int usm_stat, std::uint8_t flags = 0) const {
    Variable v;
    v.Name = ".1.3.6.1.6.3.15.1.1." + std::to_string(usm_stat) + ".0";
    v.Type = kTagCounter32;
    v.Uint = 1;
    return answer(req, kTagReport, {v}, flags);
  }

  // One sysUpTime binding with the value 42, at the user's full security level. Tests look for 42
  // to recognise that this answer was the one taken.
  Datagram response(const Request& req, bool break_digest = false) const {
    Variable v;
    v.Name = ".1.3.6.1.2.1.1.3.0";
    v.Type = kTagTimeTicks;
    v.Uint = 42;
    return answer(req, kTagGetResponse, {v}, flagsOf(), break_digest);
  }

  // Authentication is set for each user, as the constructor needs it anyway. The cast is there
  // because the bitwise or yields an int.
  std::uint8_t flagsOf() const {
    return static_cast<std::uint8_t>(kMsgFlagAuth | (priv_ != P::kNone ? kMsgFlagPriv : 0));
  }

  // Public so that a test can move the engine's clock between answers; answer() reads both values
  // afresh for each message.
  std::int64_t boots = 7;
  std::int64_t time = 1000;

 private:
  A auth_;
  P priv_;
  base::Secret auth_key_;
  base::Secret priv_key_;
};

// Serves `engine`: discovery gets its Report; each GET goes to `on_get`,
// with the number of GETs so far.
std::unique_ptr<ScriptedResponder> serve(
    const ScriptedEngine& engine,
    std::function<std::vector<Datagram>(const ScriptedEngine::Request&, int)> on_get,
    std::atomic<int>* discoveries = nullptr) {
  // The responder's handler is copied when stored, so the count lives behind a shared pointer and
  // survives this function's return.
  auto gets = std::make_shared<int>(0);
  auto r = ScriptedResponder::StartRaw("127.0.0.1",
                                       [&engine, on_get, gets, discoveries](const Datagram& d) {
                                         const auto req = engine.decode(d);
                                         // An empty engine id marks a discovery, which is answered
                                         // here and not counted as a GET. Its Report carries the
                                         // id, boots and time the poller needs for the next step.
                                         if (req.msg.Usm.EngineID.empty()) {
                                           if (discoveries != nullptr) ++*discoveries;
                                           return std::vector<Datagram>{engine.report(req, 4)};
                                         }
                                         // Incremented before the call, so the first GET arrives
                                         // as number 1.
                                         return on_get(req, ++*gets);
                                       });
  if (!r.ok()) {
    // ASSERT macros return void and cannot be used in this function. The failure is recorded and
    // null returned, so callers have to check for it. The engine is captured by reference and must
    // outlive the responder.
    ADD_FAILURE() << r.error().Message();
    return nullptr;
  }
  return std::move(*r);
}

TEST(SNMPv3ScriptedTest, ReportsBecomeTheirErrors) {
  const std::string prefix = "snmp get on 127.0.0.1: ";
  const struct {
    int stat;
    std::string message;
    // Unauthenticated unless a case says otherwise. Only the notInTimeWindow case sets it; without
    // it that Report would be dropped and the poll would end in a timeout.
    std::uint8_t flags = 0;
  } kCases[] = {
      {1, prefix + "unsupported security level authPriv"},
      {3, prefix + "unknown user name \"monitor\""},
      {5, prefix + "wrong digest (check auth_protocol and auth_passphrase)"},
      {6, prefix + "decryption error (check priv_protocol and priv_passphrase)"},
      // After the one resynchronisation (and for unknownEngineID, a second
      // discovery), the same Report again.
      {2, prefix + "not in time window", kMsgFlagAuth},
      {4, prefix + "unknown engine id"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stat);
    const auto cr = creds("monitor", A::kSHA256, P::kAES128);
    ScriptedEngine engine(cr);
    auto responder = serve(engine, [&](const ScriptedEngine::Request& req, int) {
      // Each GET gets the same Report, so the two kinds that allow another try also show that
      // there is only one: the second Report ends the poll.
      return std::vector<Datagram>{engine.report(req, c.stat, c.flags)};
    });
    ASSERT_NE(responder, nullptr);
    SNMPv3Session session(cr);
    auto r = PollSNMPv3("127.0.0.1", responder->port(), session, fast());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(SNMPv3ScriptedTest, NotInTimeWindowResynchronisesAndRetriesOnce) {
  const auto cr = creds("monitor", A::kSHA1, P::kAES128);
  ScriptedEngine engine(cr);
  std::mutex mu;
  std::vector<std::int64_t> times_seen;
  auto responder = serve(engine, [&](const ScriptedEngine::Request& req, int n) {
    const std::lock_guard<std::mutex> lock(mu);
    times_seen.push_back(req.msg.Usm.EngineTime);
    if (n == 1) {
      // The engine's clock has moved on since discovery: an authenticated
      // Report with the new time.
      engine.time = 5000;
      // Authenticated but not encrypted. The digest is what allows the poller to take the new time
      // from it.
      return std::vector<Datagram>{engine.report(req, 2, kMsgFlagAuth)};
    }
    return std::vector<Datagram>{engine.response(req)};
  });
  ASSERT_NE(responder, nullptr);
  SNMPv3Session session(cr);
  auto r = PollSNMPv3("127.0.0.1", responder->port(), session, fast());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Value, 42);
  const std::lock_guard<std::mutex> lock(mu);
  // The first GET and one repeat, no more.
  ASSERT_EQ(times_seen.size(), 2u);
  // The first GET carries the discovered 1000 plus the seconds since, the second the Report's 5000
  // plus the seconds since, hence ranges rather than exact values.
  EXPECT_GE(times_seen[0], 1000);
  EXPECT_LT(times_seen[0], 5000);
  EXPECT_GE(times_seen[1], 5000);
}

// Between polls the engine's time runs on by the session's clock: an hour
// on a clock the test moves, and the next GET carries the discovered time
// plus that hour, to the second.
TEST(SNMPv3ScriptedTest, EngineTimeRunsOnWithTheSessionClock) {
  const auto cr = creds("monitor", A::kSHA256, P::kAES128);
  ScriptedEngine engine(cr);
  std::mutex mu;
  std::vector<std::int64_t> times_seen;  // guarded by mu
  auto responder = serve(engine, [&](const ScriptedEngine::Request& req, int) {
    const std::lock_guard<std::mutex> lock(mu);
    times_seen.push_back(req.msg.Usm.EngineTime);
    return std::vector<Datagram>{engine.response(req)};
  });
  ASSERT_NE(responder, nullptr);
  std::atomic<std::int64_t> offset_s{0};
  const auto t0 = std::chrono::steady_clock::now();
  base::TickerClock clock;
  // Stands still except when the test moves offset_s, which makes the exact comparison at the end
  // possible. It captures t0 and offset_s by reference, so both are declared before the session
  // that keeps it.
  clock.now = [&] { return t0 + std::chrono::seconds(offset_s.load()); };
  SNMPv3Session session(cr, clock);
  ASSERT_TRUE(PollSNMPv3("127.0.0.1", responder->port(), session, fast()).ok());
  offset_s = 3600;
  auto r = PollSNMPv3("127.0.0.1", responder->port(), session, fast());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const std::lock_guard<std::mutex> lock(mu);
  // The two GETs carry 1000 and 1000 + 3600 = 4600.
  EXPECT_EQ(times_seen, (std::vector<std::int64_t>{engine.time, engine.time + 3600}));
}

// A message whose digest does not verify is dropped; a poll that then runs
// out of attempts says the authentication failed rather than that it timed
// out.
TEST(SNMPv3ScriptedTest, AnswerWithABrokenDigestIsDropped) {
  for (const bool then_good : {true, false}) {
    SCOPED_TRACE(then_good);
    const auto cr = creds("monitor", A::kSHA512, P::kAES256);
    ScriptedEngine engine(cr);
    auto responder = serve(engine, [&](const ScriptedEngine::Request& req, int) {
      // The broken answer goes first. In the good run the poll must drop it and take the one right
      // behind it; in the other run nothing usable follows on either attempt.
      std::vector<Datagram> out{engine.response(req, /*break_digest=*/true)};
      if (then_good) out.push_back(engine.response(req));
      return out;
    });
    ASSERT_NE(responder, nullptr);
    SNMPv3Session session(cr);
    auto r = PollSNMPv3("127.0.0.1", responder->port(), session, fast());
    if (then_good) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->size(), 1u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(),
                "snmp get on 127.0.0.1: authentication failure: an answer to the request did not "
                "verify (check auth_protocol and auth_passphrase)");
      // Something did answer, so the error must not be of the kind used for a silent device.
      EXPECT_FALSE(r.error().Is(base::ErrorKind::kTimeout));
    }
  }
}

TEST(SNMPv3ScriptedTest, ResponseAtALowerLevelOrToAnotherRequestIsDropped) {
  const auto cr = creds("monitor", A::kSHA256, P::kAES128);
  ScriptedEngine engine(cr);
  auto responder = serve(engine, [&](const ScriptedEngine::Request& req, int) {
    auto other = req;
    // Only the request-id differs. The answer is still authenticated and encrypted with the right
    // keys, so the id inside the PDU is the one ground for dropping it.
    other.scoped.PDU.RequestID ^= 1;
    auto foreign = req;
    // The same idea one layer out: the digest verifies, but the msgID belongs to no request of
    // this poll.
    foreign.msg.MsgID ^= 1;
    Variable v;
    v.Name = ".1.3.6.1.2.1.1.3.0";
    v.Type = kTagTimeTicks;
    // The two lower-level answers carry 1 where response() gives 42, so the value at the end shows
    // that neither was taken.
    v.Uint = 1;
    return std::vector<Datagram>{
        engine.answer(req, kTagGetResponse, {v}, 0),             // no authentication
        engine.answer(req, kTagGetResponse, {v}, kMsgFlagAuth),  // no privacy
        engine.response(other),
        engine.response(foreign),
        engine.response(req),
    };
  });
  ASSERT_NE(responder, nullptr);
  SNMPv3Session session(cr);
  auto r = PollSNMPv3("127.0.0.1", responder->port(), session, fast());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Value, 42);
}

// A Response repeating an object thousands of times, or naming objects we
// did not ask for, gives one sample per requested object at most.
TEST(SNMPv3ScriptedTest, OnlyTheFirstBindingOfEachRequestedObjectCounts) {
  const auto cr = creds("monitor", A::kSHA256, P::kAES128);
  ScriptedEngine engine(cr);
  auto responder = serve(engine, [&](const ScriptedEngine::Request& req, int) {
    std::vector<Variable> vars;
    for (std::uint64_t i = 0; i < 4000; ++i) {
      // The values run from 100 to 4099, so the sample's value tells which of the repeated
      // bindings was used: 100 is the first.
      vars.push_back(testutil::UintVariable(".1.3.6.1.2.1.1.3.0", kTagTimeTicks, 100 + i));
    }
    // Interface 2 is not among the polled objects, so this binding must yield no sample.
    vars.push_back(testutil::UintVariable(".1.3.6.1.2.1.2.2.1.10.2", kTagCounter32, 7));
    // The same object without and with a leading dot: both spellings match the request, so the
    // first one, 8, counts and the 9 behind it is left out.
    vars.push_back(testutil::UintVariable("1.3.6.1.2.1.2.2.1.16.1", kTagCounter32, 8));
    vars.push_back(testutil::UintVariable(".1.3.6.1.2.1.2.2.1.16.1", kTagCounter32, 9));
    return std::vector<Datagram>{engine.answer(req, kTagGetResponse, vars, engine.flagsOf())};
  });
  ASSERT_NE(responder, nullptr);
  SNMPv3Session session(cr);
  auto r = PollSNMPv3("127.0.0.1", responder->port(), session, fast());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].MetricName, "sysUpTime");
  EXPECT_EQ((*r)[0].Value, 100);
  EXPECT_EQ((*r)[1].MetricName, "ifOutOctets.1");
  EXPECT_EQ((*r)[1].Value, 8);
}

// A Response that gives no sample fails the poll with what it said, and the
// engine is found out afresh at the next poll.
TEST(SNMPv3ScriptedTest, ResponseWithoutSamplesIsAnError) {
  const std::string prefix =
      "snmp get on 127.0.0.1: response without a value for any polled object";
  // In each case the engine answers correctly at the protocol level, yet no binding gives a usable
  // value. The error-status is added to the text only when it is not 0, as in the last case, where
  // 16 reads as authorizationError.
  const struct {
    const char* name;
    std::vector<Variable> vars;
    std::int64_t error_status;
    std::string message;
  } kCases[] = {
      {"no bindings", {}, 0, prefix},
      {"noSuchObject for each",
       {testutil::RawVariable(".1.3.6.1.2.1.1.3.0", kTagNoSuchObject),
        testutil::RawVariable(".1.3.6.1.2.1.2.2.1.10.1", kTagNoSuchInstance)},
       0,
       prefix},
      {"only objects not asked for",
       {testutil::UintVariable(".1.3.6.1.2.1.1.3.1", kTagTimeTicks, 5)},
       0,
       prefix},
      {"authorizationError with NULL values",
       {testutil::RawVariable(".1.3.6.1.2.1.1.3.0", kTagNull)},
       16,
       prefix + " (error-status authorizationError, error-index 0)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto cr = creds("monitor", A::kSHA1, P::kNone);
    ScriptedEngine engine(cr);
    auto responder = serve(engine, [&](const ScriptedEngine::Request& req, int) {
      return std::vector<Datagram>{
          engine.answer(req, kTagGetResponse, c.vars, engine.flagsOf(), false, c.error_status)};
    });
    ASSERT_NE(responder, nullptr);
    SNMPv3Session session(cr);
    auto r = PollSNMPv3("127.0.0.1", responder->port(), session, fast());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
    // The engine did answer, but a poll without samples counts as failed, and a failed poll
    // forgets the engine.
    EXPECT_FALSE(session.engineKnown());
  }
}

TEST(SNMPv3ScriptedTest, SessionDiscoversOnceAndAgainAfterATimeout) {
  const auto cr = creds("monitor", A::kSHA256, P::kNone);
  ScriptedEngine engine(cr);
  // Both atomics are shared between the responder's handler and the test body.
  std::atomic<int> discoveries{0};
  std::atomic<bool> silent{false};
  auto responder = serve(
      engine,
      [&](const ScriptedEngine::Request& req, int) {
        // Silences the GETs only; serve() answers discoveries before it reaches this handler.
        if (silent) return std::vector<Datagram>{};
        return std::vector<Datagram>{engine.response(req)};
      },
      &discoveries);
  ASSERT_NE(responder, nullptr);
  SNMPv3Session session(cr);
  ASSERT_TRUE(PollSNMPv3("127.0.0.1", responder->port(), session, fast()).ok());
  ASSERT_TRUE(PollSNMPv3("127.0.0.1", responder->port(), session, fast()).ok());
  // Two polls but one discovery: the second worked from what the session kept.
  EXPECT_EQ(discoveries, 1);
  silent = true;
  auto r = PollSNMPv3("127.0.0.1", responder->port(), session, fast());
  ASSERT_FALSE(r.ok());
  // No hint follows the text, because this poll began with a known engine and so made no discovery
  // whose answer could point to wrong settings.
  EXPECT_EQ(r.error().Message(), "snmp get on 127.0.0.1: request timeout (after 1 retries)");
  EXPECT_FALSE(session.engineKnown());
  silent = false;
  // The timeout made the session forget the engine, so this poll discovers it again, which brings
  // the count to 2.
  ASSERT_TRUE(PollSNMPv3("127.0.0.1", responder->port(), session, fast()).ok());
  EXPECT_EQ(discoveries, 2);
}

TEST(SNMPv3ScriptedTest, SilentDeviceCostsTwoAttemptsWhateverTheStep) {
  // Silent to everything, or answering discovery only.
  for (const bool discovery_answered : {false, true}) {
    SCOPED_TRACE(discovery_answered);
    const auto cr = creds("monitor", A::kSHA256, P::kNone);
    ScriptedEngine engine(cr);
    std::atomic<int> datagrams{0};
    // Uses its own responder instead of serve(), which would answer each discovery and could not
    // play a device that is silent to everything.
    auto r = ScriptedResponder::StartRaw("127.0.0.1", [&](const Datagram& d) {
      // Counted before anything else, so each datagram the poller sends is included, answered or
      // not.
      ++datagrams;
      const auto req = engine.decode(d);
      if (discovery_answered && req.msg.Usm.EngineID.empty()) {
        return std::vector<Datagram>{engine.report(req, 4)};
      }
      return std::vector<Datagram>{};
    });
    ASSERT_TRUE(r.ok());
    SNMPv3Session session(cr);
    auto poll = PollSNMPv3("127.0.0.1", (*r)->port(), session, fast());
    ASSERT_FALSE(poll.ok());
    // The hint appears only after an answered discovery. As this user has no privacy, it speaks of
    // "the request" rather than the encrypted one and leaves the privacy settings out.
    EXPECT_EQ(poll.error().Message(),
              std::string("snmp get on 127.0.0.1: request timeout (after 1 retries)") +
                  (discovery_answered ? ": the engine answered discovery but not the request; "
                                        "check user and context_name"
                                      : ""));
    // Two attempts without an answer end the poll; an answered discovery is
    // one more datagram.
    EXPECT_EQ(datagrams.load(), discovery_answered ? 3 : 2);
  }
}

}  // namespace
}  // namespace agent::collector
