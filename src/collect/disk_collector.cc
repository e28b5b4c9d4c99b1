/*
 * Keeps the two latest readings of each block device's counters and derives throughput, request
 * rates and utilisation from their differences. UpdateDiskStats reads the file and shifts the
 * pairs under the exclusive lock; IOStatsMetrics and GetDiskStats use them under the shared lock.
 * A device needs two readings, at least one second apart and with no counter running backwards,
 * before it is reported. The helper functions take the newer reading first and the older second.
 */
#include "collect/disk_collector.h"

#include <chrono>

#include "log/logger.h"
#include "procfs/kernel_release.h"

namespace vigil {

// These differences are unsigned and wrap to huge values if a counter fell, so IOStatsMetrics
// checks WentBackwards before calling them.
uint64_t IOReadSectors(const DiskStats& n, const DiskStats& p) { return n.ReadSectors - p.ReadSectors; }
uint64_t IOWriteSectors(const DiskStats& n, const DiskStats& p) { return n.WriteSectors - p.WriteSectors; }
uint64_t IOReadRequests(const DiskStats& n, const DiskStats& p) { return n.ReadRequests - p.ReadRequests; }
uint64_t IOWriteRequests(const DiskStats& n, const DiskStats& p) { return n.WriteRequests - p.WriteRequests; }
uint64_t IOMsecTotal(const DiskStats& n, const DiskStats& p) { return n.MsecTotal - p.MsecTotal; }
uint64_t IOReadMerged(const DiskStats& n, const DiskStats& p) { return n.ReadMerged - p.ReadMerged; }
uint64_t IOWriteMerged(const DiskStats& n, const DiskStats& p) { return n.WriteMerged - p.WriteMerged; }

// Average milliseconds per request finished between the readings, reads and writes together,
// rounded down: 40 more requests and 210 more milliseconds give 5. An idle interval gives 0 and
// avoids a division by zero.
uint64_t IOAwait(const DiskStats& n, const DiskStats& p) {
  const uint64_t requests = (n.WriteRequests + n.ReadRequests) - (p.WriteRequests + p.ReadRequests);
  if (requests == 0) return 0;
  return ((n.MsecWrite + n.MsecRead) - (p.MsecWrite + p.MsecRead)) / requests;
}

uint64_t TS(const DiskStats& n, const DiskStats& p) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(n.TS - p.TS).count());
}

namespace {

// A device whose counters went backwards was reset or replaced under the same name.
bool WentBackwards(const DiskStats& n, const DiskStats& p) {
  // Equal counters are not a step back, so an idle device passes and is reported with zero rates.
  return n.ReadRequests < p.ReadRequests || n.ReadMerged < p.ReadMerged || n.ReadSectors < p.ReadSectors ||
         n.MsecRead < p.MsecRead || n.WriteRequests < p.WriteRequests || n.WriteMerged < p.WriteMerged ||
         n.WriteSectors < p.WriteSectors || n.MsecWrite < p.MsecWrite || n.MsecTotal < p.MsecTotal;
}

}  // namespace

DiskCollector::DiskCollector(const HostRoot& root, Clock& clock, HostGauges& gauges,
                             std::function<std::string()> release, const RuntimeConfig& config)
    : clock_(clock),
      gauges_(gauges),
      release_(release ? std::move(release) : [] { return KernelRelease(); }),
      reader_(root.proc + "/diskstats"),
      config_(config) {}

bool DiskCollector::UpdateDiskStats() {
  // Guards fresh_, which is reused between samplings. The file is read before dsLock_ is taken,
  // and a failed read returns with the history as it was.
  std::lock_guard sample(sample_mu_);
  std::string err;
  if (!reader_.ListDiskStats(release_(), clock_, fresh_, err)) {
    ERROR("[func][UpdateDiskStats] collect disk stats failed:", err);
    return false;
  }
  std::unique_lock lk(dsLock_);
  // Devices that are gone are dropped only when the number of devices changes.
  const bool sameCount = fresh_.size() == diskStatsMap_.size();
  // Collects the pairs of the devices just read, to replace the whole map when the counts differ.
  // If sda and sdb become sda and sdc, the counts match at first and sdb stays; the map then holds
  // three against two read, so the next reading drops sdb.
  std::map<std::string, DiskStatsPair, std::less<>> diskStatsMapTemp;
  for (DiskStats& r : fresh_) {
    auto it = diskStatsMap_.find(r.Device);
    // Whole clock seconds are compared, not the time elapsed: readings at 10.9 and 11.1 are both
    // kept though only 0.2 seconds apart, and IOStatsMetrics then skips the pair.
    if (it != diskStatsMap_.end() && it->second[0] && UnixSeconds(r.TS) == UnixSeconds(it->second[0]->TS)) {
      // A second reading within the same second is not shifted in.
      if (!sameCount) diskStatsMapTemp.emplace(it->first, std::move(it->second));
      continue;
    }
    if (it == diskStatsMap_.end()) it = diskStatsMap_.emplace(r.Device, DiskStatsPair{}).first;
    DiskStatsPair& pair = it->second;
    // The dropped reading's storage takes the new one.
    std::swap(pair[1], pair[0]);
    // After the swap, slot 1 holds the former newest reading and slot 0 the one to drop. On a
    // device's first two readings slot 0 is empty and the record is copied in; from the third on
    // contents are exchanged, which hands the old storage back to fresh_.
    if (pair[0]) {
      std::swap(*pair[0], r);
    } else {
      pair[0] = r;
    }
    if (!sameCount) diskStatsMapTemp.emplace(it->first, std::move(pair));
  }
  // The pairs were moved out of the old map along the way, so it has to be replaced before the
  // lock is released.
  if (!sameCount) diskStatsMap_ = std::move(diskStatsMapTemp);
  return true;
}

