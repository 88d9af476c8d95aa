/*
 * Makes P-256 certificates in memory with OpenSSL and keeps a matching set of them on disk for a
 * mutual-TLS pair. TestCA signs itself once in its constructor, and Issue then builds each leaf
 * from the same helpers and signs it with the CA's key. TlsFiles settles its folder first and then
 * calls Reissue, which makes a fresh CA, then the leaves, then writes the five files. Serial
 * numbers come from one process-wide counter, so no two certificates made here share one.
 */
#include "agent/internal/testutil/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "agent/internal/testutil/process.h"

namespace agent::testutil {

namespace {

std::atomic<long> g_serial{1};

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EVP_EC_gen failed");
  return key;
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string certPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The context hands OpenSSL both certificates, from which values such as "hash" and "keyid:always"
// are computed: the subject's key must be set before, and for the latter the issuer must already
// carry its subject key identifier.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(const std::string& cn, EVP_PKEY* key) {
  X509* cert = X509_new();
  // Versions count from 0, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), g_serial.fetch_add(1));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

struct TestCA::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Also runs when the TestCA constructor throws halfway; both free functions accept null.
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCA::TestCA(std::string cn) : impl_(std::make_unique<Impl>()) {
  impl_->key = newKey();
  impl_->cert = newCert(cn, impl_->key);
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  addExt(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  if (X509_sign(impl_->cert, impl_->key, EVP_sha256()) == 0)
    throw std::runtime_error("CA sign failed");
  cert_pem_ = certPem(impl_->cert);
  key_pem_ = keyPem(impl_->key);
}

// Defined here, where Impl is a complete type, as unique_ptr needs in order to delete it.
TestCA::~TestCA() = default;

CertPair TestCA::Issue(const std::string& cn, const std::vector<std::string>& dns_names,
                       const std::vector<std::string>& ips) const {
  EVP_PKEY* key = newKey();
  X509* cert = newCert(cn, key);
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  addExt(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert, impl_->cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExt(cert, impl_->cert, NID_ext_key_usage, "serverAuth,clientAuth");
  addExt(cert, impl_->cert, NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) addExt(cert, impl_->cert, NID_subject_alt_name, san);
  // Signing comes last, since the signature covers the fields and extensions set above.
  if (X509_sign(cert, impl_->key, EVP_sha256()) == 0) throw std::runtime_error("leaf sign failed");
  CertPair out{certPem(cert), keyPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TlsFiles::TlsFiles(const std::string& dir, std::vector<std::string> server_ips)
    : server_ips_(std::move(server_ips)) {
  if (dir.empty()) {
    // own_dir_ stays null for a folder given by the caller, so that folder and its files outlast
    // this object.
    own_dir_ = std::make_unique<TempDir>();
    dir_ = own_dir_->path();
  } else {
    dir_ = dir;
    std::filesystem::create_directories(dir_);
  }
  Reissue();
}

TlsFiles::~TlsFiles() = default;

void TlsFiles::Reissue() {
  // A name of its own for each CA, so that an old and a new one never meet
  // under one subject.
  static std::atomic<int> serial{0};
  ca_ = std::make_unique<TestCA>("vandrel test CA " + std::to_string(++serial));
  std::vector<std::string> ips = {"127.0.0.1"};
  // server_ips_ is kept in the object so that each reissue names the same addresses.
  ips.insert(ips.end(), server_ips_.begin(), server_ips_.end());
  server_ = ca_->Issue("control plane", {"localhost"}, ips);
  client_ = ca_->Issue("agent", {}, {});
  WriteFileAtomically(ca(), ca_->cert_pem());
  WriteFileAtomically(server_cert(), server_.cert_pem);
  WriteFileAtomically(server_key(), server_.key_pem);
  WriteFileAtomically(client_cert(), client_.cert_pem);
  WriteFileAtomically(client_key(), client_.key_pem);
}

}  // namespace agent::testutil
