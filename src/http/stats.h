#pragma once
// The self-statistics document of "/api/stats": counters, latencies, the contents of the
// connection pools and the agent's own process figures, read at the moment of the request.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vigil {

struct CollectCounters;
struct TransferCounters;
struct PushCounters;
class GrpcCache;

using CountMap = std::map<std::string, int64_t>;

// Where each entry comes from; absent sources read as 0 or empty.
struct StatsSources {
  CollectCounters* builtin = nullptr;
  TransferCounters* transfer = nullptr;
  PushCounters* push = nullptr;
  const GrpcCache* transfer_pool = nullptr;
  const GrpcCache* hbs_pool = nullptr;
  std::function<int64_t()> unmarshal_failed;
  std::function<int64_t()> hbs_created;
  std::function<int64_t()> plugin_samples;
  std::function<CountMap()> plugin_current_latency, plugin_max_latency, plugin_failed;
};

// The agent's own process figures; empty when they cannot be read.
struct ProcessFigures {
  std::optional<int64_t> mem_mib;
  std::optional<double> cpu_percent;
  int64_t threads = 1;
  std::optional<std::string> start_time;  // RFC 3339, local time, whole seconds
};
ProcessFigures ReadProcessFigures(const std::string& proc_root = "/proc");

// Builds the statistics document (setStatsuntime is the system's name), one at a time
// under statsLocker.
nlohmann::json setStatsuntime(const StatsSources& sources);

// The label suffix every statistic key carries.
inline constexpr const char* kStatsSuffix = "{module=agent,type=gauge,interface=Update,protocol=grpc}";

}  // namespace vigil
