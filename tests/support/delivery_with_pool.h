#pragma once
// The delivery half with a timer pool of its own on the delivery's clock, as the agent
// runs it: its periodic jobs (name refresh, packaging timer, pool expiry) go on `timers`,
// which stops before the delivery is destroyed.
#include "agent/delivery.h"
#include "support/running_pool.h"

namespace vigil::test_support {

class DeliveryWithPool : public Delivery {
 public:
  explicit DeliveryWithPool(DeliveryOptions options) : Delivery(options), timers(*options.clock) {}
  ~DeliveryWithPool() { timers.Stop(); }

  RunningPool timers;
};

}  // namespace vigil::test_support
