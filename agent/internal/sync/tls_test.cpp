#include "agent/internal/sync/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "agent/internal/sync/client.h"
#include "agent/internal/testutil/freed_memory.h"
#include "agent/internal/testutil/temp_dir.h"
#include "agent/internal/testutil/test_certs.h"

namespace agent::sync {
namespace {

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
    ++n;
  return n;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// A key with a self-signed certificate, its key PEM-encoded in the three
// forms an agent may be given.
struct KeyedCert {
  std::string cert_pem;
  std::string pkcs8_pem;        // "PRIVATE KEY"
  std::string traditional_pem;  // "RSA PRIVATE KEY" (PKCS #1) or "EC PRIVATE KEY" (SEC 1)
};

KeyedCert makeKeyedCert(bool rsa) {
  EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("agent"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());

  KeyedCert out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  out.cert_pem = bioText(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.pkcs8_pem = bioText(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.traditional_pem = bioText(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// A PEM block whose base64 body is broken in the middle.
std::string damaged(const std::string& pem) {
  std::string out = pem;
  out[out.find('\n') + 10] = '*';
  return out;
}

class TLSTest : public ::testing::Test {
 protected:
  TLSTest() : client_(ca_.Issue("agent", {}, {})) {
    tls_.CACert = dir_.Write("ca.pem", ca_.cert_pem());
    tls_.ClientCert = dir_.Write("client.pem", client_.cert_pem);
    tls_.ClientKey = dir_.Write("client-key.pem", client_.key_pem);
  }

  testutil::TempDir dir_;
  testutil::TestCA ca_;
  testutil::CertPair client_;
  config::TLS tls_;
};

TEST_F(TLSTest, CAFileProblems) {
  const std::string ca = dir_.File("ca.pem");
  const std::string fifo = dir_.File("ca.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string want;  // empty: accepted
    std::size_t want_roots;
  } kCases[] = {
      {"missing", [&] { tls_.CACert = dir_.File("absent.pem"); },
       "reading CA cert \"" + dir_.File("absent.pem") + "\": open " + dir_.File("absent.pem") +
           ": no such file or directory",
       0},
      {"a directory", [&] { tls_.CACert = dir_.path(); },
       "reading CA cert \"" + dir_.path() + "\": read " + dir_.path() + ": is a directory", 0},
      {"a FIFO without a writer", [&] { tls_.CACert = fifo; },
       "reading CA cert \"" + fifo + "\": read " + fifo + ": not a regular file (FIFO)", 0},
      {"/dev/zero", [&] { tls_.CACert = "/dev/zero"; },
       "reading CA cert \"/dev/zero\": read /dev/zero: not a regular file (character device)", 0},
      {"over the size limit", [&] { ASSERT_EQ(::truncate(ca.c_str(), kMaxTLSFileSize + 1), 0); },
       "reading CA cert \"" + ca + "\": read " + ca + ": file too large (more than 16 MiB)", 0},
      {"only a private key", [&] { dir_.Write("ca.pem", client_.key_pem); },
       "appending CA cert \"" + ca + "\" to pool", 0},
      {"no PEM at all", [&] { dir_.Write("ca.pem", "just some text\n"); },
       "appending CA cert \"" + ca + "\" to pool", 0},
      {"empty", [&] { dir_.Write("ca.pem", ""); }, "appending CA cert \"" + ca + "\" to pool", 0},
      {"only a damaged certificate", [&] { dir_.Write("ca.pem", damaged(ca_.cert_pem())); },
       "appending CA cert \"" + ca + "\" to pool", 0},
      {"certificate with PEM headers",
       [&] {
         std::string pem = ca_.cert_pem();
         pem.insert(pem.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
         dir_.Write("ca.pem", pem);
       },
       "appending CA cert \"" + ca + "\" to pool", 0},
      {"DER that is no certificate",
       [&] {
         dir_.Write("ca.pem", "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n");
       },
       "appending CA cert \"" + ca + "\" to pool", 0},
      {"one good and one damaged certificate",
       [&] {
         dir_.Write("ca.pem", ca_.cert_pem() + damaged(testutil::TestCA("other").cert_pem()));
       },
       "", 1},
      {"damaged first, good second",
       [&] {
         dir_.Write("ca.pem", damaged(testutil::TestCA("other").cert_pem()) + ca_.cert_pem());
       },
       "", 1},
      {"key and text around two certificates",
       [&] {
         dir_.Write("ca.pem", "bundle\n" + client_.key_pem + ca_.cert_pem() + "between\n" +
                                  testutil::TestCA("other").cert_pem() + "trailer");
       },
       "", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tls_.CACert = ca;
    dir_.Write("ca.pem", ca_.cert_pem());
    c.arrange();
    auto material = readTLSMaterial(tls_);
    if (c.want.empty()) {
      ASSERT_TRUE(material.has_value()) << material.error().Message();
      EXPECT_EQ(countOf(material->root_certs_pem, "-----BEGIN CERTIFICATE-----"), c.want_roots);
    } else {
      ASSERT_FALSE(material.has_value());
      EXPECT_EQ(material.error().Message(), c.want);
    }
  }
}

TEST_F(TLSTest, ClientCertificateAndKeyProblems) {
  const testutil::CertPair other = ca_.Issue("someone else", {}, {});
  const KeyedCert rsa = makeKeyedCert(true);
  const std::string missing = dir_.File("absent.pem");
  const struct {
    const char* name;
    std::string cert;
    std::string key;
    std::string want;
  } kCases[] = {
      {"key of another certificate", client_.cert_pem, other.key_pem,
       "tls: private key does not match public key"},
      {"RSA key for an EC certificate", client_.cert_pem, rsa.pkcs8_pem,
       "tls: private key type does not match public key type"},
      {"key file holding a certificate", client_.cert_pem, client_.cert_pem,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"files swapped", client_.key_pem, client_.cert_pem,
       "tls: failed to find certificate PEM data in certificate input, but did find a private key; "
       "PEM "
       "inputs may have been switched"},
      {"no PEM in the certificate file", "nothing\n", client_.key_pem,
       "tls: failed to find any PEM data in certificate input"},
      {"no PEM in the key file", client_.cert_pem, "nothing\n",
       "tls: failed to find any PEM data in key input"},
      {"key file with other blocks only", client_.cert_pem,
       "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n" +
           client_.cert_pem,
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
       "skipping PEM "
       "blocks of the following types: [EC PARAMETERS CERTIFICATE]"},
      {"garbage key", client_.cert_pem,
       "-----BEGIN PRIVATE KEY-----\nAAECAwQF\n-----END PRIVATE KEY-----\n",
       "tls: failed to parse private key"},
      {"garbage certificate", "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n",
       client_.key_pem, "x509: malformed certificate"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    dir_.Write("client.pem", c.cert);
    dir_.Write("client-key.pem", c.key);
    auto material = readTLSMaterial(tls_);
    ASSERT_FALSE(material.has_value());
    EXPECT_EQ(material.error().Message(), "loading client cert/key: " + c.want);
  }

  // Files that cannot be read, whichever of the two they stand for. None
  // blocks or grows the memory.
  dir_.Write("client.pem", client_.cert_pem);
  dir_.Write("client-key.pem", client_.key_pem);
  const std::string fifo = dir_.File("key.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string want;
  } kUnreadable[] = {
      {missing, "open " + missing + ": no such file or directory"},
      {fifo, "read " + fifo + ": not a regular file (FIFO)"},
      {"/dev/zero", "read /dev/zero: not a regular file (character device)"},
  };
  for (const auto& c : kUnreadable) {
    for (auto* path : {&tls_.ClientCert, &tls_.ClientKey}) {
      SCOPED_TRACE(c.path);
      const std::string kept = *path;
      *path = c.path;
      auto material = readTLSMaterial(tls_);
      ASSERT_FALSE(material.has_value());
      EXPECT_EQ(material.error().Message(), "loading client cert/key: " + c.want);
      *path = kept;
    }
  }
}

// Damaged blocks by the hundred thousand, as a file of many megabytes may
// hold: every BEGIN line opens a block that never ends well. The scan passes
// over each once, so this test ends in moments; a scan that searched the
// rest of the file again from every BEGIN line would take hours. The good
// certificate after them is still found.
TEST_F(TLSTest, DamagedBlocksInALargeFileAreScannedOnce) {
  const std::string ca = dir_.File("ca.pem");
  const std::size_t kLines = 150000;  // about 4 MiB of BEGIN lines
  const struct {
    const char* name;
    std::string line;
    std::string after_lines;
    bool good_certificate_after;
  } kCases[] = {
      // Each block ends at the certificate's END line; its body holds the
      // BEGIN lines after it and is no base64.
      {"BEGIN CERTIFICATE lines", "-----BEGIN CERTIFICATE-----\n", "", true},
      // Each block's END line is of another type.
      {"BEGIN lines of another type", "-----BEGIN X509 CRL-----\n", "", true},
      // Each block's END line is of its type but goes on for 8 MiB.
      {"END line with a long tail", "-----BEGIN X509 CRL-----\n",
       "-----END X509 CRL----- " + std::string(8 << 20, 'x') + "\n", true},
      // No END line anywhere.
      {"unterminated BEGIN lines only", "-----BEGIN CERTIFICATE-----\n", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text;
    text.reserve(kLines * c.line.size() + c.after_lines.size() + ca_.cert_pem().size());
    for (std::size_t i = 0; i < kLines; ++i) text += c.line;
    text += c.after_lines;
    if (c.good_certificate_after) text += ca_.cert_pem();
    ASSERT_LE(text.size(), kMaxTLSFileSize);
    dir_.Write("ca.pem", text);
    tls_.CACert = ca;
    auto material = readTLSMaterial(tls_);
    if (c.good_certificate_after) {
      ASSERT_TRUE(material.has_value()) << material.error().Message();
      EXPECT_EQ(countOf(material->root_certs_pem, "-----BEGIN CERTIFICATE-----"), 1u);
    } else {
      ASSERT_FALSE(material.has_value());
      EXPECT_EQ(material.error().Message(), "appending CA cert \"" + ca + "\" to pool");
    }
    // The same text as the client key.
    tls_.CACert = dir_.Write("good-ca.pem", ca_.cert_pem());
    dir_.Write("client-key.pem", text);
    material = readTLSMaterial(tls_);
    ASSERT_FALSE(material.has_value());
    dir_.Write("client-key.pem", client_.key_pem);
  }
}

TEST_F(TLSTest, KeyFormatsAndChains) {
  const KeyedCert rsa = makeKeyedCert(true);
  const KeyedCert ec = makeKeyedCert(false);
  const struct {
    const char* name;
    std::string cert;
    std::string key;
    std::size_t want_chain;
  } kCases[] = {
      {"PKCS #1", rsa.cert_pem, rsa.traditional_pem, 1},
      {"PKCS #8 RSA", rsa.cert_pem, rsa.pkcs8_pem, 1},
      {"SEC 1", ec.cert_pem, ec.traditional_pem, 1},
      {"PKCS #8 EC", ec.cert_pem, ec.pkcs8_pem, 1},
      {"SEC 1 after EC parameters", ec.cert_pem,
       "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n" +
           ec.traditional_pem,
       1},
      {"leaf and CA", client_.cert_pem + ca_.cert_pem(), client_.key_pem, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    dir_.Write("client.pem", c.cert);
    dir_.Write("client-key.pem", c.key);
    auto material = readTLSMaterial(tls_);
    ASSERT_TRUE(material.has_value()) << material.error().Message();
    EXPECT_EQ(countOf(material->cert_chain_pem, "-----BEGIN CERTIFICATE-----"), c.want_chain);
    EXPECT_TRUE(material->private_key_pem.view().starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(material->cert_chain_pem.starts_with(c.cert.substr(0, 64)));
  }
}

// A run of `n` characters from the second line of a PEM text (its body).
std::string bodyRun(const std::string& pem, std::size_t n) {
  return pem.substr(pem.find('\n') + 1 + 8, n);
}

TEST_F(TLSTest, EveryCopyOfTheKeyIsWipedBeforeItIsFreed) {
  const KeyedCert ec = makeKeyedCert(false);
  // The key in SEC 1 form: the file's text, its decoded bytes and the
  // PKCS #8 text made for gRPC all differ.
  const std::string marker = "the file text of the client key\n";
  dir_.Write("client.pem", ec.cert_pem);
  dir_.Write("client-key.pem", marker + ec.traditional_pem);
  BIO* bio =
      BIO_new_mem_buf(ec.traditional_pem.data(), static_cast<int>(ec.traditional_pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  ASSERT_EQ(PEM_read_bio(bio, &name, &header, &der, &der_len), 1);
  const std::string decoded(reinterpret_cast<const char*>(der) + 7, 16);  // inside the scalar
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  BIO_free(bio);
  const std::vector<std::string> runs = {marker, bodyRun(ec.traditional_pem, 24), decoded,
                                         bodyRun(ec.pkcs8_pem, 24)};

  std::vector<std::string> found;
  {
    testutil::FreedMemoryWatch watch(runs);
    {
      auto material = readTLSMaterial(tls_);
      auto creds = loadTLSCredentials(tls_);
      if (!material.ok() || !creds.ok()) std::abort();
    }
    found = watch.Found();
  }
  EXPECT_TRUE(found.empty()) << "left in freed memory: " << ::testing::PrintToString(found);
}

TEST_F(TLSTest, DialWrapsCredentialFailures) {
  config::Config cfg;
  cfg.ControlPlane.Address = "127.0.0.1:1";
  cfg.ControlPlane.TLS = tls_;
  {
    auto client = Client::Dial(cfg);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    (*client)->Close();
  }

  cfg.ControlPlane.TLS.ClientKey = dir_.Write("other-key.pem", ca_.Issue("other", {}, {}).key_pem);
  auto client = Client::Dial(cfg);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().Message(),
            "loading tls credentials: loading client cert/key: tls: private key does not match "
            "public key");

  cfg.ControlPlane.TLS.CACert = dir_.File("absent.pem");
  client = Client::Dial(cfg);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().Message(), "loading tls credentials: reading CA cert \"" +
                                          dir_.File("absent.pem") + "\": open " +
                                          dir_.File("absent.pem") + ": no such file or directory");
  EXPECT_NE(client.error().Cause(), nullptr);
}

}  // namespace
}  // namespace agent::sync
