// The TLS files are read with the configuration: what refuses a start (or a reload), and
// what is kept.
#include "config/tls_material.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/test_pki.h"

namespace vigil {
namespace {

// Checks LoadTlsMaterial against certificate and key files that a test PKI issues afresh for each
// test. Every test builds a TlsConfig with this helper, which turns TLS on, and passes it with a
// base directory to the loader. The result is either a status whose exact message is compared, or
// a pointer to the PEM texts read, which is null when TLS is off.
TlsConfig On(const std::string& ca, const std::string& cert = "", const std::string& key = "",
             const std::string& server_name = "") {
  TlsConfig tls;
  tls.enabled = true;
  tls.ca = ca;
  tls.cert = cert;
  tls.key = key;
  tls.server_name = server_name;
  return tls;
}

class TlsMaterialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = pki_.MakeCa("ca");
    client_ = pki_.Issue("ca", "client", "agent.test");
    // Issued by the same CA as the client's, so its key is sound and fails only by not matching
    // the client's certificate.
    other_ = pki_.Issue("ca", "other", "other.test");
  }
  // The stream is a temporary, closed before chmod runs. The default 0600 gets a file past the
  // key's access check.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string path = (pki_.dir().path() / name).string();
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  test_support::TestPki pki_;
  std::string ca_;
  test_support::CertFiles client_, other_;
};

TEST_F(TlsMaterialTest, OffReadsNothing) {
  // The path does not exist, so an ok status shows that it was not opened.
  TlsConfig off = On("/no/such/file");
  off.enabled = false;
  auto m = LoadTlsMaterial(off, "");
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ(*m, nullptr);
}

TEST_F(TlsMaterialTest, TheFilesAreReadAndRelativePathsAreTakenFromTheConfigurationsDirectory) {
  TlsConfig tls = On("ca-ca.pem", client_.cert, client_.key, "transfer.test");
  auto m = LoadTlsMaterial(tls, pki_.dir().path().string());
  ASSERT_TRUE(m.ok()) << m.status();
  // An ok status alone is not enough: with TLS off it comes with a null pointer.
  ASSERT_NE(*m, nullptr);
  EXPECT_NE((*m)->ca_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE((*m)->cert_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE((*m)->key_pem.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ((*m)->server_name, "transfer.test");
}

TEST_F(TlsMaterialTest, UnusableFilesRefuseTheConfigurationNamingTheFileNeverItsContent) {
  // Holds the client's own key, so only mode 0644, readable by group and others, can cause the
  // refusal.
  const std::string open_key = Write("open.key", "", 0644);
  {
    std::ifstream in(client_.key);
    std::ofstream(open_key) << in.rdbuf();
    ::chmod(open_key.c_str(), 0644);
  }
  const std::string not_pem = Write("not.pem", "hello");
  struct Case {
    TlsConfig tls;
    std::string refusal;
  };
  // Each case has one defect, and what is checked before it is valid.
  const std::vector<Case> cases = {
      {On(""), "tls.ca: required when tls.enabled is true"},
      {On(ca_, client_.cert), "tls.cert and tls.key: give both or neither"},
      {On("/no/such/ca.pem"), "tls.ca /no/such/ca.pem: No such file or directory"},
      {On(not_pem), "tls.ca " + not_pem + ": no PEM certificate in it"},
      {On(ca_, not_pem, client_.key), "tls.cert " + not_pem + ": no PEM certificate in it"},
      {On(ca_, client_.cert, open_key),
       "tls.key " + open_key + ": its group or other users may access it (make it mode 0600)"},
      {On(ca_, client_.cert, not_pem), "tls.key " + not_pem + ": no unencrypted PEM private key in it"},
      {On(ca_, client_.cert, other_.key),
       "tls.key " + other_.key + ": not the key of the certificate in " + client_.cert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    auto m = LoadTlsMaterial(c.tls, "");
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.status().message(), c.refusal);
    EXPECT_EQ(std::string(m.status().message()).find("BEGIN"), std::string::npos);
  }
}

}  // namespace
}  // namespace vigil
