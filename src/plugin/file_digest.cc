#include "plugin/file_digest.h"

#include <openssl/evp.h>
#include <string.h>
#include <unistd.h>

#include <absl/status/status.h>

#include <cerrno>
#include <vector>

namespace vigil {

struct Md5::Ctx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : ctx_(std::make_unique<Ctx>()) { EVP_DigestInit_ex(ctx_->ctx, EVP_md5(), nullptr); }

Md5::~Md5() = default;

void Md5::Update(std::string_view piece) { EVP_DigestUpdate(ctx_->ctx, piece.data(), piece.size()); }

std::string Md5::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->ctx, digest, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::string Md5Hex(std::string_view data) {
  Md5 md5;
  md5.Update(data);
  return md5.HexDigest();
}

absl::StatusOr<std::string> Md5OfFd(int fd, const std::string& name) {
  Md5 md5;
  std::vector<char> buf(64 * 1024);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      char text[128];
      return absl::InternalError("read " + name + ": " + ::strerror_r(errno, text, sizeof text));
    }
    md5.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return md5.HexDigest();
}

}  // namespace vigil
