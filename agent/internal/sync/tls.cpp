#include "agent/internal/sync/tls.h"

#include <grpcpp/security/credentials.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <optional>
#include <string_view>
#include <vector>

#include "agent/internal/base/file.h"
#include "agent/internal/base/quote.h"

namespace agent::sync {

namespace {

using base::Error;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

base::Result<std::string> readFile(const std::string& path) {
  return base::ReadRegularFile(path, kMaxTLSFileSize);
}

// ---- PEM blocks ----

struct PemBlock {
  std::string type;
  bool has_headers = false;
  std::string bytes;  // the decoded body
};

// One line without its line feed and without trailing blanks, tabs and
// carriage returns; `rest` moves past the line feed.
std::string_view getLine(std::string_view& rest) {
  std::string_view line;
  const std::size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) {
    line = rest;
    rest = {};
  } else {
    line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Standard base64 with padding; blanks, tabs and line breaks are ignored.
// Stops at the first byte that cannot belong to base64, before allocating
// anything, so that a body that runs into the next block (which starts with
// a dash) costs only its own length.
std::optional<std::string> decodeBase64(std::string_view in) {
  std::size_t digits = 0;
  for (char c : in) {
    if (isBlank(c)) continue;
    if (c != '=' && base64Value(c) < 0) return std::nullopt;
    ++digits;
  }
  std::string clean;
  clean.reserve(digits);
  for (char c : in) {
    if (!isBlank(c)) clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = clean[i + j];
      if (c == '=' && last && j >= 2) {
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// Whether the rest of the line holds only blanks, tabs and carriage
// returns; if so, `rest` moves past its line feed. Stops at the first other
// byte.
bool restOfLineIsBlank(std::string_view& rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '\n') {
      rest.remove_prefix(i + 1);
      return true;
    }
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  rest = {};
  return true;
}

// The PEM blocks of a text, one after the other. A damaged block (bad type
// line, missing or wrong END line, bad base64) is passed over and the search
// goes on after its BEGIN line.
//
// Time is linear in the length of the text, also for a text of many BEGIN
// lines that no END line closes well: the search for the next END line is
// kept between blocks (it only ever moves forward), the base64 check stops
// at the first byte that does not belong, and so does the check of the
// rest of an END line.
class PemScanner {
 public:
  explicit PemScanner(std::string_view text) : text_(text), rest_(text) {}
  std::optional<PemBlock> Next();

 private:
  static constexpr std::string_view kEndMarker = "\n-----END ";

  // The offset in text_ of the first END marker at or after `from`, or npos.
  std::size_t findEnd(std::size_t from) {
    // An END marker found from an earlier start is the first one for every
    // later start up to it; none found means none after a later start.
    if (end_searched_ && from >= end_from_ &&
        (end_at_ == std::string_view::npos || from <= end_at_)) {
      return end_at_;
    }
    end_searched_ = true;
    end_from_ = from;
    end_at_ = text_.find(kEndMarker, from);
    return end_at_;
  }

  std::string_view text_;
  std::string_view rest_;
  bool end_searched_ = false;
  std::size_t end_from_ = 0;
  std::size_t end_at_ = 0;
};

std::optional<PemBlock> PemScanner::Next() {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kEnd = "-----END ";
  static constexpr std::string_view kDashes = "-----";
  std::string_view& rest = rest_;
  for (;;) {
    if (rest.starts_with(kBegin)) {
      rest.remove_prefix(kBegin.size());
    } else {
      const std::size_t at = rest.find("\n-----BEGIN ");
      if (at == std::string_view::npos) {
        rest = {};
        return std::nullopt;
      }
      rest.remove_prefix(at + 1 + kBegin.size());
    }
    std::string_view type_line = getLine(rest);
    if (!type_line.ends_with(kDashes)) continue;
    type_line.remove_suffix(kDashes.size());

    PemBlock block;
    block.type = std::string(type_line);
    bool complete = true;
    for (;;) {
      if (rest.empty()) {
        complete = false;
        break;
      }
      std::string_view next = rest;
      const std::string_view line = getLine(next);
      if (line.find(':') == std::string_view::npos) break;
      block.has_headers = true;
      rest = next;
    }
    if (!complete) {
      rest = {};
      return std::nullopt;
    }

    std::size_t end_index = 0;
    std::size_t trailer_index = 0;
    if (!block.has_headers && rest.starts_with(kEnd)) {
      end_index = 0;
      trailer_index = kEnd.size();
    } else {
      const std::size_t offset = static_cast<std::size_t>(rest.data() - text_.data());
      const std::size_t at = findEnd(offset);
      if (at == std::string_view::npos) continue;
      end_index = at - offset;
      trailer_index = end_index + kEndMarker.size();
    }
    std::string_view trailer = rest.substr(trailer_index);
    const std::size_t trailer_len = type_line.size() + kDashes.size();
    if (trailer.size() < trailer_len) continue;
    std::string_view after_end = trailer.substr(trailer_len);
    trailer = trailer.substr(0, trailer_len);
    if (!trailer.starts_with(type_line) || !trailer.ends_with(kDashes)) continue;
    if (!restOfLineIsBlank(after_end)) continue;

    auto bytes = decodeBase64(rest.substr(0, end_index));
    if (!bytes) continue;
    block.bytes = std::move(*bytes);
    rest = after_end;
    return block;
  }
}

std::vector<PemBlock> allPemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  PemScanner scanner(text);
  while (auto block = scanner.Next()) blocks.push_back(std::move(*block));
  return blocks;
}

// ---- DER ----

X509Ptr parseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != end) cert.reset();  // trailing data
  return cert;
}

// PKCS #1 (RSA), then PKCS #8, then SEC 1 (EC).
PkeyPtr parsePrivateKey(const std::string& der) {
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = data + der.size();
  const long len = static_cast<long>(der.size());
  {
    const unsigned char* p = data;
    PkeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    if (key && p == end) return key;
  }
  {
    const unsigned char* p = data;
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    if (info && p == end) {
      PkeyPtr key(EVP_PKCS82PKEY(info.get()));
      if (key) return key;
    }
  }
  {
    const unsigned char* p = data;
    PkeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    if (key && p == end) return key;
  }
  return nullptr;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string certificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bioText(bio.get());
}

std::string derAsCertificatePem(const std::string& der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  return bioText(bio.get());
}

std::string privateKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio.get());
}

