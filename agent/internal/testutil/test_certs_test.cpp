/*
 * Checks the generated certificates by parsing the PEM back with OpenSSL and verifying leaves
 * against a chosen CA. The first test works on certificates in memory, with a second CA as the
 * counterexample. The second compares the files on disk with what the object reports, then
 * reissues and expects the new leaves to verify against the new CA and not the old one.
 */
#include "agent/internal/testutil/test_certs.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "agent/internal/testutil/process.h"

namespace agent::testutil {
namespace {

// Null when the text holds no readable certificate; otherwise the caller frees the result.
X509* parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// Whether the certificate `leaf_pem` verifies against `ca_pem` alone.
bool verifies(const std::string& leaf_pem, const std::string& ca_pem) {
  X509* root = parse(ca_pem);
  X509* cert = parse(leaf_pem);
  bool ok = false;
  if (root != nullptr && cert != nullptr) {
    X509_STORE* store = X509_STORE_new();
    // The store takes a reference of its own, so root is still freed below.
    X509_STORE_add_cert(store, root);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    // Only 1 means verified; 0 and negative values, for a bad chain or an error, both count as no.
    ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
  }
  X509_free(cert);
  X509_free(root);
  return ok;
}

TEST(TestCATest, LeafVerifiesAgainstItsCAOnlyAndNamesItsHosts) {
  TestCA ca;
  TestCA other("foreign CA");
  const CertPair leaf = ca.Issue("localhost", {"localhost"}, {"127.0.0.1"});
  X509* root = parse(ca.cert_pem());
  X509* foreign = parse(other.cert_pem());
  X509* cert = parse(leaf.cert_pem);
  ASSERT_TRUE(root && foreign && cert);
  EXPECT_TRUE(verifies(leaf.cert_pem, ca.cert_pem()));
  EXPECT_FALSE(verifies(leaf.cert_pem, other.cert_pem()));
  // These return 1 for a match, 0 for a mismatch and a negative value on error, hence the
  // comparison with 1.
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  EXPECT_NE(leaf.key_pem.find("BEGIN PRIVATE KEY"), std::string::npos);
  X509_free(cert);
  X509_free(foreign);
  X509_free(root);
}

TEST(TlsFilesTest, FilesHoldOneCAsLeavesAndReissueReplacesThemAll) {
  // Outlives the block, so that the folder can be looked for after tls is gone.
  std::string dir;
  {
    TlsFiles tls("", {"10.9.8.7"});
    dir = tls.dir();
    const struct {
      const char* name;
      std::string path;
      std::string content;
    } kFiles[] = {
        {"CA", tls.ca(), tls.authority().cert_pem()},
        {"server certificate", tls.server_cert(), tls.server().cert_pem},
        {"server key", tls.server_key(), tls.server().key_pem},
        {"client certificate", tls.client_cert(), tls.client().cert_pem},
        {"client key", tls.client_key(), tls.client().key_pem},
    };
    for (const auto& f : kFiles) {
      SCOPED_TRACE(f.name);
      // rfind from position 0 can only match at the start, so this is a prefix check.
      EXPECT_EQ(f.path.rfind(dir + "/", 0), 0u) << f.path;
      EXPECT_FALSE(f.content.empty());
      EXPECT_EQ(ReadFile(f.path), f.content);
    }
    X509* server = parse(ReadFile(tls.server_cert()));
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(X509_check_host(server, "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(server, "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(server, "10.9.8.7", 0), 1);
    X509_free(server);

    const std::string old_ca = ReadFile(tls.ca());
    EXPECT_TRUE(verifies(ReadFile(tls.client_cert()), old_ca));
    tls.Reissue();
    const std::string new_ca = ReadFile(tls.ca());
    EXPECT_NE(new_ca, old_ca);
    for (const std::string& leaf : {tls.server_cert(), tls.client_cert()}) {
      SCOPED_TRACE(leaf);
      EXPECT_TRUE(verifies(ReadFile(leaf), new_ca));
      EXPECT_FALSE(verifies(ReadFile(leaf), old_ca));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir)) << "a folder of its own goes with the object";
}

}  // namespace
}  // namespace agent::testutil
