#pragma once
// MD5 digests of scripts, written as 32 lower-case hexadecimal digits, through OpenSSL's
// EVP interface.
#include <absl/status/statusor.h>

#include <memory>
#include <string>
#include <string_view>

namespace vigil {

// A digest computed piece by piece.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void Update(std::string_view piece);
  // The digest of everything given so far; call once.
  std::string HexDigest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::string Md5Hex(std::string_view data);

// The digest of what is left to read from `fd` (which is not closed). `name` is for the
// error text.
absl::StatusOr<std::string> Md5OfFd(int fd, const std::string& name);

}  // namespace vigil