// Go-style list of block types, as in "[EC PARAMETERS RSA PUBLIC KEY]".
std::string typeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ' ';
    out += types[i];
  }
  return out + "]";
}

// The client certificate chain and key, as a pair of PEM texts.
base::Result<std::pair<std::string, std::string>> loadKeyPair(const std::string& cert_path,
                                                              const std::string& key_path) {
  auto cert_text = readFile(cert_path);
  if (!cert_text) return cert_text.error();
  auto key_text = readFile(key_path);
  if (!key_text) return key_text.error();

  std::vector<std::string> chain;
  std::vector<std::string> skipped;
  for (auto& block : allPemBlocks(*cert_text)) {
    if (block.type == "CERTIFICATE") {
      chain.push_back(std::move(block.bytes));
    } else {
      skipped.push_back(block.type);
    }
  }
  if (chain.empty()) {
    if (skipped.empty()) return Error::New("tls: failed to find any PEM data in certificate input");
    if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY")) {
      return Error::New(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return Error::New(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: " +
        typeList(skipped));
  }

  skipped.clear();
  std::optional<PemBlock> key_block;
  PemScanner key_scanner(*key_text);
  while (auto block = key_scanner.Next()) {
    if (block->type == "PRIVATE KEY" || block->type.ends_with(" PRIVATE KEY")) {
      key_block = std::move(block);
      break;
    }
    skipped.push_back(block->type);
  }
  if (!key_block) {
    if (skipped.empty()) return Error::New("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return Error::New(
          "tls: found a certificate rather than a key in the PEM for the private key");
    }
    return Error::New(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: " +
        typeList(skipped));
  }

  X509Ptr leaf = parseCertificate(chain.front());
  if (!leaf) return Error::New("x509: malformed certificate");
  PkeyPtr key = parsePrivateKey(key_block->bytes);
  if (!key) return Error::New("tls: failed to parse private key");
  EVP_PKEY* public_key = X509_get0_pubkey(leaf.get());
  if (public_key == nullptr) return Error::New("tls: unknown public key algorithm");
  switch (EVP_PKEY_eq(public_key, key.get())) {
    case 1:
      break;
    case -1:
      return Error::New("tls: private key type does not match public key type");
    default:
      return Error::New("tls: private key does not match public key");
  }

  std::string chain_pem;
  for (const auto& der : chain) chain_pem += derAsCertificatePem(der);
  return std::make_pair(std::move(chain_pem), privateKeyPem(key.get()));
}

base::Result<TLSMaterial> readMaterial(const config::TLS& tls) {
  auto ca_text = readFile(tls.CACert);
  if (!ca_text) return Error::Wrap("reading CA cert " + base::Quote(tls.CACert), ca_text.error());

  TLSMaterial material;
  for (const auto& block : allPemBlocks(*ca_text)) {
    if (block.type != "CERTIFICATE" || block.has_headers) continue;
    X509Ptr cert = parseCertificate(block.bytes);
    if (!cert) continue;
    material.root_certs_pem += certificatePem(cert.get());
  }
  if (material.root_certs_pem.empty()) {
    return Error::New("appending CA cert " + base::Quote(tls.CACert) + " to pool");
  }

  auto pair = loadKeyPair(tls.ClientCert, tls.ClientKey);
  if (!pair) return Error::Wrap("loading client cert/key", pair.error());
  material.cert_chain_pem = std::move(pair->first);
  material.private_key_pem = std::move(pair->second);
  return material;
}

}  // namespace

base::Result<TLSMaterial> readTLSMaterial(const config::TLS& tls) {
  auto material = readMaterial(tls);
  // Parse failures leave entries in OpenSSL's per-thread error queue; gRPC's
  // TLS code on this thread must not find them later.
  ERR_clear_error();
  return material;
}

base::Result<std::shared_ptr<grpc::ChannelCredentials>> loadTLSCredentials(const config::TLS& tls) {
  auto material = readTLSMaterial(tls);
  if (!material) return material.error();
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = std::move(material->root_certs_pem);
  options.pem_private_key = std::move(material->private_key_pem);
  options.pem_cert_chain = std::move(material->cert_chain_pem);
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::SslCredentials(options);
  if (!creds) return Error::New("creating TLS channel credentials failed");
  return creds;
}

}  // namespace agent::sync
