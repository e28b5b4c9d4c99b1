/*
 * Builds a timestamp from two clocks and appends it to a file as one line. The wall clock gives
 * the date, fraction and zone, and the steady clock gives the seconds since process start, which a
 * change of the system time cannot disturb. Failures are reported and the start goes on.
 */
#include "agent/start_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "log/logger.h"
#include "util/private_file.h"

namespace vigil {
namespace {

// Taken when this file's statics are initialised, normally before main(), so "m=+" counts from
// there and not from the call.
const auto kProcessStart = std::chrono::steady_clock::now();

// "2024-01-05 09:03:04.123456789 +0800 CST m=+0.012345678"
std::string StartTimeText() {
  auto now = std::chrono::system_clock::now();
  time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&secs, &tm);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  std::string frac;
  // Half a second gives ".500000000", trimmed to ".5". A whole second gets no fraction at all, and
  // the check also guarantees the trimming loop a non-zero digit to stop at.
  if (nanos > 0) {
    frac = fmt::format(".{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first, since dividing a negative offset would put a minus in both
  // fields: -12600 becomes "-", 03 and 30, printed "-0330".
  off = off < 0 ? -off : off;
  double mono = std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
  return fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {}{:02d}{:02d} {} m=+{:.9f}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, sign, off / 3600,
                     (off % 3600) / 60, tm.tm_zone ? tm.tm_zone : "", mono);
}

}  // namespace

void RecordStart(const std::string& logdir) {
  std::string path = (std::filesystem::path(logdir) / "fatal.log").string();
  // A link or another entry that is not our file is left alone and the start goes
  // without its record, as when the file cannot be opened at all.
  absl::StatusOr<int> opened = OpenForAppend(path, kFatalLogMode, /*read=*/true);
  if (!opened.ok()) {
    std::string msg = Sprintf("[main] open fatal path err: %v \n", std::string(opened.status().message()));
    INFO(msg);
    std::fputs(msg.c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  const int fd = *opened;
  std::string line = "agent start time: " + StartTimeText() + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: %v\n", std::strerror(errno));
  }
  ::close(fd);
}

}  // namespace vigil
