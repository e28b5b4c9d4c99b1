#include "heartbeat/klog_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vigil {
namespace {

constexpr size_t kMaxRecord = 1 << 20;

absl::Status Errno(const char* op, const std::string& path) {
  return absl::Status(absl::ErrnoToStatusCode(errno), std::string(op) + " " + path + ": " + std::strerror(errno));
}

}  // namespace

absl::StatusOr<std::string> ReadKlogRecord(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Errno("open", path);
  std::string text;
  char buf[16384];
  while (text.size() < kMaxRecord) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      absl::Status st = Errno("read", path);
      ::close(fd);
      return st;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (text.size() > kMaxRecord) text.resize(kMaxRecord);
  return text;
}

absl::Status writeDateToFile(const std::string& path, std::string_view text) {
  // One writer (the follower), so a fixed temporary name is enough; O_NOFOLLOW refuses a
  // link planted in its place, and the mode is set again in case the file was left with
  // another one.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("open", tmp);
  if (::fchmod(fd, 0600) != 0) {
    absl::Status st = Errno("chmod", tmp);
    ::close(fd);
    return st;
  }
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      absl::Status st = Errno("write", tmp);
      ::close(fd);
      return st;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Errno("close", tmp);
  // rename replaces a link at `path` itself instead of writing through it.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return Errno("rename", tmp);
  return absl::OkStatus();
}

}  // namespace vigil
