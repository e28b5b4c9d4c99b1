#include "rpc/transfer_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace vigil {

namespace {

absl::Status ErrnoStatus(int e, const std::string& text) {
  // A code of OK would drop the message: errno 0 reads as "unknown".
  return absl::Status(e != 0 ? absl::ErrnoToStatusCode(e) : absl::StatusCode::kUnknown, text);
}

std::string ModeText(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return mode;
}

}  // namespace

std::string TransferTokenPath(const std::string& configFile) {
  return (std::filesystem::path(configFile).parent_path() / "transfer.token").string();
}

absl::StatusOr<std::string> LoadTransferToken(const std::string& path, std::string* warning) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    return ErrnoStatus(e, "open " + path + ": " + std::strerror(e));
  }
  struct stat st {};
  std::string text;
  absl::Status status;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    status = ErrnoStatus(e, "stat " + path + ": " + std::strerror(e));
  } else if (!S_ISREG(st.st_mode)) {
    status = absl::FailedPreconditionError(path + " is not a regular file");
  } else if ((st.st_mode & S_IRWXO) != 0) {
    // A secret that every local user may read (or replace) is no secret.
    status = absl::PermissionDeniedError(path + " has mode " + ModeText(st) +
                                         ": other users may access it; make it readable by the agent only (chmod 600)");
  } else {
    if ((st.st_mode & S_IRWXG) != 0 && warning) {
      *warning = path + " has mode " + ModeText(st) + ": its group may read it; chmod 600 keeps it to the agent";
    }
    char buf[256];
    while (text.size() <= 64) {  // a token is 10 digits: more than this is not one
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        status = ErrnoStatus(e, "read " + path + ": " + std::strerror(e));
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!status.ok()) return status;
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
