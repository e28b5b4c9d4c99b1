#pragma once
// The version report: reports the agent version to the heartbeat server until it has been
// acknowledged three times, ten minutes apart, then ends for the life of the process.
#include <stop_token>

#include "heartbeat/heartbeat_calls.h"
#include "util/clock.h"

namespace vigil {

// The task body: on a one-second ticker, ReportVersion(ip, kVersion) with the current
// "ip"; a failure waits for the next tick (a try every second, without limit); a success
// sleeps 600 seconds and counts one acknowledgement, and the next report follows at once.
// After the third it logs the success line and returns true; false when `stop` ended it
// first.
bool ReportVersion(HeartbeatClient& client, Clock& clock, std::stop_token stop);

}  // namespace vigil
