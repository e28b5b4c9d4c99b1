#pragma once
// Space and inode usage and the read-only state of mounted filesystems, like df.
#include <mutex>
#include <string>
#include <vector>

#include "collect/regexp_list.h"
#include "collect/scheduler.h"
#include "config/global_config.h"
#include "config/runtime_config.h"
#include "gauges/host_gauges.h"
#include "procfs/host_root.h"
#include "procfs/mounts.h"
#include "procfs/statfs.h"

namespace vigil {

struct MountEntry {
  std::string MountDevice;
  std::string MountPoint;
  std::string ReadOnly;  // "1" when mounted read-only, else "0"
};

struct DeviceUsage {
  std::string MountDevice;
  std::string MountPoint;
  uint64_t BlocksAll = 0;   // bytes
  uint64_t BlocksUsed = 0;  // bytes
  uint64_t BlocksFree = 0;  // bytes available to unprivileged users
  double BlocksUsedPercent = 0;
  double BlocksFreePercent = 0;
  uint64_t InodesAll = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
  double InodesFreePercent = 0;
  double ReadOnly = 0;
};

// Fills the record from statfs figures of the mount point.
DeviceUsage DeviceUsageOf(const MountEntry& m, const FsStats& st);

class DfCollector {
 public:
  explicit DfCollector(const HostRoot& root = {}, StatFs& statfs = SystemStatFs(),
                       HostGauges& gauges = ProcessHostGauges(), const RuntimeConfig& config = ProcessConfig());

  // The mounts that pass the white and black lists of the configuration, one entry per
  // /dev device (on its shortest mount point), in order of first appearance.
  bool ListMountPoint(std::vector<MountEntry>& out, std::string& err);
  bool BuildDeviceUsage(const MountEntry& m, DeviceUsage& out, std::string& err);

  // No list when /proc/mounts cannot be read or no filesystem was measured.
  // This family's collectors by operation name, one line each.
  CollectorTable Collectors();

  CollectResult DfMetrics();

 private:
  struct Filters {
    explicit Filters(const FileSysConfig& c);
    RegexpList fsWhite, fsBlack, devWhite, devBlack, pointWhite, pointBlack;
  };

  StatFs& statfs_;
  HostGauges& gauges_;
  std::mutex mu_;  // one pass at a time: the reader's buffer is shared
  MountsReader reader_;
  std::vector<MountLine> lines_;
  PerSection<FileSysConfig, Filters> filters_;
  // Read at each use: a reload takes effect at the next one.
  const RuntimeConfig& config_;
};

}  // namespace vigil
