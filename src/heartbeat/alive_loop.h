#pragma once
// The alive loop: tells the heartbeat server at a fixed period that the host is alive,
// with a running count 1, 2, ... 518400, then 1 again.
#include <cstdint>
#include <stop_token>

#include "heartbeat/heartbeat_calls.h"
#include "util/clock.h"

namespace vigil {

// 518400 periods of 60 seconds are 360 days.
inline constexpr int64_t kAliveCountLimit = 518400;

// UpdateHeartbeatAlive: reads heartbeat.alive_interval once (0 or less means 60 seconds),
// then forever sleeps one period and sends the next count with the current "ip". A failed
// beat is logged and not repeated: the next beat carries the next count. Returns when
// `stop` is requested. `start_count` is the count before the first beat (0 in the agent).
void UpdateHeartbeatAlive(HeartbeatClient& client, Clock& clock, std::stop_token stop, int64_t start_count = 0);

}  // namespace vigil
