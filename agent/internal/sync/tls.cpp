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
#include "agent/internal/base/secret.h"
#include "agent/internal/sync/pem.h"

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

// OpenSSL wipes the memory BIO's buffer when it frees it.
base::Secret privateKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return base::Secret(bioText(bio.get()));
}

// The block types in brackets, one blank between two, as in
// "[EC PARAMETERS RSA PUBLIC KEY]".
std::string typeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ' ';
    out += types[i];
  }
  return out + "]";
}

// The client certificate chain and key, as a pair of PEM texts. Every copy
// of the key (the file's text, the decoded block, the text for gRPC) is
// wiped when it goes.
base::Result<std::pair<std::string, base::Secret>> loadKeyPair(const std::string& cert_path,
                                                               const std::string& key_path) {
  auto cert_text = readFile(cert_path);
  if (!cert_text.ok()) return cert_text.error();
  auto key_read = readFile(key_path);
  if (!key_read.ok()) return key_read.error();
  const base::Secret key_text(std::move(*key_read));

  std::vector<std::string> chain;
  std::vector<std::string> skipped;
  for (auto& block : AllPemBlocks(*cert_text)) {
    if (block.type == "CERTIFICATE") {
      chain.push_back(block.bytes.str());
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
  PemScanner key_scanner(key_text.view());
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
  PkeyPtr key = parsePrivateKey(key_block->bytes.str());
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
  if (!ca_text.ok())
    return Error::Wrap("reading CA cert " + base::Quote(tls.CACert), ca_text.error());

  TLSMaterial material;
  for (const auto& block : AllPemBlocks(*ca_text)) {
    if (block.type != "CERTIFICATE" || block.has_headers) continue;
    X509Ptr cert = parseCertificate(block.bytes.str());
    if (!cert) continue;
    material.root_certs_pem += certificatePem(cert.get());
  }
  if (material.root_certs_pem.empty()) {
    return Error::New("appending CA cert " + base::Quote(tls.CACert) + " to pool");
  }

  auto pair = loadKeyPair(tls.ClientCert, tls.ClientKey);
  if (!pair.ok()) return Error::Wrap("loading client cert/key", pair.error());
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
  if (!material.ok()) return material.error();
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = std::move(material->root_certs_pem);
  options.pem_cert_chain = std::move(material->cert_chain_pem);
  // gRPC keeps a copy of its own; this one goes at once.
  options.pem_private_key.reserve(material->private_key_pem.size());
  options.pem_private_key.assign(material->private_key_pem.view());
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::SslCredentials(options);
  base::WipeString(options.pem_private_key);
  if (!creds) return Error::New("creating TLS channel credentials failed");
  return creds;
}

}  // namespace agent::sync
