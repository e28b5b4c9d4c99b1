/*
 * Walks a file from its first byte through one heap buffer, handing out each line as a view into
 * that buffer. Both public scans are thin callers of this walk: one lets it run to the end and
 * takes the count, the other stops it at a match, so that the count is the line's number. Views
 * are valid only during the callback, because later reads overwrite the bytes.
 */
#include "heartbeat/klog_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "heartbeat/followed_file.h"
#include "log/log_text.h"
#include "log/logger.h"

namespace vigil {
namespace {

// Strips line feeds only; a carriage return stays and takes part in the comparison.
std::string_view TrimLineFeeds(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Calls fn(line) for every line (without its line end) until fn returns false. Returns
// the number of lines given to fn; a scan that ends early is logged.
int64_t ScanLines(const std::string& path, const std::function<bool(std::string_view)>& fn) {
  absl::StatusOr<int> opened = OpenFollowedFile(path);
  if (!opened.ok()) {
    ERRORF("[sys][klog][filescaneof] scanner err: %s", LoggedBody(std::string(opened.status().message())));
    return 0;
  }
  const int fd = *opened;
  auto buf = std::make_unique<char[]>(kScanMaxLine);
  size_t begin = 0, end = 0;
  int64_t lines = 0;
  bool eof = false;
  std::string err;
  // Unconsumed bytes are [begin, end); the buffer is refilled only once no complete line is left
  // in it.
  while (true) {
    const char* nl = static_cast<const char*>(std::memchr(buf.get() + begin, '\n', end - begin));
    if (nl) {
      ++lines;
      if (!fn(std::string_view(buf.get() + begin, nl - (buf.get() + begin)))) break;
      begin = nl - buf.get() + 1;
      continue;
    }
    if (eof) {
      if (end > begin) {
        ++lines;
        fn(std::string_view(buf.get() + begin, end - begin));
      }
      break;
    }
    // Also keeps the read below from asking for zero bytes, whose result of 0 would pass for end
    // of file. The longest line that fits is 65535 bytes plus its line feed.
    if (begin == 0 && end == kScanMaxLine) {
      err = "token too long";
      break;
    }
    if (begin > 0) {
      std::memmove(buf.get(), buf.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    ssize_t n = ::read(fd, buf.get() + end, kScanMaxLine - end);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = std::strerror(errno);
      break;
    }
    // The loop goes round once more, so that an unterminated last line is still delivered.
    if (n == 0) eof = true;
    end += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!err.empty()) ERRORF("[sys][klog][filescaneof] scanner err: %s", err);
  return lines;
}

}  // namespace

int64_t filescaneof(const std::string& path) {
  return ScanLines(path, [](std::string_view) { return true; });
}

int64_t filescanline(const std::string& path, std::string_view text) {
  const std::string_view want = TrimLineFeeds(text);
  bool found = false;
  // The line is counted before the callback sees it, so a match on the third line returns 3.
  int64_t n = ScanLines(path, [&](std::string_view line) {
    found = TrimLineFeeds(line) == want;
    return !found;
  });
  return found ? n : 0;
}

}  // namespace vigil
