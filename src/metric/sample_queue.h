#pragma once
// The bounded queue of stamped samples between the collection scheduler (producer) and
// the batch queue (consumer).
#include "metric/metric_value.h"
#include "util/bounded_queue.h"

namespace vigil {

using SampleQueue = BoundedQueue<MetricPtr>;

}  // namespace vigil
