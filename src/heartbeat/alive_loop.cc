#include "heartbeat/alive_loop.h"

#include <chrono>

#include "config/global_config.h"
#include "log/logger.h"

namespace vigil {

void UpdateHeartbeatAlive(HeartbeatClient& client, Clock& clock, std::stop_token stop, int64_t start_count) {
  // The period is fixed at start: a reload does not change it.
  const Duration period = SaturatingSeconds(OrDefault(Config()->heartbeat.alive_interval, 60));
  int64_t aliveCount = start_count;
  while (true) {
    if (aliveCount >= kAliveCountLimit) {
      INFO("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
      aliveCount = 0;
    }
    if (!clock.SleepFor(period, stop)) return;
    ++aliveCount;
    auto resp = client.MineHeartbeatAlive(aliveCount, Config()->ip.Get());
    if (!resp.ok()) {
      ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %d: %s", aliveCount,
             std::string(resp.status().message()));
      continue;
    }
    INFOF("[cron][UpdateHeartbeatAlive] Count %d alive signal got response, timestamp: %d, duration:%d\n",
          resp->count(), resp->timestamp(), static_cast<int64_t>(period.count()));
  }
}

}  // namespace vigil
