// Certificates made by tests: a CA that issues leaf certificates for
// loopback names. All texts are PEM.
#pragma once

#include <memory>
#include <string>
#include <vector>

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

}  // namespace agent::testutil
