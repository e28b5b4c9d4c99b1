#include "discovery/zk_auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace vigil {

namespace {

// A credential line is short; a file larger than this holds something else.
constexpr size_t kMaxFileBytes = 4096;

absl::Status ErrnoStatus(int e, const std::string& text) {
  // A code of OK would drop the message: errno 0 reads as "unknown".
  return absl::Status(e != 0 ? absl::ErrnoToStatusCode(e) : absl::StatusCode::kUnknown, text);
}

std::string ModeText(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return mode;
}

// The content of a regular file only its owner may access, at most kMaxFileBytes + 1
// bytes of it.
absl::StatusOr<std::string> ReadPrivateFile(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    return ErrnoStatus(e, "stat " + path + ": " + std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) return absl::FailedPreconditionError(path + " is not a regular file");
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    // A credential that others may read (or replace) opens the namespaces to them.
    return absl::PermissionDeniedError(path + " has mode " + ModeText(st) +
                                       ": other users may access it; make it readable by the agent only (chmod 600)");
  }
  std::string text;
  char buf[512];
  while (text.size() <= kMaxFileBytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      return ErrnoStatus(e, "read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

std::string ZkAuthPath(const std::string& configFile) {
  return (std::filesystem::path(configFile).parent_path() / "zk.auth").string();
}

absl::StatusOr<std::optional<ZkAuth>> LoadZkAuth(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return std::nullopt;
    return ErrnoStatus(e, "open " + path + ": " + std::strerror(e));
  }
  absl::StatusOr<std::string> text = ReadPrivateFile(fd, path);
  ::close(fd);
  if (!text.ok()) return text.status();

  // One line; its end (LF or CR LF) is not part of the password.
  std::string line = std::move(*text);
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
