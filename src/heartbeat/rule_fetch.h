#pragma once
// The kernel-log rule fetch: asks the heartbeat server for this host's rules at once and
// then every 300 seconds, whatever the outcome.
#include <stop_token>

#include "heartbeat/heartbeat_calls.h"
#include "heartbeat/klog_conf_cache.h"
#include "util/clock.h"

namespace vigil {

// UpdateKlogConf: the task body. Sets KlogConfInited false, then each cycle calls
// MineKernelLogKeywords with the current "ip" and stores a non-empty answer
// (UpdateKlogConfCache), setting KlogConfInited. Returns when `stop` is requested.
void UpdateKlogConf(HeartbeatClient& client, KlogConfCache& cache, Clock& clock, std::stop_token stop);

}  // namespace vigil
