#pragma once
// The heartbeat side's count of connections dialled anew, read by the self statistics and
// shown in the gauge "heartbeat_connections_create".
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <atomic>
#include <cstdint>

namespace vigil {

struct HbsCounters {
  // Heartbeat-server connections the heartbeat-server calls dialled anew since start;
  // changed only by atomic increment.
  std::atomic<int64_t> HbsCreateGrpcConnections{0};
};

// The process-wide counters.
HbsCounters& HbsStats();

// HbsConnCreateNums: the gauge family "heartbeat_connections_create" (help "connections
// create nums", label "connections"), registered in `registry`. Only the series
// connections="HbsCreate" is ever set.
prometheus::Family<prometheus::Gauge>& HbsConnCreateNums(prometheus::Registry& registry);

}  // namespace vigil
