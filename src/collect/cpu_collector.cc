/*
 * Keeps the two latest readings of the CPU counters and turns their differences into percentages.
 * UpdateCpuStat parses into a spare record and then shifts it into the history under the exclusive
 * lock, while CpuMetrics, Shares and GetProcStats read the pair under the shared lock. No shares
 * come out until two readings have succeeded. sample_mu_ or collect_mu_ is taken before psLock_,
 * and new code has to keep that order to avoid a deadlock.
 */
#include "collect/cpu_collector.h"

#include <cmath>

#include "log/logger.h"

namespace vigil {

// Each share is the counter's growth over the growth of Total. If Total grew by 200 ticks and Idle
// by 150, usage is (200 - 150) * 100 / 200 = 25 and idle is 75.
CpuShares ComputeCpuShares(const CpuUsage& n, const CpuUsage& p) {
  CpuShares s;
  const double dt = static_cast<double>(n.Total - p.Total);
  const double didle = static_cast<double>(n.Idle - p.Idle);
  auto share = [dt](uint64_t now, uint64_t before) { return static_cast<double>(now - before) * 100 / dt; };
  s.usage = (dt - didle) * 100 / dt;
  s.idle = 100 * didle / dt;
  // The kernel's iowait counter can run backwards.
  if (n.Iowait < p.Iowait) {
    WARN("[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than procStatHistory[1].Cpu.Iowait");
    // The counters are unsigned, so subtracting here would wrap to an enormous share.
    s.iowait = 0;
  } else {
    s.iowait = share(n.Iowait, p.Iowait);
  }
  s.irq = share(n.Irq, p.Irq);
  s.softirq = share(n.SoftIrq, p.SoftIrq);
  s.user = share(n.User, p.User);
  s.nice = share(n.Nice, p.Nice);
  s.system = share(n.System, p.System);
  s.steal = share(n.Steal, p.Steal);
  s.guest = share(n.Guest, p.Guest);
  return s;
}

CpuCollector::CpuCollector(const HostRoot& root, HostGauges& gauges)
    : path_(root.proc + "/stat"), gauges_(gauges), spare_(std::make_unique<ProcStat>()) {}

bool CpuCollector::UpdateCpuStat() {
  // Held for the whole call because buf_ and spare_ are shared between samplings. The file is read
  // and parsed before psLock_ is taken, so readers of the history wait only for the shift.
  std::lock_guard sample(sample_mu_);
  std::string err;
  // The spare is empty at the start of the second and third successful readings, since the slot it
  // was refilled from held nothing yet. From the fourth on, it is the recycled oldest reading.
  if (!spare_) spare_ = std::make_unique<ProcStat>();
  if (!CurrentProcStat(path_, buf_, *spare_, err)) return false;

  std::unique_lock lk(psLock_);
  ProcStat& fresh = *spare_;
  if (procStatHistory_[0] && procStatHistory_[1]) {
    // Counters that did not move since the last second would give 0/0: keep comparing
    // the last pair that did move, so the collector repeats the previous shares.
    ProcStat& s0 = *procStatHistory_[0];
    ProcStat& s1 = *procStatHistory_[1];
    for (size_t i = 0; i < fresh.Cpus.size(); ++i) {
      CpuLine& line = fresh.Cpus[i];
      CpuUsage* u0 = s0.Find(line.Name, i);
      CpuUsage* u1 = s1.Find(line.Name, i);
      if (!u0 || !u1 || line.Usage.Total != u0->Total) continue;
      // Works together with the shift below. With kept totals 1100 (newest) and 1000, a fresh
      // total of 1100 makes the fresh line take the 1100 record and the newest line take the 1000
      // record; after the shift the pair is again 1100 and 1000. The oldest record is dropped
      // anyway, so it needs no update.
      line.Usage = *u0;
      *u0 = *u1;
    }
  }
  // The slots are emptied from the oldest on: overwriting slot 1 before handing it to spare_ would
  // free the storage meant for reuse.
  std::unique_ptr<ProcStat> placed = std::move(spare_);
  spare_ = std::move(procStatHistory_[1]);  // its storage takes the next reading
  procStatHistory_[1] = std::move(procStatHistory_[0]);
  procStatHistory_[0] = std::move(placed);
  return true;
}

// Slot 1 is filled only by the shift of a second successful reading, so when it is set, slot 0 is
// set too.
bool CpuCollector::CpuPrepared() const {
  std::shared_lock lk(psLock_);
  return procStatHistory_[1] != nullptr;
}

std::array<std::optional<ProcStat>, 2> CpuCollector::GetProcStats() const {
  std::shared_lock lk(psLock_);
  std::array<std::optional<ProcStat>, 2> out;
  for (size_t i = 0; i < 2; ++i) {
    if (procStatHistory_[i]) out[i] = *procStatHistory_[i];
  }
  return out;
}

// The result can hold NaN when the first two readings had equal totals, because no earlier pair
// that moved exists to fall back on.
std::optional<CpuShares> CpuCollector::Shares(std::string_view name) const {
  std::shared_lock lk(psLock_);
  if (!procStatHistory_[0] || !procStatHistory_[1]) return std::nullopt;
  const CpuUsage* n = procStatHistory_[0]->Find(name);
  const CpuUsage* p = procStatHistory_[1]->Find(name);
  if (!n || !p) return std::nullopt;
  return ComputeCpuShares(*n, *p);
}

CollectResult CpuCollector::CpuMetrics() {
  // Guards rows_ and series_, which are kept between calls. The shares are first copied into rows_
  // under psLock_; samples and gauges are then built without it, so the sampler is not held up.
  std::lock_guard collect(collect_mu_);
  size_t rows = 0;
  {
    std::shared_lock lk(psLock_);
    if (!procStatHistory_[1]) return MetricList{};
    const ProcStat& n = *procStatHistory_[0];
    const ProcStat& p = *procStatHistory_[1];
    for (size_t i = 0; i < n.Cpus.size(); ++i) {
      const CpuLine& line = n.Cpus[i];
      // A CPU that came online since the previous reading has nothing to compare with yet.
      const CpuUsage* before = p.Find(line.Name, i);
      if (!before) continue;
      // rows_ only grows, and the local count says how many entries belong to this call. Entries
      // past it are left from an earlier call with more CPUs and must not be read.
      if (rows == rows_.size()) rows_.emplace_back();
      Row& r = rows_[rows++];
      r.name.assign(line.Name);
      r.total = line.Usage.Total;
      r.s = ComputeCpuShares(line.Usage, *before);
      const CpuShares& s = r.s;
      r.nan = std::isnan(s.usage) || std::isnan(s.idle) || std::isnan(s.iowait) || std::isnan(s.irq) ||
              std::isnan(s.softirq) || std::isnan(s.user) || std::isnan(s.nice) || std::isnan(s.system) ||
              std::isnan(s.steal) || std::isnan(s.guest);
    }
  }

  MetricList out;
  out.reserve(rows * 10 + 4);
  int64_t higher50 = 0, higher70 = 0, higher85 = 0, higher90 = 0;
  std::vector<std::string> tags(1);
  for (size_t i = 0; i < rows; ++i) {
    const Row& r = rows_[i];
    // A skipped line sends no samples, is not counted below, and leaves its gauges at their last
    // values.
    if (r.nan) {
      ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: %s, total: %d \n", r.name, r.total);
      continue;
    }
    const CpuShares& s = r.s;
    // The machine-wide line is kept out of the counts, which are numbers of single CPUs. They are
    // cumulative: a softirq share of 88 adds one to higher50, higher70 and higher85 but not to
    // higher90.
    if (r.name != "cpu") {
      higher50 += s.softirq >= 50;
      higher70 += s.softirq >= 70;
      higher85 += s.softirq >= 85;
      higher90 += s.softirq >= 90;
    }
    auto it = series_.find(r.name);
    if (it == series_.end()) {
      // The order here must match that of the values array below, since both are walked by the
      // same index; a mismatch would put shares into the wrong gauges.
      GaugeVec* vecs[10] = {&gauges_.cpu_usage, &gauges_.cpu_iowait, &gauges_.cpu_irq,  &gauges_.cpu_softirq,
                            &gauges_.cpu_idle,  &gauges_.cpu_user,   &gauges_.cpu_nice, &gauges_.cpu_system,
                            &gauges_.cpu_steal, &gauges_.cpu_guest};
      std::array<prometheus::Gauge*, 10> g;
      for (size_t k = 0; k < 10; ++k) g[k] = &vecs[k]->With(r.name);
      it = series_.emplace(r.name, g).first;
    }
    const double values[10] = {s.usage, s.iowait, s.irq, s.softirq, s.idle, s.user, s.nice, s.system, s.steal, s.guest};
    for (size_t k = 0; k < 10; ++k) it->second[k]->Set(values[k]);

    tags[0].assign("cpu=").append(r.name);
    out.push_back(NewMetricValue("sys.host.cpu.usage", "gauge", tags, s.usage));
    out.push_back(NewMetricValue("sys.host.cpu.iowait", "gauge", tags, s.iowait));
    out.push_back(NewMetricValue("sys.host.cpu.irq", "gauge", tags, s.irq));
    out.push_back(NewMetricValue("sys.host.cpu.softirq", "gauge", tags, s.softirq));
    out.push_back(NewMetricValue("sys.host.cpu.idle", "gauge", tags, s.idle));
    out.push_back(NewMetricValue("sys.host.cpu.user", "gauge", tags, s.user));
    out.push_back(NewMetricValue("sys.host.cpu.nice", "gauge", tags, s.nice));
    out.push_back(NewMetricValue("sys.host.cpu.system", "gauge", tags, s.system));
    out.push_back(NewMetricValue("sys.host.cpu.steal", "gauge", tags, s.steal));
    out.push_back(NewMetricValue("sys.host.cpu.guest", "gauge", tags, s.guest));
  }
  const std::vector<std::string> none;
  // These four are sent even when all lines were skipped, so once two readings exist the list is
  // not empty.
  out.push_back(NewMetricValue("sys.host.cpu.softirq.higher50", "gauge", none, static_cast<double>(higher50)));
  out.push_back(NewMetricValue("sys.host.cpu.softirq.higher70", "gauge", none, static_cast<double>(higher70)));
  out.push_back(NewMetricValue("sys.host.cpu.softirq.higher85", "gauge", none, static_cast<double>(higher85)));
  out.push_back(NewMetricValue("sys.host.cpu.softirq.higher90", "gauge", none, static_cast<double>(higher90)));
  return out;
}

CollectorTable CpuCollector::Collectors() {
  return {
      {"CpuMetrics", [this] { return CpuMetrics(); }},
  };
}

}  // namespace vigil
