/*
 * Builds the whole line in memory, then writes it to standard error under one process-wide lock,
 * so that lines from several threads do not mix even when a write comes up short.
 */
#include "log/std_logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace vigil {

void StdLogWrite(const char* file, int line, std::string_view msg) {
  time_t now = std::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  std::string out = fmt::format("{}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}:{}: ", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, base, line);
  out.append(msg);
  // The header makes out non-empty, so back() is valid even for an empty msg.
  if (out.back() != '\n') out.push_back('\n');
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::string_view s = out;
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace vigil
