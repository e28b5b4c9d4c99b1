/*
 * Builds X.509 certificates in memory, signs them with CA keys kept in cas_ and writes them as PEM
 * files in the object's directory. MakeCa has to run before Issue for the same CA name; only the
 * CA's certificate goes to disk, its private key stays in memory. Both fill in the public key,
 * issuer and extensions before signing, because the signature covers all of them.
 */
#include "support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

#include "util/openssl_ptr.h"

namespace vigil::test_support {

namespace {

using Key = openssl::KeyPtr;
using Cert = openssl::X509Ptr;

Key NewKey() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) throw std::runtime_error("EVP_EC_gen failed");
  return k;
}

// The context gives the extension parser the certificates it takes values from: "hash" is computed
// from the subject's public key, so that key has to be set already.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  // X509_add_ext stores a copy, so ext is still freed here; -1 appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert NewCert(const std::string& cn, EVP_PKEY* key, std::chrono::seconds from, std::chrono::seconds to) {
  static long serial = 1;
  Cert x(X509_new());
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  // Both bounds are offsets in seconds from now: -24 hours becomes -86400. A negative `to` yields
  // an already expired certificate.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), static_cast<long>(from.count()));
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(to.count()));
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return x;
}

void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  const bool ok =
      cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) throw std::runtime_error("cannot write " + path);
  if (key) ::chmod(path.c_str(), 0600);
}

}  // namespace

struct TestPki::Ca {
  Key key;
  Cert cert;
};

TestPki::TestPki() = default;
TestPki::~TestPki() = default;

std::string TestPki::MakeCa(const std::string& name) {
  auto ca = std::make_unique<Ca>();
  ca->key = NewKey();
  ca->cert = NewCert(name, ca->key.get(), std::chrono::hours(-24), std::chrono::hours(24 * 365));
  // Issuer and subject are the same name and the key signs its own certificate, which makes a
  // self-signed root.
  X509_set_issuer_name(ca->cert.get(), X509_get_subject_name(ca->cert.get()));
  AddExtension(ca->cert.get(), ca->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca->cert.get(), ca->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(ca->cert.get(), ca->cert.get(), NID_subject_key_identifier, "hash");
  X509_sign(ca->cert.get(), ca->key.get(), EVP_sha256());
  std::string path = (dir_.path() / ("ca-" + name + ".pem")).string();
  WritePem(path, ca->cert.get(), nullptr);
  cas_[name] = std::move(ca);
  return path;
}

CertFiles TestPki::Issue(const std::string& ca_name, const std::string& file_name, const std::string& dns_name,
                         std::chrono::seconds from, std::chrono::seconds to, bool loopback_ip) {
  // at() throws for a name MakeCa has not seen.
  const Ca& ca = *cas_.at(ca_name);
  Key key = NewKey();
  Cert cert = NewCert(dns_name, key.get(), from, to);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get()));
  AddExtension(cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExtension(cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth,clientAuth");
  // Clients that connect by address check the IP entry, not the DNS one, so the name alone would
  // fail for them.
  AddExtension(cert.get(), ca.cert.get(), NID_subject_alt_name,
               "DNS:" + dns_name + (loopback_ip ? ",IP:127.0.0.1" : ""));
  X509_sign(cert.get(), ca.key.get(), EVP_sha256());
  CertFiles files{(dir_.path() / (file_name + ".pem")).string(), (dir_.path() / (file_name + ".key")).string()};
  WritePem(files.cert, cert.get(), nullptr);
  WritePem(files.key, nullptr, key.get());
  return files;
}

}  // namespace vigil::test_support
