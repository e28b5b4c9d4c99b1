#pragma once
// /proc/net/dev and the link speed of each interface under /sys/class/net.
#include <cstdint>
#include <string>
#include <vector>

#include "procfs/file_buffer.h"
#include "procfs/host_root.h"
#include "util/clock.h"

namespace vigil {

// One interface at one reading; counters in the column order of /proc/net/dev.
struct NetIf {
  std::string Iface;
  int64_t InBytes = 0;
  int64_t InPackages = 0;
  int64_t InErrors = 0;
  int64_t InDropped = 0;
  int64_t InFifoErrs = 0;
  int64_t InFrameErrs = 0;
  int64_t InCompressed = 0;
  int64_t InMulticast = 0;
  int64_t OutBytes = 0;
  int64_t OutPackages = 0;
  int64_t OutErrors = 0;
  int64_t OutDropped = 0;
  int64_t OutFifoErrs = 0;
  int64_t OutCollisions = 0;
  int64_t OutCarrierErrs = 0;
  int64_t OutCompressed = 0;
  int64_t TotalBytes = 0;
  int64_t TotalPackages = 0;
  int64_t TotalErrors = 0;
  int64_t TotalDropped = 0;
  int64_t SpeedBits = 0;  // link speed in bits per second, 0 when unknown
  SysTime TS;             // when the line was parsed
};

// Reads the interfaces whose names begin with one of `onlyPrefix` (all when the list is
// empty), in file order, into `out`. Interfaces that never carried a packet and lines
// without exactly 16 counters are left out; a counter that is not a number counts as 0.
class NetDevReader {
 public:
  explicit NetDevReader(const HostRoot& root);
  bool NetIfs(const std::vector<std::string>& onlyPrefix, Clock& clock, std::vector<NetIf>& out, std::string& err);

 private:
  int64_t SpeedBits(std::string_view iface);

  std::string dev_path_;
  std::string class_net_;
  std::string speed_path_;
  FileBuffer buf_, speed_buf_;
  std::vector<std::string_view> fields_;
};

}  // namespace vigil
