#pragma once
// The agent's ZooKeeper credential: an optional file "zk.auth" beside the configuration
// file, one line "user:password" for ZooKeeper's digest scheme, read once at start. The
// credential is added to every session the agent opens; it is never written to a log, a
// statistic or an API reply, and messages about the file name the file, never its content.
#include <absl/status/statusor.h>

#include <optional>
#include <string>

namespace vigil {

// A credential for the sessions of a ZkConnPool. None when `credential` is empty.
struct ZkAuth {
  // The authentication scheme the server applies ("digest": the credential is
  // "user:password" and ACL entries name "user:base64(sha1(user:password))").
  std::string scheme = "digest";
  std::string credential;

  bool enabled() const { return !credential.empty(); }
};

// "<directory of the configuration file>/zk.auth".
std::string ZkAuthPath(const std::string& configFile);

// Reads the credential. No file at `path` means no credential (nullopt). Fails, with a
// message that names the file but never its content, when the file cannot be read, is not
// a regular file, gives any permission to its group or to other users (mode 0600 or
// stricter is required), or does not hold exactly one line "user:password" with a
// non-empty user and password.
absl::StatusOr<std::optional<ZkAuth>> LoadZkAuth(const std::string& path);

}  // namespace vigil
