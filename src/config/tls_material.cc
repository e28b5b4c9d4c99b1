/*
 * Loads and checks the TLS files in the order CA, client certificate, key, and stops at the first
 * failure with an error naming the setting. Each file goes through Resolve and ReadPem before
 * OpenSSL parses its text. The result is filled in one object that is handed out only after the
 * last check, so a caller never gets half-loaded material.
 */
#include "config/tls_material.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/openssl_ptr.h"

namespace vigil {

namespace {

constexpr std::uintmax_t kMaxPemBytes = 1 << 20;

std::string Resolve(const std::string& path, const std::string& base_dir) {
  // With base_dir "/etc/app", "ca.pem" becomes "/etc/app/ca.pem"; an absolute path stays as it is.
  if (path.empty() || path.front() == '/' || base_dir.empty()) return path;
  return (std::filesystem::path(base_dir) / path).string();
}

absl::StatusOr<std::string> ReadPem(const std::string& what, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return absl::InvalidArgumentError("tls." + what + " " + path + ": " + std::strerror(errno));
  }
  // Reading a pipe or a device could block or never end, and its st_size would not bound the read.
  if (!S_ISREG(st.st_mode)) return absl::InvalidArgumentError("tls." + what + " " + path + ": not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxPemBytes) {
    return absl::InvalidArgumentError("tls." + what + " " + path + ": larger than 1 MiB");
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Also catches a failed open, which leaves `in` in a failed state.
  if (!in) return absl::InvalidArgumentError("tls." + what + " " + path + ": cannot be read");
  return text.str();
}

}  // namespace

absl::StatusOr<std::shared_ptr<const TlsMaterial>> LoadTlsMaterial(const TlsConfig& tls, const std::string& base_dir) {
  // This is an OK status holding null, so callers must test the pointer as well as the status.
  if (!tls.enabled) return std::shared_ptr<const TlsMaterial>();
  if (tls.ca.empty()) return absl::InvalidArgumentError("tls.ca: required when tls.enabled is true");
  if (tls.cert.empty() != tls.key.empty()) {
    return absl::InvalidArgumentError("tls.cert and tls.key: give both or neither");
  }
  auto m = std::make_shared<TlsMaterial>();
  m->server_name = tls.server_name;

  const std::string ca_path = Resolve(tls.ca, base_dir);
  absl::StatusOr<std::string> ca = ReadPem("ca", ca_path);
  if (!ca.ok()) return ca.status();
  if (!openssl::FirstCertificate(*ca))
    return absl::InvalidArgumentError("tls.ca " + ca_path + ": no PEM certificate in it");
  m->ca_pem = *std::move(ca);
  if (tls.cert.empty()) return std::shared_ptr<const TlsMaterial>(std::move(m));

  const std::string cert_path = Resolve(tls.cert, base_dir);
  absl::StatusOr<std::string> cert = ReadPem("cert", cert_path);
  if (!cert.ok()) return cert.status();
  openssl::X509Ptr x509 = openssl::FirstCertificate(*cert);
  if (!x509) return absl::InvalidArgumentError("tls.cert " + cert_path + ": no PEM certificate in it");

  const std::string key_path = Resolve(tls.key, base_dir);
  struct stat st {};
  // Mode 0640 is refused for its group read bit, 0600 passes. A failed stat falls through, so that
  // ReadPem reports the reason.
  if (::stat(key_path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return absl::InvalidArgumentError("tls.key " + key_path +
                                      ": its group or other users may access it (make it mode 0600)");
  }
  absl::StatusOr<std::string> key = ReadPem("key", key_path);
  if (!key.ok()) return key.status();
  openssl::KeyPtr pkey = openssl::FirstPrivateKey(*key);
  if (!pkey) {
    return absl::InvalidArgumentError("tls.key " + key_path + ": no unencrypted PEM private key in it");
  }
  if (X509_check_private_key(x509.get(), pkey.get()) != 1) {
    // The failed check leaves entries in the thread's OpenSSL error queue, where a later call's
    // error handling could take them for its own.
    ERR_clear_error();
    return absl::InvalidArgumentError("tls.key " + key_path + ": not the key of the certificate in " + cert_path);
  }
  m->cert_pem = *std::move(cert);
  m->key_pem = *std::move(key);
  return std::shared_ptr<const TlsMaterial>(std::move(m));
}

}  // namespace vigil
