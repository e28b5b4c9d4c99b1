#pragma once
// The gauge families of the host collectors. All are named "sys_host_" + name.
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

namespace vigil {

// A gauge family with fixed label names. Looking up a series by its label values is
// cached, so collectors setting the same series every pass build no label maps.
class GaugeVec {
 public:
  GaugeVec(prometheus::Registry& registry, const std::string& name, const std::string& help,
           std::vector<std::string> label_names);
  GaugeVec(const GaugeVec&) = delete;
  GaugeVec& operator=(const GaugeVec&) = delete;

  // The series with these label values, in the order of the label names.
  prometheus::Gauge& With(std::string_view v1);
  prometheus::Gauge& With(std::string_view v1, std::string_view v2);

 private:
  prometheus::Gauge& Lookup(const std::string& key, std::initializer_list<std::string_view> values);

  prometheus::Family<prometheus::Gauge>& family_;
  const std::vector<std::string> label_names_;
  std::mutex mu_;
  std::map<std::string, prometheus::Gauge*, std::less<>> series_;
  std::string key_;  // reused under mu_
};

// The memory gauges, which appear only once the memory collector has succeeded.
struct MemoryGauges {
  explicit MemoryGauges(prometheus::Registry& registry);
  prometheus::Gauge& used;
  prometheus::Gauge& free;
  prometheus::Gauge& used_percent;
  prometheus::Gauge& free_percent;
};

class HostGauges {
 public:
  // Registers the families of the CPU, disk I/O, filesystem, network and load collectors,
  // in that order; the memory families wait for Memory().
  explicit HostGauges(prometheus::Registry& registry);
  HostGauges(const HostGauges&) = delete;
  HostGauges& operator=(const HostGauges&) = delete;

  // label cpu
  GaugeVec cpu_usage, cpu_iowait, cpu_irq, cpu_softirq, cpu_idle, cpu_user, cpu_nice, cpu_system, cpu_steal, cpu_guest;
  // label device
  GaugeVec disk_io_read_requests, disk_io_write_requests, disk_io_util, disk_io_read_bytes, disk_io_write_bytes;
  // labels device, mount
  GaugeVec disk_df_free, disk_df_used, disk_df_free_percent, disk_df_used_percent, disk_inodes_free, disk_inodes_used,
      disk_inodes_free_percent, disk_inodes_used_percent;
  // label iface
  GaugeVec net_in_bytes, net_out_bytes, net_in_percent, net_out_percent;
  prometheus::Gauge &loadavg1min, &loadavg5min, &loadavg15min;

  // Registers the memory families on the first call.
  MemoryGauges& Memory();

 private:
  prometheus::Registry& registry_;
  std::once_flag memory_once_;
  std::unique_ptr<MemoryGauges> memory_;
};

// The host gauges in ProcessRegistry(), registered on the first call.
HostGauges& ProcessHostGauges();

}  // namespace vigil
