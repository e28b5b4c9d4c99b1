#pragma once
// Certificates for TLS tests, made with OpenSSL in a directory of the test's own: CAs,
// and server or client certificates they sign, valid for a chosen window and name.
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace vigil::test_support {

struct CertFiles {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key, mode 0600
};

class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // A new CA named `name`; its certificate's file.
  std::string MakeCa(const std::string& name);
  // A certificate for `dns_name` (also valid for 127.0.0.1 when `loopback_ip`), signed by
  // the CA `ca`, valid from `from` to `to` (relative to now).
  CertFiles Issue(const std::string& ca, const std::string& file_name, const std::string& dns_name,
                  std::chrono::seconds from = std::chrono::hours(-1), std::chrono::seconds to = std::chrono::hours(24),
                  bool loopback_ip = false);

  const TempDir& dir() const { return dir_; }

 private:
  struct Ca;
  TempDir dir_;
  std::map<std::string, std::unique_ptr<Ca>> cas_;
};

}  // namespace vigil::test_support
