/*
 * Checks the BER codec for SNMPv2c messages from both sides: exact bytes out, exact fields in, and
 * exact error text for malformed input. Small byte builders write test input without calling the
 * codec, so a mistake shared by encoder and decoder cannot cancel out in the tests that use them.
 * They nest from the inside out: a value goes into a binding, the binding into a response, and the
 * response into DecodeMessage. Round trips then cover the boundary values, where encoder and
 * decoder are compared with each other. The tests share only constant data and do not depend on
 * their order.
 */
#include "agent/internal/collector/ber.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace agent::collector {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An independent, hand-rolled TLV writer for building test input.
Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  // Lengths up to 127 fit in one byte. From 128 on, the first byte is 0x80 plus the number of
  // length bytes that follow.
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    // Two length bytes, high byte first: 300 is 0x012C and gives 82 01 2C. This form holds at most
    // 65535, so content must not be longer than that.
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n & 0xFF));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Joins the parts in order and adds no header, so a caller can gather sibling elements and let tlv
// compute the length around them.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies by iterator, so the string's own length counts and an embedded zero byte does not end it.
Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Content octets only, without tag or length. The first two arcs share one number, 40 * 1 + 3 = 43
// = 0x2B.
const Bytes kSysUpTimeOID = {0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x03, 0x00};

// A GetResponse with request-id 7 around the given variable-binding list content.
Bytes response(const Bytes& varbinds) {
  // The argument is placed in the list unchecked. A test can therefore pass malformed bindings
  // while the lengths around them stay correct, and the error comes from the spot under test.
  return tlv(0x30, cat({tlv(0x02, {0x01}), tlv(0x04, str("public")),
                        tlv(0xA2, cat({tlv(0x02, {0x07}), tlv(0x02, {0x00}), tlv(0x02, {0x00}),
                                       tlv(0x30, varbinds)}))}));
}

// Both name and value are raw content octets and the tag can be anything, so broken names and
// mismatched values can be built as easily as good ones.
Bytes varbind(const Bytes& name, std::uint8_t tag, const Bytes& value) {
  return tlv(0x30, cat({tlv(0x06, name), tlv(tag, value)}));
}

TEST(BerTest, GetRequestIsEncodedByteForByte) {
  auto bytes = EncodeGetRequest("public", 1, {"1.3.6.1.2.1.1.3.0"});
  // ASSERT_TRUE leaves the test on failure, so the result is dereferenced below only when it holds
  // a value. The streamed error is read only when the assertion fails.
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  // The lengths add up from the inside: the binding holds 10 + 2 = 12 (0x0C), the list 14 (0x0E),
  // the PDU 9 + 16 = 25 (0x19), and the message 3 + 8 + 27 = 38 (0x26).
  const Bytes want = {0x30, 0x26, 0x02, 0x01, 0x01, 0x04, 0x06, 'p',  'u',  'b',
                      'l',  'i',  'c',  0xA0, 0x19, 0x02, 0x01, 0x01, 0x02, 0x01,
                      0x00, 0x02, 0x01, 0x00, 0x30, 0x0E, 0x30, 0x0C, 0x06, 0x08,
                      0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x03, 0x00, 0x05, 0x00};
  EXPECT_EQ(*bytes, want);

  // The same with a leading dot, a large request-id and an empty community.
  auto dotted = EncodeGetRequest("", 2147483647, {".1.3.6.1.2.1.1.3.0"});
  ASSERT_TRUE(dotted.has_value());
  // The request-id has its top bit clear, so four bytes are enough and no leading zero is
  // expected. The empty community still takes up an element of length 0.
  const Bytes want_dotted = cat({tlv(
      0x30,
      cat({tlv(0x02, {0x01}), tlv(0x04, {}),
           tlv(0xA0, cat({tlv(0x02, {0x7F, 0xFF, 0xFF, 0xFF}), tlv(0x02, {0x00}), tlv(0x02, {0x00}),
                          tlv(0x30, varbind(kSysUpTimeOID, 0x05, {}))}))}))});
  EXPECT_EQ(*dotted, want_dotted);
}

