/*
 * Loads and replaces the small text file that holds the follower's position, reading it in chunks
 * up to a size cap and leaving the replacement to ReplaceOwnFile.
 */
#include "heartbeat/klog_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/private_file.h"

namespace vigil {
namespace {

constexpr size_t kMaxRecord = 1 << 20;

}  // namespace

absl::StatusOr<std::string> ReadKlogRecord(const std::string& path) {
  absl::StatusOr<int> fd = OpenExisting(path, O_RDONLY);
  if (!fd.ok()) return fd.status();
  std::string text;
  char buf[16384];
  while (text.size() < kMaxRecord) {
    const ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(*fd);
      return absl::Status(absl::ErrnoToStatusCode(e), "read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  // The size is tested before each read, so after short reads the last chunk can pass the cap by
  // up to 16383 bytes.
  if (text.size() > kMaxRecord) text.resize(kMaxRecord);
  return text;
}

absl::Status writeDateToFile(const std::string& path, std::string_view text) {
  return ReplaceOwnFile(path, text, 0600);
}

}  // namespace vigil
