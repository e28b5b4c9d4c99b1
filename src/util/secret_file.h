#pragma once
// The reading of a small secret kept beside the configuration file (the transfer token,
// the ZooKeeper credential): a regular file that no user but the agent's own (and perhaps
// its group) may access, since a secret that others may read, or replace, is none.
#include <sys/types.h>

#include <absl/status/statusor.h>

#include <cstddef>
#include <string>

namespace vigil {

struct SecretFile {
  std::string text;  // at most max_bytes + 1 bytes: more means it holds something else
  mode_t mode = 0;   // st_mode: whether the group may access it is for the caller to judge
};

// Reads the file at `path` (a FIFO cannot hold the read: it is opened non-blocking).
// Errors: the errno's status for "open <path>: ..." (NotFound when absent), "stat" and
// "read"; FailedPrecondition "<path> is not a regular file"; PermissionDenied "<path> has
// mode 0604: other users may access it; make it readable by the agent only (chmod 600)"
// when others have any permission.
absl::StatusOr<SecretFile> ReadSecretFile(const std::string& path, size_t max_bytes);

// "0640": the permission bits of `mode` in octal.
std::string ModeText(mode_t mode);

// The PermissionDenied text for a secret whose mode lets other users in.
std::string OpenToOthersText(const std::string& path, mode_t mode);

}  // namespace vigil
