#pragma once
// Digests of scripts, written as lower-case hexadecimal digits, through OpenSSL's EVP
// interface. A script's expected digest names its algorithm by its length: 64 hexadecimal
// digits are a SHA-256 digest, anything else is taken as MD5 (32 digits), so that both
// ends can move off MD5 without a change on the wire.
#include <absl/status/statusor.h>

#include <memory>
#include <string>
#include <string_view>

namespace vigil {

enum class DigestAlgorithm { kMd5, kSha256 };

// The algorithm of an expected digest: kSha256 for 64 hexadecimal digits, else kMd5. The
// comparison with the computed digest stays exact, so a digest that is neither never
// matches.
DigestAlgorithm AlgorithmOfChecksum(std::string_view checksum);

// A digest computed piece by piece.
class Digest {
 public:
  explicit Digest(DigestAlgorithm algorithm = DigestAlgorithm::kMd5);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void Update(std::string_view piece);
  // The digest of everything given so far; call once.
  std::string HexDigest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::string Md5Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);

// The digest of what is left to read from `fd` (which is not closed). `name` is for the
// error text.
absl::StatusOr<std::string> DigestOfFd(int fd, const std::string& name, DigestAlgorithm algorithm);

}  // namespace vigil
