/*
 * Converts SNMP messages, version 3 included, between C++ structs and BER bytes, where each
 * element is a tag, a length and its content. Encoding works from the inside out: a length
 * precedes its content, so every nested element is finished in its own buffer before the enclosing
 * one is written. Decoding goes from the outside in, narrowing views over the caller's bytes; each
 * read moves its view past one element, so fields must be read in wire order. A version 3 message
 * passes through two layers, the outer message with its security parameters and the scoped PDU
 * inside. No state is kept between calls, and bad input comes back as an error value.
 */
#include "agent/internal/collector/ber.h"

#include <array>
#include <cstdio>
#include <limits>

#include "agent/internal/base/quote.h"

namespace agent::collector {

using base::Error;
using base::Result;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Span = std::span<const std::uint8_t>;

// Largest value of one object identifier arc, enforced by both EncodeOID and DecodeOID.
constexpr std::uint32_t kMaxArc = std::numeric_limits<std::uint32_t>::max();

std::string hexTag(std::uint8_t tag) {
  std::array<char, 8> buf{};
  std::snprintf(buf.data(), buf.size(), "0x%02x", static_cast<unsigned>(tag));
  return buf.data();
}

// Low five bits all set mean that the tag number continues in further bytes. Neither the encoder
// nor the decoder handles that form, so both reject such tags.
bool isMultiByteTag(std::uint8_t tag) { return (tag & 0x1F) == 0x1F; }

// These types share one content encoding and travel in Variable::Uint. encodePDU and readVariable
// both rely on this test, so a tag added here changes both directions together.
bool isUnsignedTag(std::uint8_t tag) {
  return tag == kTagCounter32 || tag == kTagGauge32 || tag == kTagTimeTicks ||
         tag == kTagCounter64 || tag == kTagUInteger32;
}

// ---- encoding ----

void appendLength(Bytes& out, std::size_t n) {
  // Lengths up to 127 fit in one byte. Longer ones get a byte holding 0x80 plus the number of
  // length bytes, then the length itself, high byte first: 300 (0x012C) becomes 82 01 2C.
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  std::array<std::uint8_t, sizeof(std::size_t)> tmp{};
  std::size_t count = 0;
  // Collects the bytes low end first, which is why they are pushed out in reverse below.
  for (; n > 0; n >>= 8) tmp[count++] = static_cast<std::uint8_t>(n & 0xFF);
  out.push_back(static_cast<std::uint8_t>(0x80 | count));
  for (std::size_t i = count; i > 0; --i) out.push_back(tmp[i - 1]);
}

void appendTLV(Bytes& out, std::uint8_t tag, Span content) {
  out.push_back(tag);
  appendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

// Shortest two's complement form.
Bytes signedContent(std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  Bytes b(8);
  for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
  // A leading byte is dropped only if the next byte's top bit still gives the same sign. 128 keeps
  // two bytes, 00 80, because 80 alone would read as -128, while -128 itself shrinks to 80.
  // Stopping at index 7 leaves one byte for 0 and -1.
  std::size_t start = 0;
  while (start < 7 && ((b[start] == 0x00 && (b[start + 1] & 0x80) == 0) ||
                       (b[start] == 0xFF && (b[start + 1] & 0x80) != 0))) {
    ++start;
  }
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(start), b.end());
}

// Shortest form, with a leading zero byte when the top bit is set.
Bytes unsignedContent(std::uint64_t v) {
  Bytes b;
  for (std::size_t i = 0; i < 8; ++i) {
    const auto byte = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    // The last byte is kept even when it is zero, so 0 encodes as one 00 byte and front() below
    // always has an element.
    if (b.empty() && byte == 0 && i < 7) continue;
    b.push_back(byte);
  }
  // Without the extra byte a reader that treats the content as signed would see a negative number:
  // 200 becomes 00 C8. The largest 64-bit values therefore take nine bytes.
  if ((b.front() & 0x80) != 0) b.insert(b.begin(), 0x00);
  return b;
}

// Writes seven bits per byte, high group first, with the top bit set on all but the last byte: 300
// is 2 * 128 + 44 and becomes 82 2C. Five bytes are enough for 32 bits.
void appendBase128(Bytes& out, std::uint32_t v) {
  std::array<std::uint8_t, 5> tmp{};
  std::size_t count = 0;
  // The body runs at least once, so an arc of 0 still produces a byte.
  do {
    tmp[count++] = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v > 0);
  for (std::size_t i = count; i > 0; --i) {
    out.push_back(static_cast<std::uint8_t>(tmp[i - 1] | (i > 1 ? 0x80 : 0x00)));
  }
}

// ---- decoding ----

struct TLV {
  std::uint8_t tag = 0;
  // A view into the buffer being decoded, not a copy, so it is valid only while that buffer lives.
  Span content;
};

// Reads one element from the front of `rest` and advances past it.
Result<TLV> readTLV(Span& rest) {
  if (rest.empty()) return Error::New("unexpected end of data");
  if (rest.size() < 2) return Error::New("truncated element header");
  TLV tlv;
  tlv.tag = rest[0];
  if (isMultiByteTag(tlv.tag)) return Error::New("unsupported multi-byte tag");
  const std::uint8_t first = rest[1];
  std::size_t pos = 2;
  std::uint64_t len = first;
  if (first == 0x80) return Error::New("indefinite length not supported");
  // Long form: the low seven bits count the length bytes that follow, so 82 01 2C gives 300.
  // Padded lengths with leading zeros are accepted.
  if (first > 0x80) {
    const std::size_t count = first & 0x7F;
    if (count > rest.size() - pos) return Error::New("truncated length");
    len = 0;
    for (std::size_t i = 0; i < count; ++i) {
      len = (len << 8) | rest[pos++];
      // Once beyond the data it only grows; stopping here also keeps it from overflowing.
      if (len > rest.size()) return Error::New("length exceeds the data");
    }
  }
  // Covers the short form too, and counts only the bytes after the header. Comparing with the
  // remainder avoids a sum of `pos` and `len`.
  if (len > rest.size() - pos) return Error::New("length exceeds the data");
  tlv.content = rest.subspan(pos, static_cast<std::size_t>(len));
  rest = rest.subspan(pos + static_cast<std::size_t>(len));
  return tlv;
}

// Returns the content of the next element if it has the given tag. On a tag mismatch `rest` has
// already moved past the element, so callers give up rather than try another tag.
Result<Span> readExpect(Span& rest, std::uint8_t tag, const char* what) {
  auto tlv = readTLV(rest);
  if (!tlv.ok()) return Error::Wrap(std::string("reading ") + what, tlv.error());
  if (tlv->tag != tag) {
    return Error::New(std::string("expected ") + what + " (tag " + hexTag(tag) + "), got tag " +
                      hexTag(tlv->tag));
  }
  return tlv->content;
}

Result<std::int64_t> decodeSigned(Span c) {
  if (c.empty()) return Error::New("empty integer");
  if (c.size() > 8) return Error::New("integer longer than 8 bytes");
  // Starting from all ones extends the sign of a negative value: FF 7F gives -129. With eight
  // bytes of content the starting bits are shifted out entirely. The shifts are done unsigned so
  // that the sign bit needs no special care.
  std::uint64_t u = (c[0] & 0x80) != 0 ? ~std::uint64_t{0} : 0;
  for (const std::uint8_t b : c) u = (u << 8) | b;
  return static_cast<std::int64_t>(u);
}

Result<std::uint64_t> decodeUnsigned(Span c) {
  if (c.empty()) return Error::New("empty integer");
  // Leading zeros are skipped before the size check, so the nine-byte form that unsignedContent
  // writes for large values is accepted. Content made only of zeros yields 0.
  std::size_t start = 0;
  while (start < c.size() && c[start] == 0) ++start;
  if (c.size() - start > 8) return Error::New("unsigned integer larger than 64 bits");
  std::uint64_t u = 0;
  for (std::size_t i = start; i < c.size(); ++i) u = (u << 8) | c[i];
  return u;
}

Result<std::int64_t> readInteger(Span& rest, const char* what) {
  auto content = readExpect(rest, kTagInteger, what);
  if (!content.ok()) return content.error();
  auto v = decodeSigned(*content);
  if (!v.ok()) return Error::Wrap(what, v.error());
  return v;
}

// Reads one name and value pair. The value's tag decides which field is filled: Int, Uint or Text,
// the same choice encodePDU makes when writing.
Result<Variable> readVariable(Span& rest) {
  auto vb = readExpect(rest, kTagSequence, "variable binding");
  if (!vb.ok()) return vb.error();
  Span inner = *vb;
  auto name = readExpect(inner, kTagObjectIdentifier, "variable name");
  if (!name.ok()) return name.error();
  auto dotted = DecodeOID(*name);
  if (!dotted.ok()) return Error::Wrap("variable name", dotted.error());
  auto value = readTLV(inner);
  if (!value.ok()) return Error::Wrap("reading variable value", value.error());
  if (!inner.empty()) return Error::New("trailing bytes in variable binding");

  Variable v;
  // Set before the value is decoded so that the errors below can name the variable.
  v.Name = std::move(*dotted);
  v.Type = value->tag;
  if (v.Type == kTagInteger) {
    auto i = decodeSigned(value->content);
    if (!i.ok()) return Error::Wrap("variable " + v.Name, i.error());
    v.Int = *i;
  } else if (isUnsignedTag(v.Type)) {
    auto u = decodeUnsigned(value->content);
    if (!u.ok()) return Error::Wrap("variable " + v.Name, u.error());
    v.Uint = *u;
  } else if (v.Type == kTagObjectIdentifier) {
    auto o = DecodeOID(value->content);
    if (!o.ok()) return Error::Wrap("variable " + v.Name, o.error());
    v.Text = std::move(*o);
  } else {
    // Other types keep their raw content bytes, which need not be printable text.
    v.Text.assign(value->content.begin(), value->content.end());
  }
  return v;
}

}  // namespace

