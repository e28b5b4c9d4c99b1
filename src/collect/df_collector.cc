/*
 * Lists the mounts allowed by the configured filters, measures each with statfs and publishes
 * space, inode and read-only figures. DfMetrics drives a pass: ListMountPoint filters and merges
 * the mount lines, BuildDeviceUsage measures one entry, and DeviceUsageOf does the arithmetic. The
 * reader and the line buffer are shared members, so a pass runs under mu_. A mount that cannot be
 * measured is logged and skipped, without ending the pass.
 */
#include "collect/df_collector.h"

#include "log/logger.h"

namespace vigil {

// Percentages are taken over used plus available blocks, which leaves out blocks reserved for
// root. With Blocks 1000, Bfree 300, Bavail 250 and Frsize 4096, used is 700 blocks or 2,867,200
// bytes, free is 1,024,000 bytes, and the used share is 700 * 100 / 950 = 73.7. Used and free
// bytes therefore need not add up to BlocksAll.
DeviceUsage DeviceUsageOf(const MountEntry& m, const FsStats& st) {
  DeviceUsage u;
  u.MountDevice = m.MountDevice;
  u.MountPoint = m.MountPoint;
  const uint64_t used = st.Blocks - st.Bfree;
  u.BlocksAll = st.Blocks * st.Frsize;
  u.BlocksUsed = used * st.Frsize;
  u.BlocksFree = st.Frsize * st.Bavail;
  u.BlocksUsedPercent = st.Blocks == 0 ? 100 : static_cast<double>(used) * 100 / static_cast<double>(used + st.Bavail);
  u.BlocksFreePercent = 100 - u.BlocksUsedPercent;
  u.InodesAll = st.Files;
  u.InodesFree = st.Ffree;
  u.InodesUsed = st.Files - st.Ffree;
  // A filesystem without inodes would give 0/0, so it is set to 100 here; DfMetrics does not
  // publish inode figures for it.
  u.InodesUsedPercent = st.Files == 0 ? 100 : static_cast<double>(u.InodesUsed) * 100 / static_cast<double>(st.Files);
  u.InodesFreePercent = 100 - u.InodesUsedPercent;
  u.ReadOnly = m.ReadOnly == "1" ? 1 : 0;
  return u;
}

// Builds the six pattern lists from one configuration section. They are held through filters_,
// keyed by that section, and not built here for each mount line.
DfCollector::Filters::Filters(const FileSysConfig& c)
    : fsWhite(c.fileSystem.whitelist),
      fsBlack(c.fileSystem.blacklist),
      devWhite(c.mountDevice.whitelist),
      devBlack(c.mountDevice.blacklist),
      pointWhite(c.mountPoint.whitelist),
      pointBlack(c.mountPoint.blacklist) {}

DfCollector::DfCollector(const HostRoot& root, StatFs& statfs, HostGauges& gauges, const RuntimeConfig& config)
    : statfs_(statfs), gauges_(gauges), reader_(root.proc + "/mounts"), config_(config) {}

// Takes no lock itself although it refills lines_ through the shared reader, so a caller must keep
// other passes out, as DfMetrics does with mu_. On a failed read the output is left empty, because
// it is cleared first.
bool DfCollector::ListMountPoint(std::vector<MountEntry>& out, std::string& err) {
  out.clear();
  auto cfg = config_.Current();
  // The section shares the record's ownership, so every loaded record has a section of its own.
  auto f = filters_.Get(cfg ? std::shared_ptr<const FileSysConfig>(cfg, &cfg->collector.filesys) : nullptr);
  if (!reader_.Read(lines_, err)) return false;
  for (const MountLine& l : lines_) {
    // The white lists are alternatives: passing one of device, mount point or type is enough. The
    // black lists below are cumulative, and failing any one of them drops the mount.
    const bool pass = CheckRegexpList(l.Device, f->devWhite, true) || CheckRegexpList(l.Point, f->pointWhite, true) ||
                      CheckRegexpList(l.FsType, f->fsWhite, true);
    if (!pass) continue;
    if (!CheckRegexpList(l.Device, f->devBlack, false) || !CheckRegexpList(l.Point, f->pointBlack, false) ||
        !CheckRegexpList(l.FsType, f->fsBlack, false)) {
      continue;
    }
    // Only a leading option counts, so "rw,errors=remount-ro" is not taken for read-only.
    const char* readOnly = l.Options.size() > 2 && l.Options.starts_with("ro,") ? "1" : "0";
    if (l.Device.starts_with("/dev")) {
      // A device mounted several times (bind mounts, container layers) is measured once,
      // under its shortest mount point.
      MountEntry* seen = nullptr;
      for (auto& e : out) {
        if (e.MountDevice == l.Device) {
          seen = &e;
          break;
        }
      }
      if (seen) {
        // Only the mount point is replaced, so the entry keeps its place in the list: /dev/sda1
        // seen on /data and later on / is reported on /. On equal lengths the first one stays.
        if (l.Point.size() < seen->MountPoint.size()) seen->MountPoint.assign(l.Point);
        continue;
      }
    }
    // Sources outside /dev, such as tmpfs, are not merged, since unrelated mounts share the same
    // name there; each gets its own entry.
    out.push_back({std::string(l.Device), std::string(l.Point), readOnly});
  }
  return true;
}

bool DfCollector::BuildDeviceUsage(const MountEntry& m, DeviceUsage& out, std::string& err) {
  FsStats st;
  // Measures through the mount point, not the device. On failure the output record is left
  // untouched and the reason is in err.
  if (!statfs_.Stat(m.MountPoint, st, err)) return false;
  out = DeviceUsageOf(m, st);
  return true;
}

CollectResult DfCollector::DfMetrics() {
  // Held through the statfs calls as well, so a mount that is slow to answer delays the next pass.
  std::lock_guard lk(mu_);
  std::vector<MountEntry> mounts;
  std::string err;
  if (!ListMountPoint(mounts, err)) {
    ERROR("[funcs][DfMetrics] get disk mount point failed:", err);
    return std::nullopt;
  }
  MetricList out;
  std::vector<std::string> tags(1);
  for (const MountEntry& m : mounts) {
    DeviceUsage u;
    if (!BuildDeviceUsage(m, u, err)) {
      ERROR("[funcs][DfMetrics] collect disk capacity failed:", err, m.MountDevice, m.MountPoint);
      continue;
    }
    if (u.BlocksAll == 0) continue;  // pseudo filesystems
    // Both labels share one string, for example "device=/dev/sda1,mount=/". The mount point is
    // needed because several tmpfs entries can have the same device name.
    tags[0] = "device=" + m.MountDevice + ",mount=" + m.MountPoint;
    out.push_back(NewMetricValue("sys.host.disk.df.used", "gauge", tags, static_cast<double>(u.BlocksUsed)));
    out.push_back(NewMetricValue("sys.host.disk.df.free", "gauge", tags, static_cast<double>(u.BlocksFree)));
    out.push_back(NewMetricValue("sys.host.disk.df.used.percent", "gauge", tags, u.BlocksUsedPercent));
    out.push_back(NewMetricValue("sys.host.disk.df.free.percent", "gauge", tags, u.BlocksFreePercent));
    out.push_back(NewMetricValue("sys.host.disk.fs.ro", "gauge", tags, u.ReadOnly));
    // Filesystems such as vfat report no inodes.
    if (u.InodesAll == 0) continue;
    out.push_back(NewMetricValue("sys.host.disk.inodes.used", "gauge", tags, static_cast<double>(u.InodesUsed)));
    out.push_back(NewMetricValue("sys.host.disk.inodes.free", "gauge", tags, static_cast<double>(u.InodesFree)));
    out.push_back(NewMetricValue("sys.host.disk.inodes.used.percent", "gauge", tags, u.InodesUsedPercent));
    out.push_back(NewMetricValue("sys.host.disk.inodes.free.percent", "gauge", tags, u.InodesFreePercent));
    gauges_.disk_df_free.With(m.MountDevice, m.MountPoint).Set(static_cast<double>(u.BlocksFree));
    gauges_.disk_df_used.With(m.MountDevice, m.MountPoint).Set(static_cast<double>(u.BlocksUsed));
    gauges_.disk_df_free_percent.With(m.MountDevice, m.MountPoint).Set(u.BlocksFreePercent);
    gauges_.disk_df_used_percent.With(m.MountDevice, m.MountPoint).Set(u.BlocksUsedPercent);
    gauges_.disk_inodes_free.With(m.MountDevice, m.MountPoint).Set(static_cast<double>(u.InodesFree));
    gauges_.disk_inodes_used.With(m.MountDevice, m.MountPoint).Set(static_cast<double>(u.InodesUsed));
    gauges_.disk_inodes_free_percent.With(m.MountDevice, m.MountPoint).Set(u.InodesFreePercent);
    gauges_.disk_inodes_used_percent.With(m.MountDevice, m.MountPoint).Set(u.InodesUsedPercent);
  }
  // Reached with nothing when each mount was filtered out, failed to measure or had no blocks.
  if (out.empty()) return std::nullopt;
  return out;
}

CollectorTable DfCollector::Collectors() {
  return {
      {"DfMetrics", [this] { return DfMetrics(); }},
  };
}

}  // namespace vigil
