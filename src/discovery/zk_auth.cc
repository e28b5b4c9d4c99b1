#include "discovery/zk_auth.h"

#include <sys/stat.h>

#include <filesystem>

#include "util/secret_file.h"

namespace vigil {

namespace {

// A credential line is short; a file larger than this holds something else.
constexpr size_t kMaxFileBytes = 4096;

}  // namespace

std::string ZkAuthPath(const std::string& configFile) {
  return (std::filesystem::path(configFile).parent_path() / "zk.auth").string();
}

absl::StatusOr<std::optional<ZkAuth>> LoadZkAuth(const std::string& path) {
  absl::StatusOr<SecretFile> file = ReadSecretFile(path, kMaxFileBytes);
  if (absl::IsNotFound(file.status())) return std::nullopt;
  if (!file.ok()) return file.status();
  if ((file->mode & S_IRWXG) != 0) {
    // A credential its group may read (or replace) opens the namespaces to that group.
    return absl::PermissionDeniedError(OpenToOthersText(path, file->mode));
  }

  // One line; its end (LF or CR LF) is not part of the password.
  std::string line = std::move(file->text);
  if (line.size() > kMaxFileBytes)
    return absl::InvalidArgumentError(path + " is too large to hold one credential line");
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::string malformed = path + " does not hold one line user:password";
  if (line.find_first_of("\r\n") != std::string::npos) return absl::InvalidArgumentError(malformed);
  const size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == line.size()) {
    return absl::InvalidArgumentError(malformed);
  }
  ZkAuth auth;
  auth.credential = std::move(line);
  return auth;
}

}  // namespace vigil
