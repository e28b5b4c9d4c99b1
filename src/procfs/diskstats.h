#pragma once
// /proc/diskstats. The number of columns depends on the kernel version: 14 before 4.18,
// 18 (discard counters) from 4.18, 20 (flush counters) from 5.5. A line is accepted only
// when its column count fits the running kernel's release.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "procfs/file_buffer.h"
#include "util/clock.h"

namespace vigil {

// One device at one reading.
struct DiskStats {
  int64_t Major = 0;
  int64_t Minor = 0;
  std::string Device;
  uint64_t ReadRequests = 0;
  uint64_t ReadMerged = 0;
  uint64_t ReadSectors = 0;
  uint64_t MsecRead = 0;
  uint64_t WriteRequests = 0;
  uint64_t WriteMerged = 0;
  uint64_t WriteSectors = 0;
  uint64_t MsecWrite = 0;
  uint64_t IosInProgress = 0;
  uint64_t MsecTotal = 0;
  uint64_t MsecWeightedTotal = 0;
  SysTime TS;  // taken once when the reading starts, the same for every line
};

struct KernelVersion {
  int64_t Major = 0;
  int64_t Minor = 0;

  // Whether a diskstats line of `size` columns fits this kernel; logs when it does not.
  bool Compare(size_t size) const;
  std::string String() const;
};

// Parses a kernel release such as "5.10.0-21-amd64" (5 and 10).
bool GeneKernelVersion(std::string_view v, KernelVersion& out, std::string& err);

// False when the release cannot be parsed, otherwise KernelVersion::Compare.
bool CheckKernelRelease(std::string_view release, size_t size);

// Reads the devices that were ever read, in file order, into `out`. A counter that is not
// a number fails the whole reading.
class DiskStatsReader {
 public:
  explicit DiskStatsReader(std::string path) : path_(std::move(path)) {}
  bool ListDiskStats(std::string_view release, Clock& clock, std::vector<DiskStats>& out, std::string& err);
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  FileBuffer buf_;
  std::vector<std::string_view> fields_;
  // The release last parsed, so each reading does not parse it again.
  std::string release_;
  KernelVersion version_;
  bool parsed_ = false;
  bool version_ok_ = false;
  bool split_failed_ = false;
};

}  // namespace vigil
