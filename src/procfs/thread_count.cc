#include "procfs/thread_count.h"

#include <dirent.h>

#include <absl/status/status.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "log/logger.h"
#include "procfs/file_buffer.h"
#include "procfs/text.h"

namespace vigil {

namespace {

// The names of a directory's entries that begin with a digit, appended to `out`.
bool DigitEntries(const std::string& dir, std::vector<std::string>& out, std::string& err) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    err = "open " + dir + ": " + std::strerror(errno);
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.emplace_back(e->d_name);
  }
  ::closedir(d);
  return true;
}

}  // namespace

absl::StatusOr<ThreadCount> ProcessPercentThread(const HostRoot& root) {
  FileBuffer buf;
  std::string err;
  if (!buf.Read(root.proc + "/sys/kernel/pid_max", err)) return absl::UnavailableError(err);
  double pid_max = 0;
  if (!ParseFloat64(TrimSpace(buf.Text()), pid_max, &err)) return absl::DataLossError(err);
  if (!(pid_max > 0)) return absl::DataLossError("pid_max is not positive: " + std::string(TrimSpace(buf.Text())));

  std::vector<std::string> procs;
  if (!DigitEntries(root.proc, procs, err)) {
    ERRORF("[sys][ProcessPercentThread] read file /proc/ error");
    return absl::UnavailableError(err);
  }
  std::sort(procs.begin(), procs.end());
  std::vector<std::string> tasks;
  tasks.reserve(procs.size() * 2);
  for (const auto& p : procs) {
    const std::string dir = root.proc + "/" + p + "/task";
    if (!DigitEntries(dir, tasks, err)) {
      ERRORF("[sys][ProcessPercentThread] read file %s error", dir);
      return absl::NotFoundError(err);
    }
  }
  std::sort(tasks.begin(), tasks.end());
  tasks.erase(std::unique(tasks.begin(), tasks.end()), tasks.end());
  ThreadCount c;
  c.Count = static_cast<double>(tasks.size());
  c.UsedPercent = c.Count * 100 / pid_max;
  return c;
}

}  // namespace vigil