TEST(BerTest, MessagesSurviveARoundTrip) {
  Message msg;
  msg.Community = std::string(300, 'c');  // two-byte long-form lengths all the way out
  msg.PDUType = kTagGetResponse;
  msg.RequestID = 2147483647;
  msg.ErrorStatus = 5;
  msg.ErrorIndex = 2;
  // These sit on both sides of the points where two's complement needs another byte: 127 is 7F but
  // 128 is 00 80, and -128 is 80 but -129 is FF 7F.
  const std::int64_t ints[] = {0,
                               1,
                               -1,
                               127,
                               128,
                               -128,
                               -129,
                               255,
                               256,
                               std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max()};
  for (const std::int64_t i : ints) {
    Variable v;
    // The index in the name makes each binding distinct, so a lost or reordered one breaks the
    // final comparison.
    v.Name = ".1.3.6.1.4.1." + std::to_string(msg.Variables.size());
    v.Type = kTagInteger;
    v.Int = i;
    msg.Variables.push_back(v);
  }
  const std::uint64_t uints[] = {0, 127, 128, 4294967295u,
                                 std::numeric_limits<std::uint64_t>::max()};
  // Each unsigned tag gets the whole value list, including the 64-bit maximum. The codec must
  // therefore carry the value through unchanged even under the tags named for 32 bits.
  for (const std::uint8_t tag :
       {kTagCounter32, kTagGauge32, kTagTimeTicks, kTagCounter64, kTagUInteger32}) {
    for (const std::uint64_t u : uints) {
      Variable v;
      v.Name = ".2.999." + std::to_string(msg.Variables.size());
      v.Type = tag;
      v.Uint = u;
      msg.Variables.push_back(v);
    }
  }
  // Types whose value travels in Text. The explicit length of 2 on the second string keeps its
  // leading zero byte.
  for (const auto& [tag, text] : std::vector<std::pair<std::uint8_t, std::string>>{
           {kTagOctetString, std::string(200, 'x')},
           {kTagOctetString, std::string("\0\xff", 2)},
           {kTagNull, ""},
           {kTagObjectIdentifier, ".0.39.4294967295"},
           {kTagIpAddress, "\x7f\x00\x00\x01"},
           {kTagOpaque, "\x9f\x78\x04\x00\x00\x00\x00"},
           {kTagNoSuchObject, ""},
           {kTagNoSuchInstance, ""},
           {kTagEndOfMibView, ""}}) {
    Variable v;
    v.Name = ".1.3.6.1.2.1.1." + std::to_string(msg.Variables.size());
    v.Type = tag;
    v.Text = text;
    msg.Variables.push_back(v);
  }

  auto bytes = EncodeMessage(msg);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  EXPECT_EQ((*bytes)[1], 0x82);  // the outer length needs two bytes
  auto back = DecodeMessage(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, msg);

  // With no community and no bindings, zero-length elements must decode to empty fields and not to
  // an error.
  Message empty;
  empty.Community = "";
  auto empty_bytes = EncodeMessage(empty);
  ASSERT_TRUE(empty_bytes.has_value());
  auto empty_back = DecodeMessage(*empty_bytes);
  ASSERT_TRUE(empty_back.has_value()) << empty_back.error().Message();
  EXPECT_EQ(*empty_back, empty);
}

