#include "heartbeat/rule_fetch.h"

#include <chrono>

#include "config/global_config.h"
#include "log/logger.h"

namespace vigil {

namespace {
constexpr auto kPeriod = std::chrono::seconds(300);
}  // namespace

void UpdateKlogConf(HeartbeatClient& client, KlogConfCache& cache, Clock& clock, std::stop_token stop) {
  cache.SetInited(false);
  // Cycles fall on start + k * 300 s, so a slow answer does not push the next one later.
  SysTime next = clock.Now();
  int64_t count = 0;
  while (true) {
    auto answer = client.MineKernelLogKeywords(Config()->ip.Get());
    ++count;
    if (!answer.ok()) {
      ERRORF("[cron][UpdataKlogConf] klog config update failed in count %d: %s", count,
             std::string(answer.status().message()));
    } else if (int n = UpdateKlogConfCache(cache, *answer); n > 0) {
      DEBUGF("[cron][UpdataKlogConf] %d klog config updated, count:%d\n", n, count);
      cache.SetInited(true);
    } else {
      ERRORF("[cron][UpdataKlogConf] no klog config found, count:%d", count);
    }
    // One tick held while busy, further ones dropped.
    next = SaturatingAdd(next, kPeriod);
    const SysTime now = clock.Now();
    if (next <= now) next = now;
    if (!clock.SleepUntil(next, stop)) return;
  }
}

}  // namespace vigil
