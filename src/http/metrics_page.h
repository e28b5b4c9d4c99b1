#pragma once
// The "/api/metrics" page: the process-wide registry plus the standard figures of the
// agent's own process, in the Prometheus text exposition format.
#include <string>

#include <prometheus/registry.h>

namespace vigil {

// Registers the API's own gauge families (plugin latencies and failures, watched
// processes, connection creations) once, after the host gauges.
void RegisterApiFamilies(prometheus::Registry& registry);

// process_cpu_seconds_total, process_resident_memory_bytes, process_start_time_seconds,
// process_open_fds and process_threads, read from `proc_root`/self.
std::vector<prometheus::MetricFamily> ProcessFamilies(const std::string& proc_root = "/proc");

std::string MetricsPage(const prometheus::Registry& registry);

}  // namespace vigil
