/*
 * Counts the distinct task ids of all processes and sets them against pid_max. The limit is read
 * first, then the process list is taken and each task directory is appended to one vector, which
 * is finally stripped of duplicates. The first failure ends the count, so no partial number is
 * returned.
 */
#include "procfs/thread_count.h"

#include <fcntl.h>
#include <unistd.h>

#include <absl/status/status.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "log/logger.h"
#include "procfs/digit_entries.h"
#include "procfs/file_buffer.h"
#include "procfs/text.h"

namespace vigil {

namespace {

// Decimal names in the order of their text ("10" before "9"), as a sorted listing gives.
bool NameLess(uint32_t a, uint32_t b) {
  // A 32-bit value has at most ten digits, so 16 bytes suffice and to_chars cannot fail.
  char x[16], y[16];
  const auto xe = std::to_chars(x, x + sizeof x, a).ptr;
  const auto ye = std::to_chars(y, y + sizeof y, b).ptr;
  return std::lexicographical_compare(x, xe, y, ye);
}

}  // namespace

absl::StatusOr<ThreadCount> ProcessPercentThread(const HostRoot& root) {
  FileBuffer buf;
  std::string err;
  if (!buf.Read(root.proc + "/sys/kernel/pid_max", err)) return absl::UnavailableError(err);
  double pid_max = 0;
  if (!ParseFloat64(TrimSpace(buf.Text()), pid_max, &err)) return absl::DataLossError(err);
  // Written as a negated comparison so that NaN, which the float parser accepts, is refused along
  // with zero and negatives.
  if (!(pid_max > 0)) return absl::DataLossError("pid_max is not positive: " + std::string(TrimSpace(buf.Text())));

  std::vector<uint32_t> procs;
  if (!AppendDigitEntries(AT_FDCWD, root.proc.c_str(), procs, err)) {
    ERRORF("[sys][ProcessPercentThread] read file /proc/ error");
    return absl::UnavailableError(err);
  }
  std::sort(procs.begin(), procs.end(), NameLess);
  // Opened once so that every task directory can be named relative to it, as in "4242/task".
  const int proc_fd = ::open(root.proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return absl::UnavailableError("open " + root.proc + ": " + std::strerror(errno));
  std::vector<uint32_t> tasks;
  tasks.reserve(procs.size() * 2);
  char rel[32];
  for (uint32_t p : procs) {
    char* end = std::to_chars(rel, rel + 16, p).ptr;
    // The sizeof includes the terminating NUL, so `rel` is a complete C string; ten digits and
    // this suffix take 16 of its 32 bytes.
    std::memcpy(end, "/task", sizeof "/task");
    if (!AppendDigitEntries(proc_fd, rel, tasks, err)) {
      ::close(proc_fd);
      const std::string dir = root.proc + "/" + rel;
      ERRORF("[sys][ProcessPercentThread] read file %s error", dir);
      err.insert(err.find(' ') + 1, root.proc + "/");  // the path as the log line gives it
      return absl::NotFoundError(err);
    }
  }
  ::close(proc_fd);
  // unique drops only neighbouring duplicates, hence the sort: 7, 9, 7 becomes 7, 9 and counts as
  // 2.
  std::sort(tasks.begin(), tasks.end());
  tasks.erase(std::unique(tasks.begin(), tasks.end()), tasks.end());
  ThreadCount c;
  c.Count = static_cast<double>(tasks.size());
  // 400 threads with a pid_max of 32768 give about 1.22.
  c.UsedPercent = c.Count * 100 / pid_max;
  return c;
}

}  // namespace vigil