// Accepts dotted decimal with or without one leading dot, so the output of DecodeOID can be passed
// back in. An empty string, a doubled dot or a trailing dot gives an empty part and is rejected.
Result<std::vector<std::uint8_t>> EncodeOID(std::string_view dotted) {
  const auto invalid = [&] {
    return Error::New("invalid object identifier " + base::Quote(dotted));
  };
  std::string_view s = dotted;
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  std::vector<std::uint32_t> arcs;
  while (true) {
    const std::size_t dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    // Ten digits are enough for 4294967295, and the largest ten-digit number fits easily in 64
    // bits, so the sum below cannot overflow before it is compared with kMaxArc.
    if (part.empty() || part.size() > 10) return invalid();
    std::uint64_t v = 0;
    for (const char ch : part) {
      if (ch < '0' || ch > '9') return invalid();
      v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (v > kMaxArc) return invalid();
    arcs.push_back(static_cast<std::uint32_t>(v));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  // The first two arcs share one number, 40 * first + second. A second arc of 40 or more is
  // therefore allowed only under 2, where it can't be confused with another first arc. The last
  // test keeps the sum within 32 bits: under 2 the second arc may reach 4294967215. The order
  // matters, as the earlier tests guard the indexing and the subtraction.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) ||
      arcs[1] > kMaxArc - 40 * arcs[0]) {
    return invalid();
  }
  Bytes out;
  // For 1.3 this writes 43, the single byte 2B.
  appendBase128(out, arcs[0] * 40 + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) appendBase128(out, arcs[i]);
  return out;
}

// Produces dotted text with a leading dot, for example 2B 06 01 becomes .1.3.6.1.
Result<std::string> DecodeOID(std::span<const std::uint8_t> content) {
  if (content.empty()) return Error::New("empty object identifier");
  std::string text;
  std::uint64_t v = 0;
  bool first = true;
  bool open = false;  // inside an arc whose last byte has not come yet
  for (const std::uint8_t b : content) {
    // Tested before the shift: a value up to kMaxArc >> 7 still fits in 32 bits after seven more
    // bits are added.
    if (v > (kMaxArc >> 7)) return Error::New("object identifier arc larger than 32 bits");
    v = (v << 7) | (b & 0x7F);
    open = (b & 0x80) != 0;
    if (open) continue;
    if (first) {
      // Splits the shared first number again: 43 gives 1 and 3, while 1079 gives 2 and 999.
      // Everything from 80 up belongs to 2, since only there may the second arc exceed 39.
      const std::uint64_t a = v < 40 ? 0 : (v < 80 ? 1 : 2);
      text += '.';
      text += std::to_string(a);
      text += '.';
      text += std::to_string(v - 40 * a);
      first = false;
    } else {
      text += '.';
      text += std::to_string(v);
    }
    v = 0;
  }
  // The final byte had its top bit set, so the last arc never ended.
  if (open) return Error::New("truncated object identifier");
  return text;
}

namespace {

// The PDU of `msg` (its tag, request-id, error fields and bindings).
Result<Bytes> encodePDU(const Message& msg) {
  // The top three bits must be 101, which marks a context-specific, constructed tag as PDUs use.
  if ((msg.PDUType & 0xE0) != 0xA0 || isMultiByteTag(msg.PDUType)) {
    return Error::New("invalid pdu type " + hexTag(msg.PDUType));
  }
  Bytes vbs;
  for (const Variable& v : msg.Variables) {
    auto name = EncodeOID(v.Name);
    if (!name.ok()) return name.error();
    if (isMultiByteTag(v.Type)) return Error::New("invalid value tag " + hexTag(v.Type));
    Bytes value;
    if (v.Type == kTagInteger) {
      value = signedContent(v.Int);
    } else if (isUnsignedTag(v.Type)) {
      value = unsignedContent(v.Uint);
    } else if (v.Type == kTagObjectIdentifier) {
      auto oid = EncodeOID(v.Text);
      if (!oid.ok()) return oid.error();
      value = std::move(*oid);
    } else {
      // Text is written as it stands for the remaining types, so the caller must supply content
      // already in the form the tag calls for.
      value.assign(v.Text.begin(), v.Text.end());
    }
    Bytes vb;
    appendTLV(vb, kTagObjectIdentifier, *name);
    appendTLV(vb, v.Type, value);
    appendTLV(vbs, kTagSequence, vb);
  }
  Bytes pdu;
  appendTLV(pdu, kTagInteger, signedContent(msg.RequestID));
  appendTLV(pdu, kTagInteger, signedContent(msg.ErrorStatus));
  appendTLV(pdu, kTagInteger, signedContent(msg.ErrorIndex));
  appendTLV(pdu, kTagSequence, vbs);
  Bytes out;
  appendTLV(out, msg.PDUType, pdu);
  return out;
}

// Reads the PDU element at the front of `rest`, checking only its tag.
Result<TLV> readPDU(Span& rest) {
  auto pdu = readTLV(rest);
  if (!pdu.ok()) return Error::Wrap("reading pdu", pdu.error());
  // 0xA4 is the SNMPv1 trap, whose fields are laid out differently from the request-id,
  // error-status and error-index that decodePDU expects.
  if (pdu->tag < 0xA0 || pdu->tag > 0xA8 || pdu->tag == 0xA4) {
    return Error::New("unsupported pdu type " + hexTag(pdu->tag));
  }
  return pdu;
}

// Decodes the content of a PDU element into the PDU fields of `msg`.
Error decodePDU(const TLV& pdu, Message& msg) {
  msg.PDUType = pdu.tag;
  Span fields = pdu.content;
  auto request_id = readInteger(fields, "request-id");
  if (!request_id.ok()) return request_id.error();
  msg.RequestID = *request_id;
  auto error_status = readInteger(fields, "error-status");
  if (!error_status.ok()) return error_status.error();
  msg.ErrorStatus = *error_status;
  auto error_index = readInteger(fields, "error-index");
  if (!error_index.ok()) return error_index.error();
  msg.ErrorIndex = *error_index;
  auto bindings = readExpect(fields, kTagSequence, "variable bindings");
  if (!bindings.ok()) return bindings.error();
  if (!fields.empty()) return Error::New("trailing bytes in pdu");

  Span list = *bindings;
  // The list has no count; it ends when its content is used up. An empty list is valid and adds no
  // variables.
  while (!list.empty()) {
    auto v = readVariable(list);
    if (!v.ok()) return v.error();
    msg.Variables.push_back(std::move(*v));
  }
  return {};
}

Bytes octets(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

Result<std::vector<std::uint8_t>> EncodeMessage(const Message& msg) {
  auto pdu = encodePDU(msg);
  if (!pdu.ok()) return pdu.error();
  Bytes body;
  appendTLV(body, kTagInteger, signedContent(msg.Version));
  const Bytes community(msg.Community.begin(), msg.Community.end());
  appendTLV(body, kTagOctetString, community);
  // The PDU already carries its own tag and length, so it is copied in without another header.
  body.insert(body.end(), pdu->begin(), pdu->end());

  Bytes out;
  appendTLV(out, kTagSequence, body);
  return out;
}

// Builds a request whose bindings carry only names, each with a null value. Version is not set
// here, so the message goes out with the default of Message. One invalid identifier fails the
// whole request.
Result<std::vector<std::uint8_t>> EncodeGetRequest(std::string_view community,
                                                   std::int64_t request_id,
                                                   const std::vector<std::string>& oids) {
  Message msg;
  msg.Community = std::string(community);
  msg.PDUType = kTagGetRequest;
  msg.RequestID = request_id;
  for (const std::string& oid : oids) {
    Variable v;
    v.Name = oid;
    v.Type = kTagNull;
    msg.Variables.push_back(std::move(v));
  }
  return EncodeMessage(msg);
}

// Does not check the version number. A version 3 message fails at the community, because a
// sequence stands in that place; LooksLikeV3 lets a caller tell the two apart first.
Result<Message> DecodeMessage(std::span<const std::uint8_t> data) {
  Span rest = data;
  auto outer = readExpect(rest, kTagSequence, "message");
  if (!outer.ok()) return outer.error();
  if (!rest.empty()) return Error::New("trailing bytes after message");
  Span body = *outer;

  Message msg;
  auto version = readInteger(body, "version");
  if (!version.ok()) return version.error();
  msg.Version = *version;
  auto community = readExpect(body, kTagOctetString, "community");
  if (!community.ok()) return community.error();
  msg.Community.assign(community->begin(), community->end());

  auto pdu = readPDU(body);
  if (!pdu.ok()) return pdu.error();
  if (!body.empty()) return Error::New("trailing bytes in message");
  if (Error err = decodePDU(*pdu, msg); !err.ok()) return err;
  return msg;
}

// Looks only at the outer header and the version, so true does not promise that DecodeV3Message
// will succeed. A message cut short gives false, since its outer length exceeds the data.
bool LooksLikeV3(std::span<const std::uint8_t> data) {
  Span rest = data;
  auto outer = readExpect(rest, kTagSequence, "message");
  if (!outer.ok()) return false;
  Span body = *outer;
  auto version = readInteger(body, "version");
  return version.ok() && *version == kVersion3;
}

// Only the PDU part of scoped.PDU is written; its Version and Community have no place in this
// layer.
Result<std::vector<std::uint8_t>> EncodeScopedPDU(const ScopedPDU& scoped) {
  auto pdu = encodePDU(scoped.PDU);
  if (!pdu.ok()) return pdu.error();
  Bytes body;
  appendTLV(body, kTagOctetString, octets(scoped.ContextEngineID));
  appendTLV(body, kTagOctetString, octets(scoped.ContextName));
  body.insert(body.end(), pdu->begin(), pdu->end());
  Bytes out;
  appendTLV(out, kTagSequence, body);
  return out;
}

Result<ScopedPDU> DecodeScopedPDU(std::span<const std::uint8_t> data) {
  Span rest = data;
  // Bytes left after the outer sequence are not treated as an error, unlike in DecodeMessage.
  // Decrypted data can end in cipher padding.
  auto outer = readExpect(rest, kTagSequence, "scoped pdu");
  if (!outer.ok()) return outer.error();
  Span body = *outer;
  ScopedPDU scoped;
  auto engine = readExpect(body, kTagOctetString, "context engine id");
  if (!engine.ok()) return engine.error();
  scoped.ContextEngineID.assign(engine->begin(), engine->end());
  auto name = readExpect(body, kTagOctetString, "context name");
  if (!name.ok()) return name.error();
  scoped.ContextName.assign(name->begin(), name->end());
  auto pdu = readPDU(body);
  if (!pdu.ok()) return pdu.error();
  if (!body.empty()) return Error::New("trailing bytes in scoped pdu");
  if (Error err = decodePDU(*pdu, scoped.PDU); !err.ok()) return err;
  // The scoped bytes hold no version, so it is filled in here.
  scoped.PDU.Version = kVersion3;
  return scoped;
}

// Also reports where the authParameters content lies in the finished message, so that a digest
// computed over the whole message can be written in place. AuthParameters must therefore already
// have its final length, as another length could change the headers around it.
Result<EncodedV3> EncodeV3Message(const V3Message& msg) {
  if (msg.MsgID < 0 || msg.MaxSize < 0) return Error::New("negative message header field");
  Bytes global;
  appendTLV(global, kTagInteger, signedContent(msg.MsgID));
  appendTLV(global, kTagInteger, signedContent(msg.MaxSize));
  const std::uint8_t flags[1] = {msg.Flags};
  appendTLV(global, kTagOctetString, flags);
  appendTLV(global, kTagInteger, signedContent(msg.SecurityModel));

  // The security parameters, with the offset of the authParameters content
  // inside them.
  Bytes usm;
  appendTLV(usm, kTagOctetString, octets(msg.Usm.EngineID));
  appendTLV(usm, kTagInteger, signedContent(msg.Usm.EngineBoots));
  appendTLV(usm, kTagInteger, signedContent(msg.Usm.EngineTime));
  appendTLV(usm, kTagOctetString, octets(msg.Usm.UserName));
  Bytes auth_tlv;
  appendTLV(auth_tlv, kTagOctetString, octets(msg.Usm.AuthParameters));
  // The difference in sizes is the length of the element's own header. With 12 bytes of parameters
  // the element takes 14, so the content starts 2 bytes after the current end of `usm`.
  const std::size_t auth_in_usm = usm.size() + (auth_tlv.size() - msg.Usm.AuthParameters.size());
  usm.insert(usm.end(), auth_tlv.begin(), auth_tlv.end());
  appendTLV(usm, kTagOctetString, octets(msg.Usm.PrivParameters));
  Bytes usm_seq;
  appendTLV(usm_seq, kTagSequence, usm);
  // Each wrapping puts a header in front and shifts the offset by its size. That size is measured
  // because it varies: 2 bytes for content under 128, 3 from 128 to 255, and more beyond.
  const std::size_t auth_in_seq = auth_in_usm + (usm_seq.size() - usm.size());
  Bytes params;
  appendTLV(params, kTagOctetString, usm_seq);
  const std::size_t auth_in_params = auth_in_seq + (params.size() - usm_seq.size());

  Bytes body;
  appendTLV(body, kTagInteger, signedContent(kVersion3));
  appendTLV(body, kTagSequence, global);
  // Must be computed before `params` is appended, while body.size() is still the position where it
  // will start.
  const std::size_t auth_in_body = body.size() + auth_in_params;
  body.insert(body.end(), params.begin(), params.end());
  // The flag selects the field that is sent; the other is ignored. Encrypted is raw ciphertext and
  // needs an octet string header, while Scoped must already be a complete element, as
  // EncodeScopedPDU returns it.
  if ((msg.Flags & kMsgFlagPriv) != 0) {
    appendTLV(body, kTagOctetString, octets(msg.Encrypted));
  } else {
    body.insert(body.end(), msg.Scoped.begin(), msg.Scoped.end());
  }
  EncodedV3 out;
  appendTLV(out.Bytes, kTagSequence, body);
  out.AuthOffset = auth_in_body + (out.Bytes.size() - body.size());
  return out;
}

// Takes the message apart without verifying the digest or decrypting anything; the caller does
// both with the returned fields. `auth_offset` may be null.
Result<V3Message> DecodeV3Message(std::span<const std::uint8_t> data, std::size_t* auth_offset) {
  Span rest = data;
  auto outer = readExpect(rest, kTagSequence, "message");
  if (!outer.ok()) return outer.error();
  if (!rest.empty()) return Error::New("trailing bytes after message");
  Span body = *outer;
  auto version = readInteger(body, "version");
  if (!version.ok()) return version.error();
  if (*version != kVersion3) return Error::New("not an SNMPv3 message");

  V3Message msg;
  auto global = readExpect(body, kTagSequence, "global data");
  if (!global.ok()) return global.error();
  Span g = *global;
  auto id = readInteger(g, "msgID");
  if (!id.ok()) return id.error();
  auto max_size = readInteger(g, "msgMaxSize");
  if (!max_size.ok()) return max_size.error();
  auto flags = readExpect(g, kTagOctetString, "msgFlags");
  if (!flags.ok()) return flags.error();
  // Guards the index below, since an empty string would have no first byte.
  if (flags->size() != 1) return Error::New("msgFlags is not one byte");
  auto model = readInteger(g, "msgSecurityModel");
  if (!model.ok()) return model.error();
  if (!g.empty()) return Error::New("trailing bytes in global data");
  if (*id < 0 || *max_size < 0) return Error::New("negative message header field");
  msg.MsgID = *id;
  msg.MaxSize = *max_size;
  msg.Flags = (*flags)[0];
  msg.SecurityModel = *model;
  // The security parameters that follow are parsed in the USM layout, so no other model can be
  // handled past this point.
  if (msg.SecurityModel != kSecurityModelUSM) return Error::New("unsupported security model");

  // These are wrapped twice: an octet string whose content is itself an encoded sequence.
  auto params = readExpect(body, kTagOctetString, "security parameters");
  if (!params.ok()) return params.error();
  Span p = *params;
  auto usm = readExpect(p, kTagSequence, "usm security parameters");
  if (!usm.ok()) return usm.error();
  if (!p.empty()) return Error::New("trailing bytes in security parameters");
  Span u = *usm;
  auto engine = readExpect(u, kTagOctetString, "engine id");
  if (!engine.ok()) return engine.error();
  auto boots = readInteger(u, "engine boots");
  if (!boots.ok()) return boots.error();
  auto time = readInteger(u, "engine time");
  if (!time.ok()) return time.error();
  auto user = readExpect(u, kTagOctetString, "user name");
  if (!user.ok()) return user.error();
  auto auth = readExpect(u, kTagOctetString, "auth parameters");
  if (!auth.ok()) return auth.error();
  auto priv = readExpect(u, kTagOctetString, "priv parameters");
  if (!priv.ok()) return priv.error();
  if (!u.empty()) return Error::New("trailing bytes in usm security parameters");
  msg.Usm.EngineID.assign(engine->begin(), engine->end());
  msg.Usm.EngineBoots = *boots;
  msg.Usm.EngineTime = *time;
  msg.Usm.UserName.assign(user->begin(), user->end());
  msg.Usm.AuthParameters.assign(auth->begin(), auth->end());
  msg.Usm.PrivParameters.assign(priv->begin(), priv->end());
  // The subtraction works because every span is a view into `data`, never a copy. The offset is
  // written before the payload is read, so it may be set even when the call then fails.
  if (auth_offset != nullptr) *auth_offset = static_cast<std::size_t>(auth->data() - data.data());

  if ((msg.Flags & kMsgFlagPriv) != 0) {
    auto encrypted = readExpect(body, kTagOctetString, "encrypted pdu");
    if (!encrypted.ok()) return encrypted.error();
    msg.Encrypted.assign(encrypted->begin(), encrypted->end());
  } else {
    // readExpect returns only the content, but Scoped needs the header too, as DecodeScopedPDU
    // expects it. The drop in size of `body` gives the full element: 50 bytes of content behind a
    // 2-byte header make 52.
    const Span before = body;
    auto scoped = readExpect(body, kTagSequence, "scoped pdu");
    if (!scoped.ok()) return scoped.error();
    msg.Scoped.assign(before.begin(),
                      before.begin() + static_cast<std::ptrdiff_t>(before.size() - body.size()));
  }
  if (!body.empty()) return Error::New("trailing bytes in message");
  return msg;
}

}  // namespace agent::collector
