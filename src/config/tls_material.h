#pragma once
// The PEM files of the `tls` section, read when the configuration file is loaded (at start
// and by a reload), so that a missing, unreadable or unsafe file refuses the start or the
// reload with its reason instead of failing every dial later.
#include <absl/status/statusor.h>

#include <memory>
#include <string>

#include "config/global_config.h"

namespace vigil {

struct TlsMaterial {
  std::string ca_pem;       // the CA the servers' certificates must chain to
  std::string cert_pem;     // the client certificate; empty without one
  std::string key_pem;      // its private key; empty without one
  std::string server_name;  // the name checked in the servers' certificates; empty: the address
};

// Reads the files `tls` names; relative paths are taken from `base_dir` (the directory of
// the configuration file). Null while TLS is off. Fails, naming the file and never its
// content, when TLS is on and `ca` is not given, exactly one of `cert` and `key` is given,
// a file cannot be read, is over 1 MiB or holds nothing OpenSSL can read as a certificate
// (or key), the key gives any permission to its group or to other users, or the key does
// not belong to the certificate.
absl::StatusOr<std::shared_ptr<const TlsMaterial>> LoadTlsMaterial(const TlsConfig& tls, const std::string& base_dir);

}  // namespace vigil
