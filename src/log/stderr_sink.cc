#include "log/stderr_sink.h"

#include <cerrno>
#include <mutex>

namespace vigil {

void WriteAllToFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write errors are ignored
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void StderrSink::Write(std::string_view line) {
  if (stopped_.load(std::memory_order_relaxed)) return;
  // One lock for every console sink: a line that needs a second write after a short one
  // is not split by another sink's line.
  static std::mutex mu;
  std::lock_guard lk(mu);
  WriteAllToFd(fd_, line);
}

}  // namespace vigil
