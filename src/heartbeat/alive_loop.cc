/*
 * Sends numbered alive beats to the heartbeat server, one for each Step call, and tells the caller
 * when to make the next. First gives the time of the first call, and each Step returns the time of
 * the following one.
 */
#include "heartbeat/alive_loop.h"

#include <chrono>

#include "config/global_config.h"
#include "log/log_text.h"
#include "log/logger.h"

namespace vigil {

Duration AliveBeats::AlivePeriod(int64_t alive_interval) { return SaturatingSeconds(OrDefault(alive_interval, 60)); }

AliveBeats::AliveBeats(HeartbeatClient& client, Clock& clock, Duration period, int64_t start_count)
    : client_(client), clock_(clock), period_(period), aliveCount_(start_count) {
  // A start count of 518400 or more becomes 0 here, so the first beat carries 1 and not a number
  // above the limit.
  ResetAtLimit();
  first_ = SaturatingAdd(clock_.Now(), period_);
}

void AliveBeats::ResetAtLimit() {
  if (aliveCount_ >= kAliveCountLimit) {
    INFO("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
    aliveCount_ = 0;
  }
}

std::optional<SysTime> AliveBeats::Step() {
  ++aliveCount_;
  auto resp = client_.MineHeartbeatAlive(aliveCount_, client_.HostIp());
  if (!resp.ok()) {
    ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %d: %s", aliveCount_,
           LoggedBody(std::string(resp.status().message())));
  } else {
    INFOF("[cron][UpdateHeartbeatAlive] Count %d alive signal got response, timestamp: %d, duration:%d\n",
          resp->count(), resp->timestamp(), static_cast<int64_t>(period_.count()));
  }
  ResetAtLimit();
  // The clock is read after the call has ended, so its duration adds to the gap: 2 seconds of
  // waiting with a 60-second period put the next beat 62 seconds after this one began.
  return SaturatingAdd(clock_.Now(), period_);
}

}  // namespace vigil
