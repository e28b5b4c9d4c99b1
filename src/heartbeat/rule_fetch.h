#pragma once
// The kernel-log rule fetch: asks the heartbeat server for this host's rules at once and
// then every 300 seconds, whatever the outcome.
#include <cstdint>
#include <optional>

#include "heartbeat/heartbeat_calls.h"
#include "heartbeat/klog_conf_cache.h"
#include "util/clock.h"

namespace vigil {

// UpdateKlogConf as the steps of a TimerPool job. Construction sets KlogConfInited
// false; the first step is due at once. Each step calls MineKernelLogKeywords with the
// current "ip" and stores a non-empty answer (UpdateKlogConfCache), setting
// KlogConfInited. Cycles fall on start + k * 300 s, so a slow answer does not
// push the next one later; a cycle that falls due while one is busy is held, further
// ones are dropped.
class KlogRuleFetch {
 public:
  KlogRuleFetch(HeartbeatClient& client, KlogConfCache& cache, Clock& clock);
  SysTime First() const { return next_; }
  std::optional<SysTime> Step();

 private:
  HeartbeatClient& client_;
  KlogConfCache& cache_;
  Clock& clock_;
  SysTime next_;
  int64_t count_ = 0;
};

}  // namespace vigil
