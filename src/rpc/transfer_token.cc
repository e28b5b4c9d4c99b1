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

bool LoadTransferToken(const std::string& path, std::string& token, std::string& err) {
  token.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  const char* ws = " \t\r\n";
  size_t b = text.find_first_not_of(ws);
  size_t e = text.find_last_not_of(ws);
  if (b != std::string::npos) token = text.substr(b, e - b + 1);
  bool digits = token.size() == 10;
  for (char c : token) digits = digits && c >= '0' && c <= '9';
  if (!digits) {
    err = path + " does not hold a token of 10 decimal digits";
    return false;
  }
  return true;
}

}  // namespace vigil
