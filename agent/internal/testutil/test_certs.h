// Certificates made by tests: a CA that issues leaf certificates for
// loopback names, and the files of a CA with a server and a client
// certificate for a mutual-TLS pair of peers. All texts are PEM.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/internal/testutil/temp_dir.h"

namespace agent::testutil {

struct CertPair {
  std::string cert_pem;
  std::string key_pem;  // PKCS #8
};

class TestCA {
 public:
  explicit TestCA(std::string cn = "vandrel test CA");
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;
  ~TestCA();

  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }

  // A leaf certificate signed by this CA, valid from an hour ago for a day,
  // for server and client authentication, with the given DNS names and IP
  // addresses as subject alternative names.
  CertPair Issue(const std::string& cn, const std::vector<std::string>& dns_names,
                 const std::vector<std::string>& ips) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
  std::string key_pem_;
};

// A CA with a server certificate for localhost and 127.0.0.1 and a client
// certificate, written as ca.pem, server.pem, server-key.pem, client.pem and
// client-key.pem into a folder: `dir` (made when missing), or a temporary
// folder of its own, removed with this object, when `dir` is empty.
// Reissue() makes a new CA and new leaves and replaces the files in place,
// each by a rename, so that a reader sees an old file or a new one.
class TlsFiles {
 public:
  // `server_ips`: more addresses that the server certificate names.
  explicit TlsFiles(const std::string& dir = "", std::vector<std::string> server_ips = {});
  TlsFiles(const TlsFiles&) = delete;
  TlsFiles& operator=(const TlsFiles&) = delete;
  ~TlsFiles();
  void Reissue();

  const std::string& dir() const { return dir_; }
  // dir() + "/" + name
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  std::string ca() const { return File("ca.pem"); }
  std::string client_cert() const { return File("client.pem"); }
  std::string client_key() const { return File("client-key.pem"); }
  std::string server_cert() const { return File("server.pem"); }
  std::string server_key() const { return File("server-key.pem"); }

  // The current CA and the leaves it issued, as written to the files.
  const TestCA& authority() const { return *ca_; }
  const CertPair& server() const { return server_; }
  const CertPair& client() const { return client_; }

 private:
  std::unique_ptr<TempDir> own_dir_;
  std::string dir_;
  std::vector<std::string> server_ips_;
  std::unique_ptr<TestCA> ca_;
  CertPair server_;
  CertPair client_;
};

}  // namespace agent::testutil
