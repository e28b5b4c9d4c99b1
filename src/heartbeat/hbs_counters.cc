/*
 * Keeps one counter object for the whole process, built on first use, and registers the gauge
 * family without creating a series.
 */
#include "heartbeat/hbs_counters.h"

namespace vigil {

HbsCounters& HbsStats() {
  static HbsCounters counters;
  return counters;
}

prometheus::Family<prometheus::Gauge>& HbsConnCreateNums(prometheus::Registry& registry) {
  return prometheus::BuildGauge()
      .Name("heartbeat_connections_create")
      .Help("connections create nums")
      .Register(registry);
}

}  // namespace vigil