TEST(BerTest, DecodesValuesFromTheirWireForm) {
  // Each row gives all three value fields, so the test also shows that the fields a type does not
  // use keep their defaults. Example: 88 37 is 8 * 128 + 55 = 1079, and 1079 - 80 = 999 gives
  // .2.999. Leading zeros do not count towards the size limit, so thirteen bytes ending in 01
  // still read as 1.
  const struct {
    const char* name;
    std::uint8_t tag;
    Bytes content;
    std::int64_t want_int;
    std::uint64_t want_uint;
    std::string want_text;
  } kCases[] = {
      {"integer -129", 0x02, {0xFF, 0x7F}, -129, 0, ""},
      {"integer -128", 0x02, {0x80}, -128, 0, ""},
      {"integer 128", 0x02, {0x00, 0x80}, 128, 0, ""},
      {"integer -1 in eight bytes", 0x02, Bytes(8, 0xFF), -1, 0, ""},
      {"integer with redundant leading zeros", 0x02, {0x00, 0x00, 0x05}, 5, 0, ""},
      {"counter32 max without leading zero", 0x41, {0xFF, 0xFF, 0xFF, 0xFF}, 0, 4294967295u, ""},
      {"counter64 max", 0x46, cat({{0x00}, Bytes(8, 0xFF)}), 0,
       std::numeric_limits<std::uint64_t>::max(), ""},
      {"counter64 with many leading zeros", 0x46, cat({Bytes(12, 0x00), {0x01}}), 0, 1, ""},
      {"timeticks", 0x43, {0x01, 0x00}, 0, 256, ""},
      {"object identifier", 0x06, {0x2B, 0x06, 0x01}, 0, 0, ".1.3.6.1"},
      {"first arcs 2.999", 0x06, {0x88, 0x37}, 0, 0, ".2.999"},
      {"largest arc", 0x06, {0x2B, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 0, 0, ".1.3.4294967295"},
      {"octet string keeps raw bytes", 0x04, {'a', 0x00, 0xFF}, 0, 0, std::string("a\0\xff", 3)},
      {"null with content keeps it", 0x05, {0x01}, 0, 0, "\x01"},
      {"noSuchInstance", 0x81, {}, 0, 0, ""},
      {"constructed value kept raw", 0x30, {0x05, 0x00}, 0, 0, std::string("\x05\x00", 2)},
  };
  for (const auto& c : kCases) {
    // Names the row in a failure. A failed ASSERT ends the whole test, so later rows do not run.
    SCOPED_TRACE(c.name);
    auto msg = DecodeMessage(response(varbind(kSysUpTimeOID, c.tag, c.content)));
    ASSERT_TRUE(msg.has_value()) << msg.error().Message();
    EXPECT_EQ(msg->PDUType, kTagGetResponse);
    EXPECT_EQ(msg->RequestID, 7);
    ASSERT_EQ(msg->Variables.size(), 1u);
    const Variable& v = msg->Variables[0];
    EXPECT_EQ(v.Name, ".1.3.6.1.2.1.1.3.0");
    EXPECT_EQ(v.Type, c.tag);
    EXPECT_EQ(v.Int, c.want_int);
    EXPECT_EQ(v.Uint, c.want_uint);
    EXPECT_EQ(v.Text, c.want_text);
  }
}

TEST(BerTest, AcceptsLongFormAndNonMinimalLengths) {
  // The community's length as 0x82 0x00 0x06, the variable list's as 0x81 len.
  const Bytes vb = varbind(kSysUpTimeOID, 0x43, {0x2A});
  // The header is written by hand because tlv would pick the short form. The binding is 15 bytes
  // long, so one length byte holds it.
  Bytes list = {0x30, 0x81, static_cast<std::uint8_t>(vb.size())};
  list.insert(list.end(), vb.begin(), vb.end());
  const Bytes pdu = tlv(0xA2, cat({tlv(0x02, {0x07}), tlv(0x02, {0x00}), tlv(0x02, {0x00}), list}));
  const Bytes community = cat({{0x04, 0x82, 0x00, 0x06}, str("public")});
  const Bytes msg = tlv(0x30, cat({tlv(0x02, {0x01}), community, pdu}));
  auto decoded = DecodeMessage(msg);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  EXPECT_EQ(decoded->Community, "public");
  // The size is asserted first because the next line indexes the first element.
  ASSERT_EQ(decoded->Variables.size(), 1u);
  EXPECT_EQ(decoded->Variables[0].Uint, 42u);
}

TEST(BerTest, RejectsMalformedInputWithAnError) {
  const Bytes good_vb = varbind(kSysUpTimeOID, 0x05, {});
  const Bytes good = response(good_vb);
  // The outer length now promises one byte more than there is, so the error names the message and
  // not an inner element.
  const Bytes truncated(good.begin(), good.end() - 1);
  Bytes trailing = good;
  trailing.push_back(0x00);

  // The wording tells the stages apart: "reading X" means the element's header or length was bad,
  // "expected X" a wrong tag, and "X:" bad content. The huge length is the largest 64-bit number,
  // which would wrap around if added to a position. The arc 90 80 80 80 00 is 16 * 2^28 = 2^32,
  // one above the limit.
  const struct {
    const char* name;
    Bytes input;
    const char* want;
  } kCases[] = {
      {"empty", {}, "reading message: unexpected end of data"},
      {"one byte", {0x30}, "reading message: truncated element header"},
      {"truncated", truncated, "reading message: length exceeds the data"},
      {"trailing byte", trailing, "trailing bytes after message"},
      {"not a sequence", {0x31, 0x00}, "expected message (tag 0x30), got tag 0x31"},
      {"indefinite length",
       {0x30, 0x80, 0x00, 0x00},
       "reading message: indefinite length not supported"},
      {"length bytes missing", {0x30, 0x84, 0x00}, "reading message: truncated length"},
      {"huge length",
       {0x30, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "reading message: length exceeds the data"},
      {"multi-byte tag", {0x1F, 0x01, 0x00}, "reading message: unsupported multi-byte tag"},
      {"empty message", {0x30, 0x00}, "reading version: unexpected end of data"},
      {"empty version", tlv(0x30, tlv(0x02, {})), "version: empty integer"},
      {"nine-byte version", tlv(0x30, tlv(0x02, Bytes(9, 0x01))),
       "version: integer longer than 8 bytes"},
      {"community not a string", tlv(0x30, cat({tlv(0x02, {1}), tlv(0x02, {1})})),
       "expected community (tag 0x04), got tag 0x02"},
      {"v1 trap pdu", tlv(0x30, cat({tlv(0x02, {1}), tlv(0x04, {}), tlv(0xA4, {})})),
       "unsupported pdu type 0xa4"},
      {"sequence as pdu", tlv(0x30, cat({tlv(0x02, {1}), tlv(0x04, {}), tlv(0x30, {})})),
       "unsupported pdu type 0x30"},
      {"pdu without variable list",
       tlv(0x30, cat({tlv(0x02, {1}), tlv(0x04, {}),
                      tlv(0xA2, cat({tlv(0x02, {1}), tlv(0x02, {0}), tlv(0x02, {0})}))})),
       "reading variable bindings: unexpected end of data"},
      {"element after pdu",
       cat({tlv(0x30, cat({tlv(0x02, {1}), tlv(0x04, {}),
                           tlv(0xA2, cat({tlv(0x02, {1}), tlv(0x02, {0}), tlv(0x02, {0}),
                                          tlv(0x30, {})})),
                           tlv(0x05, {})}))}),
       "trailing bytes in message"},
      {"binding not a sequence", response(tlv(0x06, kSysUpTimeOID)),
       "expected variable binding (tag 0x30), got tag 0x06"},
      {"binding without value", response(tlv(0x30, tlv(0x06, kSysUpTimeOID))),
       "reading variable value: unexpected end of data"},
      {"binding with extra element",
       response(tlv(0x30, cat({tlv(0x06, kSysUpTimeOID), tlv(0x05, {}), tlv(0x05, {})}))),
       "trailing bytes in variable binding"},
      {"name not an oid", response(tlv(0x30, cat({tlv(0x04, str("x")), tlv(0x05, {})}))),
       "expected variable name (tag 0x06), got tag 0x04"},
      {"empty name", response(varbind({}, 0x05, {})), "variable name: empty object identifier"},
      {"name arc beyond 32 bits", response(varbind({0x2B, 0x90, 0x80, 0x80, 0x80, 0x00}, 0x05, {})),
       "variable name: object identifier arc larger than 32 bits"},
      {"name cut inside an arc", response(varbind({0x2B, 0x86}, 0x05, {})),
       "variable name: truncated object identifier"},
      {"empty integer value", response(varbind(kSysUpTimeOID, 0x02, {})),
       "variable .1.3.6.1.2.1.1.3.0: empty integer"},
      {"counter64 beyond 64 bits",
       response(varbind(kSysUpTimeOID, 0x46, {0x01, 0, 0, 0, 0, 0, 0, 0, 0})),
       "variable .1.3.6.1.2.1.1.3.0: unsigned integer larger than 64 bits"},
      {"bad oid value", response(varbind(kSysUpTimeOID, 0x06, {0x86})),
       "variable .1.3.6.1.2.1.1.3.0: truncated object identifier"},
      {"inner length beyond its parent", response(cat({{0x30, 0x7F}, good_vb})),
       "reading variable binding: length exceeds the data"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto msg = DecodeMessage(c.input);
    ASSERT_FALSE(msg.has_value());
    // The whole text is compared, so rewording a decoder error means changing its row here.
    EXPECT_EQ(msg.error().Message(), c.want);
  }
}

TEST(BerTest, ObjectIdentifierTextIsChecked) {
  // The packed first number must fit in 32 bits: 2.4294967215 gives 80 + 4294967215 = 4294967295,
  // the maximum, and one more is refused. 1.40 is refused because 40 + 40 = 80 is also the
  // encoding of 2.0.
  const struct {
    const char* text;
    Bytes want;  // empty: invalid
  } kCases[] = {
      {"1.3.6.1", {0x2B, 0x06, 0x01}},
      {".1.3.6.1", {0x2B, 0x06, 0x01}},
      {"0.39", {0x27}},
      {"2.4294967215", {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"1.3.128", {0x2B, 0x81, 0x00}},
      {"", {}},
      {".", {}},
      {"1", {}},
      {"3.1", {}},
      {"1.40", {}},
      {"1..2", {}},
      {"1.2.", {}},
      {"1.2.a", {}},
      {"1.2.-3", {}},
      {"1.2.4294967296", {}},
      {"1.2.99999999999", {}},
      {"2.4294967216", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto bytes = EncodeOID(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(bytes.has_value());
      // The error quotes the text exactly as passed in, including a leading dot.
      EXPECT_EQ(bytes.error().Message(),
                std::string("invalid object identifier \"") + c.text + "\"");
      continue;
    }
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
    EXPECT_EQ(*bytes, c.want);
    auto text = DecodeOID(*bytes);
    ASSERT_TRUE(text.has_value());
    // DecodeOID writes a leading dot, so one is added to the expected text when the input had
    // none.
    EXPECT_EQ(*text, c.text[0] == '.' ? std::string(c.text) : "." + std::string(c.text));
  }

  // A bad name must fail the whole message, with the OID error passed on unchanged and no variable
  // prefix like the decoder's.
  Message bad;
  bad.Variables.push_back(Variable{"1.3.x", kTagNull, 0, 0, ""});
  auto encoded = EncodeMessage(bad);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().Message(), "invalid object identifier \"1.3.x\"");
}

}  // namespace
}  // namespace agent::collector
