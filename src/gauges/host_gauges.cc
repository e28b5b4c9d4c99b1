/*
 * Registers the host metrics as Prometheus gauge families and hands out the gauge for given label
 * values. A labelled lookup goes from With to the cache in series_ and only on a miss through
 * Lookup to the family, which creates the series. Unlabelled gauges are created along with their
 * family. The registry owns the families and gauges, while the objects here keep references and
 * pointers to them, so it must outlive them.
 */
#include "gauges/host_gauges.h"

#include <prometheus/gauge.h>

#include "gauges/registry.h"

namespace vigil {
namespace {

prometheus::Family<prometheus::Gauge>& Family(prometheus::Registry& r, const std::string& name,
                                              const std::string& help) {
  return prometheus::BuildGauge().Name("sys_host_" + name).Help(help).Register(r);
}

// Add({}) creates the one series at once with value 0, so the gauge can be published before a
// collector has set it. A family made by Family alone starts without series.
prometheus::Gauge& Plain(prometheus::Registry& r, const std::string& name, const std::string& help) {
  return Family(r, name, help).Add({});
}

}  // namespace

GaugeVec::GaugeVec(prometheus::Registry& registry, const std::string& name, const std::string& help,
                   std::vector<std::string> label_names)
    : family_(Family(registry, name, help)), label_names_(std::move(label_names)) {}

// Call with mu_ held, as it fills series_ and `key` is the shared key_. Values pair with label
// names by position: {"sda1", "/"} under {"device", "mount"} gives device=sda1, mount=/. More
// values than names make at() throw.
prometheus::Gauge& GaugeVec::Lookup(const std::string& key, std::initializer_list<std::string_view> values) {
  if (auto it = series_.find(key); it != series_.end()) return *it->second;
  prometheus::Labels labels;
  size_t i = 0;
  for (std::string_view v : values) labels.emplace(label_names_.at(i++), std::string(v));
  prometheus::Gauge& g = family_.Add(labels);
  // The pointer stays valid because the family keeps a gauge until it is removed, and nothing here
  // removes one. The cache therefore grows by one entry for each new set of label values.
  series_.emplace(key, &g);
  return g;
}

prometheus::Gauge& GaugeVec::With(std::string_view v1) {
  std::lock_guard lk(mu_);
  // The map's std::less<> lets find take the string_view directly, so a known series is found
  // without copying the value into key_.
  if (auto it = series_.find(v1); it != series_.end()) return *it->second;
  key_.assign(v1);
  return Lookup(key_, {v1});
}

prometheus::Gauge& GaugeVec::With(std::string_view v1, std::string_view v2) {
  std::lock_guard lk(mu_);
  // Label values never hold a NUL byte, so it separates the two unambiguously.
  key_.assign(v1).push_back('\0');
  // Without the separator ("a", "bc") and ("ab", "c") would both give the key "abc" and share one
  // gauge.
  key_.append(v2);
  return Lookup(key_, {v1, v2});
}

MemoryGauges::MemoryGauges(prometheus::Registry& r)
    : used(Plain(r, "memory_used", "node memory used")),
      free(Plain(r, "memory_free", "node memory free")),
      used_percent(Plain(r, "memory_used_percent", "node memory used percent")),
      free_percent(Plain(r, "memory_free_percent", "node memory free percent")) {}

// Members are initialised in the order the header declares them, not in the order of this list, so
// moving a declaration changes the order of registration.
HostGauges::HostGauges(prometheus::Registry& r)
    : cpu_usage(r, "cpu_usage", "node cpu usage", {"cpu"}),
      cpu_iowait(r, "cpu_iowait", "node cpu iowait", {"cpu"}),
      cpu_irq(r, "cpu_irq", "node cpu irq", {"cpu"}),
      cpu_softirq(r, "cpu_softirq", "node cpu softirq", {"cpu"}),
      cpu_idle(r, "cpu_idle", "node cpu idle", {"cpu"}),
      cpu_user(r, "cpu_user", "node cpu user", {"cpu"}),
      cpu_nice(r, "cpu_nice", "node cpu nice", {"cpu"}),
      cpu_system(r, "cpu_system", "node cpu system", {"cpu"}),
      cpu_steal(r, "cpu_steal", "node cpu steal", {"cpu"}),
      cpu_guest(r, "cpu_guest", "node cpu guest", {"cpu"}),
      disk_io_read_requests(r, "disk_io_read_requests", "node disk read iops", {"device"}),
      disk_io_write_requests(r, "disk_io_write_requests", "node disk write iops", {"device"}),
      disk_io_util(r, "disk_io_util", "node disk io util", {"device"}),
      disk_io_read_bytes(r, "disk_io_read_bytes", "node disk io read bytes", {"device"}),
      disk_io_write_bytes(r, "disk_io_Write_bytes", "node disk io write bytes", {"device"}),
      disk_df_free(r, "disk_df_free", "node disk df free", {"device", "mount"}),
      disk_df_used(r, "disk_df_used", "node disk df used", {"device", "mount"}),
      disk_df_free_percent(r, "disk_df_free_percent", "node disk df free percent", {"device", "mount"}),
      disk_df_used_percent(r, "disk_df_used_percent", "node disk df used percent", {"device", "mount"}),
      disk_inodes_free(r, "disk_inodes_free", "node disk inodes free", {"device", "mount"}),
      disk_inodes_used(r, "disk_inodes_used", "node disk inodes used", {"device", "mount"}),
      disk_inodes_free_percent(r, "disk_inodes_free_percent", "node disk inodes free percent", {"device", "mount"}),
      disk_inodes_used_percent(r, "disk_inodes_used_percent", "node disk inodes used percent", {"device", "mount"}),
      net_in_bytes(r, "net_in_bytes", "node net in bytes", {"iface"}),
      net_out_bytes(r, "net_out_bytes", "node net out bytes", {"iface"}),
      net_in_percent(r, "net_in_percent", "node net in percent", {"iface"}),
      net_out_percent(r, "net_out_percent", "node net out percent", {"iface"}),
      loadavg1min(Plain(r, "loadavg1min", "node load avg 1 min")),
      loadavg5min(Plain(r, "loadavg5min", "node load avg 5 min")),
      loadavg15min(Plain(r, "loadavg15min", "node load avg 15 min")),
      registry_(r) {}

MemoryGauges& HostGauges::Memory() {
  // Simultaneous first callers wait here for the one construction; if it throws, the next call
  // tries again. The gauges start at 0, so call this only once there are readings to set.
  std::call_once(memory_once_, [this] { memory_ = std::make_unique<MemoryGauges>(registry_); });
  return *memory_;
}

HostGauges& ProcessHostGauges() {
  // Never deleted, like the registry it refers to, so the returned reference also holds for tasks
  // running during exit.
  static auto* gauges = new HostGauges(ProcessRegistry());
  return *gauges;
}

}  // namespace vigil
