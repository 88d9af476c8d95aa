#include "agent/internal/testutil/test_certs.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

namespace agent::testutil {
namespace {

X509* parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

TEST(TestCATest, LeafVerifiesAgainstItsCAOnlyAndNamesItsHosts) {
  TestCA ca;
  TestCA other("foreign CA");
  const CertPair leaf = ca.Issue("localhost", {"localhost"}, {"127.0.0.1"});
  X509* root = parse(ca.cert_pem());
  X509* foreign = parse(other.cert_pem());
  X509* cert = parse(leaf.cert_pem);
  ASSERT_TRUE(root && foreign && cert);
  for (X509* anchor : {root, foreign}) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, anchor);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    EXPECT_EQ(X509_verify_cert(ctx), anchor == root ? 1 : 0);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
  }
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  EXPECT_NE(leaf.key_pem.find("BEGIN PRIVATE KEY"), std::string::npos);
  X509_free(cert);
  X509_free(foreign);
  X509_free(root);
}

}  // namespace
}  // namespace agent::testutil
