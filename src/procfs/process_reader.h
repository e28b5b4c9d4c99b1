#pragma once
// The process-statistics reader: what the process collectors need to know about each
// process, read from <proc>/PID/... behind the host root. Each operation reads the files
// it needs at the moment of the call and takes any bytes without crashing.
//
// Errors: a process that has ended (its files gone, or the kernel answering "no such
// process" mid-read) gives NotFound with a message holding "no such file or directory"
// or "no such process"; an unreadable or malformed file gives another error naming it.
//
// Thread safety: every operation may be called from any thread at once (the read
// buffers are per thread).
#include <sys/types.h>

#include <absl/status/statusor.h>

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "procfs/host_root.h"
#include "procfs/pid_stat.h"
#include "util/clock.h"

namespace vigil {

class ProcessReader {
 public:
  explicit ProcessReader(const HostRoot& root = {});

  // One pid per entry of <proc> whose name is a decimal number and which is still a
  // directory, in directory order.
  absl::StatusOr<std::vector<int32_t>> List() const;

  // The command line split at NUL bytes (one trailing NUL dropped); empty for kernel
  // threads.
  absl::StatusOr<std::vector<std::string>> CmdLine(int32_t pid) const;
  // The entries of fd/ whose link target can be read (files, sockets and pipes alike).
  absl::StatusOr<int64_t> OpenFiles(int32_t pid) const;
  // Milliseconds since the Unix epoch: (btime + starttime / 100) * 1000.
  absl::StatusOr<int64_t> CreateTimeMs(int32_t pid) const;
  // Resident pages of statm times the page size.
  absl::StatusOr<uint64_t> ResidentBytes(int32_t pid) const;
  // 100 * resident bytes / MemTotal, in 32-bit floating point.
  absl::StatusOr<float> MemoryPercent(int32_t pid) const;
  // The first letter of the "State:" line of status; empty when the line has none.
  absl::StatusOr<std::string> State(int32_t pid) const;
  // The whole stat line (parent, times, state).
  absl::StatusOr<PidStat> Stat(int32_t pid) const;
  // User plus system time in seconds, at 100 ticks per second.
  absl::StatusOr<double> CpuSeconds(int32_t pid) const;
  // CPU percent over `interval` on `clock`: (difference in CPU seconds / elapsed wall
  // seconds) * 100; can exceed 100 on several CPUs. Cancelled when `stop` is requested.
  absl::StatusOr<double> CpuPercent(int32_t pid, Duration interval, Clock& clock, std::stop_token stop = {}) const;

  const HostRoot& root() const { return root_; }

 private:
  std::string PidPath(int32_t pid, const char* file) const;

  const HostRoot root_;
  const uint64_t page_size_;
};

// The percentage of one CPU between two readings of a process's CPU seconds taken
// `wall_seconds` apart; 0 when no time passed.
double CpuPercentBetween(double cpu_before, double cpu_after, double wall_seconds);

}  // namespace vigil
