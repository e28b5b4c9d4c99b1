/*
 * Locates the token file beside the configuration file and turns its content into a checked token:
 * the file's mode is looked at first, then the text is trimmed and validated.
 */
#include "rpc/transfer_token.h"

#include <sys/stat.h>

#include <filesystem>

#include "util/secret_file.h"

namespace vigil {

std::string TransferTokenPath(const std::string& configFile) {
  return (std::filesystem::path(configFile).parent_path() / "transfer.token").string();
}

absl::StatusOr<std::string> LoadTransferToken(const std::string& path, std::string* warning) {
  absl::StatusOr<SecretFile> file = ReadSecretFile(path, 64);  // a token is 10 digits
  if (!file.ok()) return file.status();
  // Group bits only warn: mode 0640 leaves 040 here, and loading goes on.
  if ((file->mode & S_IRWXG) != 0 && warning) {
    *warning = path + " has mode " + ModeText(file->mode) + ": its group may read it; chmod 600 keeps it to the agent";
  }
  const std::string& text = file->text;
  const char* ws = " \t\r\n";
  // For blank text both searches give npos; the token is then empty and fails the length check
  // below.
  size_t b = text.find_first_not_of(ws);
  size_t e = text.find_last_not_of(ws);
  std::string token = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  bool digits = token.size() == 10;
  for (char c : token) digits = digits && c >= '0' && c <= '9';
  if (!digits) return absl::InvalidArgumentError(path + " does not hold a token of 10 decimal digits");
  return token;
}

}  // namespace vigil
