#pragma once
// /proc/meminfo and /proc/loadavg.
#include <cstdint>
#include <string>
#include <string_view>

#include "procfs/file_buffer.h"
#include "procfs/host_root.h"

namespace vigil {

// Kilobytes, as the kernel prints them.
struct Mem {
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t MemTotal = 0;
  uint64_t MemFree = 0;
  uint64_t MemAvailable = 0;  // 0 on kernels without the line
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;
  uint64_t SwapFree = 0;
};

struct Loadavg {
  double Avg1min = 0;
  double Avg5min = 0;
  double Avg15min = 0;
};

// Only "key: number unit" lines of the wanted keys count; a number that does not parse
// leaves its field at 0.
Mem ParseMemInfo(std::string_view text);
bool MemInfo(const std::string& path, FileBuffer& buf, Mem& out, std::string& err);
// The host's memory under `root` (start-up reads MemTotal from it).
bool MemInfo(const HostRoot& root, Mem& out, std::string& err);

bool ParseLoadAvg(std::string_view text, Loadavg& out, std::string& err);
bool LoadAvg(const std::string& path, FileBuffer& buf, Loadavg& out, std::string& err);

}  // namespace vigil
