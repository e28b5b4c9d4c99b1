#include "rpc/transfer_token.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vigil {

std::string TransferTokenPath(const std::string& configFile) {
  return (std::filesystem::path(configFile).parent_path() / "transfer.token").string();
}

absl::StatusOr<std::string> LoadTransferToken(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int e = errno;
    // A code of OK would drop the message: errno 0 reads as "unknown".
    return absl::Status(e != 0 ? absl::ErrnoToStatusCode(e) : absl::StatusCode::kUnknown,
                        "open " + path + ": " + std::strerror(e));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  const char* ws = " \t\r\n";
  size_t b = text.find_first_not_of(ws);
  size_t e = text.find_last_not_of(ws);
  std::string token = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  bool digits = token.size() == 10;
  for (char c : token) digits = digits && c >= '0' && c <= '9';
  if (!digits) return absl::InvalidArgumentError(path + " does not hold a token of 10 decimal digits");
  return token;
}

}  // namespace vigil
