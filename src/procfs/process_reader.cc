#include "procfs/process_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <absl/status/status.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "procfs/boot_time.h"
#include "procfs/cmdline.h"
#include "procfs/file_buffer.h"
#include "procfs/meminfo.h"
#include "procfs/pid_status.h"
#include "procfs/text.h"

namespace vigil {

namespace {

// The system's error text, starting with a small letter as in "no such file or directory".
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// ENOENT comes from opening a file of a process already gone, ESRCH from reading one whose process
// ended after the open. Both become NotFound, so a caller can tell an ended process from other
// trouble, which is Unavailable.
absl::Status FileError(const char* op, const std::string& path, int e) {
  std::string msg = std::string(op) + " " + path + ": " + ErrnoText(e);
  if (e == ENOENT || e == ESRCH) return absl::NotFoundError(msg);
  return absl::UnavailableError(msg);
}

// The whole file into this thread's buffer.
absl::StatusOr<std::string_view> ReadWhole(const std::string& path) {
  thread_local FileBuffer buf;
  std::string err;
  // Cleared first so that a value left by some earlier call cannot be taken for the cause of this
  // failure; if it is still 0 after a failed read, EIO stands in.
  errno = 0;
  if (!buf.Read(path, err)) {
    int e = errno != 0 ? errno : EIO;
    return FileError(err.starts_with("open") ? "open" : "read", path, e);
  }
  return buf.Text();
}

bool IsDecimal(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

}  // namespace

ProcessReader::ProcessReader(const HostRoot& root)
    : root_(root), page_size_(static_cast<uint64_t>(::sysconf(_SC_PAGESIZE))) {}

std::string ProcessReader::PidPath(int32_t pid, const char* file) const {
  std::string p = root_.proc;
  p.push_back('/');
  p += std::to_string(pid);
  p.push_back('/');
  p += file;
  return p;
}

absl::StatusOr<std::vector<int32_t>> ProcessReader::List() const {
  DIR* d = ::opendir(root_.proc.c_str());
  if (!d) return FileError("open", root_.proc, errno);
  std::vector<int32_t> pids;
  const int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (!IsDecimal(e->d_name)) continue;
    uint64_t v = 0;
    if (!ParseUint64(e->d_name, v) || v > INT32_MAX) continue;
    // Directories only. The listing's own type saves a stat per process; a file system
    // that does not give it is asked.
    if (e->d_type != DT_DIR) {
      struct stat st;
      if (e->d_type != DT_UNKNOWN || ::fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
    }
    pids.push_back(static_cast<int32_t>(v));
  }
  ::closedir(d);
  return pids;
}

absl::StatusOr<std::vector<std::string>> ProcessReader::CmdLine(int32_t pid) const {
  auto text = ReadWhole(PidPath(pid, "cmdline"));
  if (!text.ok()) return text.status();
  std::vector<std::string> out;
  SplitCmdline(*text, out);
  return out;
}

absl::StatusOr<int64_t> ProcessReader::OpenFiles(int32_t pid) const {
  const std::string dir = PidPath(pid, "fd");
  DIR* d = ::opendir(dir.c_str());
  if (!d) return FileError("open", dir, errno);
  const int dfd = ::dirfd(d);
  int64_t n = 0;
  char target[PATH_MAX];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // Only success matters: the target text is not used, so a truncated one does no harm. A
    // descriptor closed since it was listed fails here and is not counted.
    if (::readlinkat(dfd, e->d_name, target, sizeof target) >= 0) ++n;
  }
  ::closedir(d);
  return n;
}

absl::StatusOr<PidStat> ProcessReader::Stat(int32_t pid) const {
  const std::string path = PidPath(pid, "stat");
  auto text = ReadWhole(path);
  if (!text.ok()) return text.status();
  PidStat st;
  std::string err;
  if (!ParsePidStat(*text, st, err)) return absl::DataLossError(path + ": " + err);
  return st;
}

absl::StatusOr<int64_t> ProcessReader::CreateTimeMs(int32_t pid) const {
  auto st = Stat(pid);
  if (!st.ok()) return st.status();
  const std::string path = root_.proc + "/stat";
  auto text = ReadWhole(path);
  if (!text.ok()) return text.status();
  int64_t btime = 0;
  if (!ParseBootTime(*text, btime)) return absl::DataLossError(path + ": no btime line");
  // The division is on integers, so the result falls on a whole second: btime 1700000000 and
  // StartTime 12345 give 1700000000 + 123, hence 1700000123000.
  return (btime + static_cast<int64_t>(st->StartTime / kTicksPerSecond)) * 1000;
}

absl::StatusOr<uint64_t> ProcessReader::ResidentBytes(int32_t pid) const {
  const std::string path = PidPath(pid, "statm");
  auto text = ReadWhole(path);
  if (!text.ok()) return text.status();
  uint64_t pages = 0;
  if (!ParseStatmResident(*text, pages)) return absl::DataLossError(path + ": no resident pages");
  return pages * page_size_;
}

absl::StatusOr<float> ProcessReader::MemoryPercent(int32_t pid) const {
  auto rss = ResidentBytes(pid);
  if (!rss.ok()) return rss.status();
  const std::string path = root_.proc + "/meminfo";
  auto text = ReadWhole(path);
  if (!text.ok()) return text.status();
  const uint64_t total_kb = ParseMemInfo(*text).MemTotal;
  if (total_kb == 0) return absl::DataLossError(path + ": no MemTotal");
  // MemTotal is in units of 1024 bytes. With 10485760 resident bytes and a MemTotal of 1048576,
  // the total is 1073741824 bytes and the result 0.9765625.
  const float total = static_cast<float>(total_kb) * 1024.0f;
  return 100.0f * (static_cast<float>(*rss) / total);
}

absl::StatusOr<std::string> ProcessReader::State(int32_t pid) const {
  auto text = ReadWhole(PidPath(pid, "status"));
  if (!text.ok()) return text.status();
  return std::string(StateLetter(*text));
}

absl::StatusOr<double> ProcessReader::CpuSeconds(int32_t pid) const {
  auto st = Stat(pid);
  if (!st.ok()) return st.status();
  return static_cast<double>(st->Utime + st->Stime) / static_cast<double>(kTicksPerSecond);
}

absl::StatusOr<double> ProcessReader::CpuPercent(int32_t pid, Duration interval, Clock& clock,
                                                 std::stop_token stop) const {
  // Two readings around a sleep. If the process ends in between, the second reading's error is
  // returned. The wall time is measured on the clock rather than taken from `interval`, because a
  // sleep may run longer than asked.
  auto before = CpuSeconds(pid);
  if (!before.ok()) return before.status();
  const SysTime t0 = clock.Now();
  if (!clock.SleepFor(interval, stop)) return absl::CancelledError("stopped");
  auto after = CpuSeconds(pid);
  if (!after.ok()) return after.status();
  const double wall = std::chrono::duration<double>(clock.Now() - t0).count();
  return CpuPercentBetween(*before, *after, wall);
}

double CpuPercentBetween(double cpu_before, double cpu_after, double wall_seconds) {
  // Also covers a clock that was set back between the readings. Otherwise 3.0 and 4.5 CPU seconds
  // taken 1 second apart give 150.
  if (wall_seconds <= 0) return 0;
  return (cpu_after - cpu_before) / wall_seconds * 100;
}

}  // namespace vigil
