/*
 * Fetches the rules through the client, stores them in the cache and returns the time of the next
 * fetch.
 */
#include "heartbeat/rule_fetch.h"

#include <chrono>

#include "config/global_config.h"
#include "log/log_text.h"
#include "log/logger.h"

namespace vigil {

namespace {
constexpr auto kPeriod = std::chrono::seconds(300);
}  // namespace

KlogRuleFetch::KlogRuleFetch(HeartbeatClient& client, KlogConfCache& cache, Clock& clock)
    : client_(client), cache_(cache), clock_(clock), next_(clock.Now()) {
  cache_.SetInited(false);
}

std::optional<SysTime> KlogRuleFetch::Step() {
  auto answer = client_.MineKernelLogKeywords(client_.HostIp());
  // Counts failed and empty answers too, so the logged number is that of the attempt.
  ++count_;
  if (!answer.ok()) {
    ERRORF("[cron][UpdataKlogConf] klog config update failed in count %d: %s", count_,
           LoggedBody(std::string(answer.status().message())));
  } else if (int n = UpdateKlogConfCache(cache_, *answer); n > 0) {
    DEBUGF("[cron][UpdataKlogConf] %d klog config updated, count:%d\n", n, count_);
    // No step clears this again, so a later failed or empty fetch leaves it set.
    cache_.SetInited(true);
  } else {
    ERRORF("[cron][UpdataKlogConf] no klog config found, count:%d", count_);
  }
  // Counted from the due time, not from the finish: a step due at 300 s that ends at 320 s is
  // followed by one at 600 s.
  next_ = SaturatingAdd(next_, kPeriod);
  if (const SysTime now = clock_.Now(); next_ <= now) next_ = now;
  return next_;
}

}  // namespace vigil
