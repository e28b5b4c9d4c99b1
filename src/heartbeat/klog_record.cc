#include "heartbeat/klog_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>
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
  // A fresh file each time (one writer, the follower, so a fixed name is enough): O_EXCL
  // and O_NOFOLLOW refuse anything found in its place, and being new it is not truncated,
  // which on ext4 would force its blocks out at once (as replacing a file by rename does).
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Left by a crash between writing it and renaming it.
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return Errno("open", tmp);
  // The mode must not depend on the umask.
  if (::fchmod(fd, 0600) != 0) {
    absl::Status st = Errno("chmod", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return st;
  }
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      absl::Status st = Errno("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return st;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    absl::Status st = Errno("close", tmp);
    ::unlink(tmp.c_str());
    return st;
  }
  // Swap the two names, then drop the old record: the record's name always holds a whole
  // record, the old one or the new one. Swapping is as cheap as creating; replacing by a
  // plain rename is what ext4 makes slow. Where the file system cannot swap, or there is
  // no record yet, a plain rename does. Neither writes through a link at `path`: the link
  // itself is moved away and removed.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(tmp.c_str());
    return absl::OkStatus();
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    absl::Status st = Errno("rename", tmp);
    ::unlink(tmp.c_str());
    return st;
  }
  return absl::OkStatus();
}

}  // namespace vigil
