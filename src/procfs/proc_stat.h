#pragma once
// /proc/stat: the cumulative tick counters of the all-CPU line and of each CPU.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "procfs/file_buffer.h"

namespace vigil {

// The counters of one cpu line, in clock ticks.
struct CpuUsage {
  uint64_t User = 0;
  uint64_t Nice = 0;
  uint64_t System = 0;
  uint64_t Idle = 0;
  uint64_t Iowait = 0;
  uint64_t Irq = 0;
  uint64_t SoftIrq = 0;
  uint64_t Steal = 0;
  uint64_t Guest = 0;
  // Every numeric column except guest, which the kernel already counts in user;
  // guest_nice and later columns are included.
  uint64_t Total = 0;

  bool operator==(const CpuUsage&) const = default;
  std::string String() const;
};

struct CpuLine {
  std::string Name;  // "cpu" for the all-CPU line, cpu0, cpu1, ...
  CpuUsage Usage;
};

// One parsed copy of /proc/stat.
struct ProcStat {
  std::vector<CpuLine> Cpus;  // file order, names unique
  uint64_t Ctxt = 0;
  uint64_t Processes = 0;
  uint64_t ProcsRunning = 0;
  uint64_t ProcsBlocked = 0;

  // The line of that name; `hint` is where it is expected (the same index in another
  // copy), checked first.
  const CpuUsage* Find(std::string_view name, size_t hint = 0) const;
  CpuUsage* Find(std::string_view name, size_t hint = 0);
  std::string String() const;
};

// Parses the text of /proc/stat into `out`, reusing its storage. Lines with fewer than
// two fields and lines of no interest are skipped; a counter that is not a number is
// left out of its line with a warning.
void ParseProcStat(std::string_view text, ProcStat& out);

// Reads and parses the file at `path` (normally /proc/stat).
bool CurrentProcStat(const std::string& path, FileBuffer& buf, ProcStat& out, std::string& err);

}  // namespace vigil