// Copies the readings under the lock, so the caller can use the result while sampling goes on.
std::map<std::string, DiskStatsPair> DiskCollector::GetDiskStats() const {
  std::shared_lock lk(dsLock_);
  return {diskStatsMap_.begin(), diskStatsMap_.end()};
}

CollectResult DiskCollector::IOStatsMetrics() {
  auto cfg = config_.Current();
  // The section shares the record's ownership, so every loaded record has a section of its own.
  auto filters = filters_.Get(cfg ? std::shared_ptr<const DiskStatsConfig>(cfg, &cfg->collector.diskstats) : nullptr);

  MetricList out;
  std::vector<std::string> tags(1);
  // Held for the whole loop, because the name and both readings are references into the map. A
  // sampler waiting to shift in a reading is delayed until the loop ends.
  std::shared_lock lk(dsLock_);
  for (const auto& [name, pair] : diskStatsMap_) {
    if (!CheckRegexpList(name, filters->white, true) || !CheckRegexpList(name, filters->black, false)) continue;
    // A device that has just appeared has one reading and stays out until the next.
    if (!pair[0] || !pair[1]) continue;
    const DiskStats& n = *pair[0];
    const DiskStats& p = *pair[1];
    if (WentBackwards(n, p)) {
      WARNF("[funcs][IOStatsMetrics] counters of %s went backwards, skipped\n", name);
      continue;
    }
    const uint64_t rSec = IOReadSectors(n, p);
    const uint64_t wSec = IOWriteSectors(n, p);
    const uint64_t use = IOMsecTotal(n, p);
    const uint64_t riops = IOReadRequests(n, p);
    const uint64_t wiops = IOWriteRequests(n, p);
    const uint64_t await = IOAwait(n, p);
    const uint64_t rrqm = IOReadMerged(n, p);
    const uint64_t wrqm = IOWriteMerged(n, p);
    const uint64_t duration = TS(n, p);
    const uint64_t secs = duration / 1000;
    // Whole seconds are used as the divisor, so a pair 200 ms apart gives 0 and is skipped to
    // avoid dividing by zero.
    if (secs == 0) continue;
    // Busy time over elapsed time, both in milliseconds: 450 of 1000 gives 45. The cap is for busy
    // time that slightly exceeds the measured interval.
    const double util = use > duration ? 100 : static_cast<double>(use) / static_cast<double>(duration) * 100;
    // The kernel counts diskstats sectors in units of 512 bytes whatever the device's own sector
    // size. The division by seconds comes first and rounds down: 3001 sectors in 2 seconds give
    // 1500 * 512 = 768,000.
    const double readBytes = static_cast<double>(rSec / secs * 512);
    const double writeBytes = static_cast<double>(wSec / secs * 512);

    tags[0].assign("device=").append(name);
    out.push_back(NewMetricValue("sys.host.disk.io.read.bytes", "gauge", tags, readBytes));
    out.push_back(NewMetricValue("sys.host.disk.io.write.bytes", "gauge", tags, writeBytes));
    out.push_back(NewMetricValue("sys.host.disk.io.read.requests", "gauge", tags, static_cast<double>(riops / secs)));
    out.push_back(NewMetricValue("sys.host.disk.io.write.requests", "gauge", tags, static_cast<double>(wiops / secs)));
    out.push_back(NewMetricValue("sys.host.disk.io.await", "gauge", tags, static_cast<double>(await / secs)));
    out.push_back(NewMetricValue("sys.host.disk.io.rrqm.requests", "gauge", tags, static_cast<double>(rrqm / secs)));
    out.push_back(NewMetricValue("sys.host.disk.io.wrqm.requests", "gauge", tags, static_cast<double>(wrqm / secs)));
    gauges_.disk_io_read_requests.With(name).Set(static_cast<double>(riops));
    gauges_.disk_io_write_requests.With(name).Set(static_cast<double>(wiops));
    gauges_.disk_io_util.With(name).Set(util);
    gauges_.disk_io_read_bytes.With(name).Set(readBytes);
    gauges_.disk_io_write_bytes.With(name).Set(writeBytes);
    out.push_back(NewMetricValue("sys.host.disk.io.util", "gauge", tags, util));
  }
  // No list at all when no device had a usable pair, as after the very first reading.
  if (out.empty()) return std::nullopt;
  return out;
}

CollectorTable DiskCollector::Collectors() {
  return {
      {"IOStatsMetrics", [this] { return IOStatsMetrics(); }},
  };
}

}  // namespace vigil
