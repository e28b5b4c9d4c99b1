#pragma once
// The alive loop: tells the heartbeat server at a fixed period that the host is alive,
// with a running count 1, 2, ... 518400, then 1 again.
#include <cstdint>
#include <optional>

#include "config/runtime_config.h"
#include "heartbeat/heartbeat_calls.h"
#include "util/clock.h"

namespace vigil {

// 518400 periods of 60 seconds are 360 days.
inline constexpr int64_t kAliveCountLimit = 518400;

// UpdateHeartbeatAlive as the steps of a TimerPool job: one period after construction,
// then every period, sends the next count with the current "ip". A failed beat is logged
// and not repeated: the next beat carries the next count.
class AliveBeats {
 public:
  // `period`: AlivePeriod of heartbeat.alive_interval at start; a reload does not change it.
  AliveBeats(HeartbeatClient& client, Clock& clock, Duration period, int64_t start_count = 0);

  // heartbeat.alive_interval as a period: 0 or less means 60 seconds.
  static Duration AlivePeriod(int64_t alive_interval);
  // The time of the first beat: one period from construction.
  SysTime First() const { return first_; }
  // Sends the next count and returns the time of the beat after it.
  std::optional<SysTime> Step();

 private:
  // Starts the count again once it has reached the limit.
  void ResetAtLimit();

  HeartbeatClient& client_;
  Clock& clock_;
  const Duration period_;
  int64_t aliveCount_;
  SysTime first_;
};

}  // namespace vigil
