/*
 * Computes hexadecimal digests by feeding bytes through one OpenSSL context: the constructor
 * starts it, updates add to it, and the final call closes it and spells out the bytes. The
 * one-shot helpers and the descriptor reader run this same sequence, so how the input is split
 * into pieces does not change the result.
 */
#include "plugin/file_digest.h"

#include <openssl/evp.h>
#include <string.h>
#include <unistd.h>

#include <absl/status/status.h>
#include <absl/strings/ascii.h>

#include <cerrno>
#include <vector>

namespace vigil {

DigestAlgorithm AlgorithmOfChecksum(std::string_view checksum) {
  if (checksum.size() != 64) return DigestAlgorithm::kMd5;
  for (char c : checksum) {
    if (!absl::ascii_isxdigit(static_cast<unsigned char>(c))) return DigestAlgorithm::kMd5;
  }
  return DigestAlgorithm::kSha256;
}

// Owns the OpenSSL context; defined here, it keeps OpenSSL out of the header.
struct Digest::Ctx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(DigestAlgorithm algorithm) : ctx_(std::make_unique<Ctx>()) {
  EVP_DigestInit_ex(ctx_->ctx, algorithm == DigestAlgorithm::kSha256 ? EVP_sha256() : EVP_md5(), nullptr);
}

// Defined where Ctx is complete, as unique_ptr needs to delete it.
Digest::~Digest() = default;

void Digest::Update(std::string_view piece) { EVP_DigestUpdate(ctx_->ctx, piece.data(), piece.size()); }

std::string Digest::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Finalizing ends the context, and n becomes 16 for MD5 or 32 for SHA-256.
  EVP_DigestFinal_ex(ctx_->ctx, digest, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: byte 0x3a gives "3a".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::string Md5Hex(std::string_view data) {
  Digest md5(DigestAlgorithm::kMd5);
  md5.Update(data);
  return md5.HexDigest();
}

std::string Sha256Hex(std::string_view data) {
  Digest sha(DigestAlgorithm::kSha256);
  sha.Update(data);
  return sha.HexDigest();
}

absl::StatusOr<std::string> DigestOfFd(int fd, const std::string& name, DigestAlgorithm algorithm) {
  Digest digest(algorithm);
  std::vector<char> buf(64 * 1024);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal arrived before any byte was read, so retrying loses nothing.
      if (errno == EINTR) continue;
      char text[128];
      return absl::InternalError("read " + name + ": " + ::strerror_r(errno, text, sizeof text));
    }
    digest.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return digest.HexDigest();
}

}  // namespace vigil
