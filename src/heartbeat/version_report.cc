#include "heartbeat/version_report.h"

#include <chrono>

#include "config/global_config.h"
#include "log/logger.h"
#include "util/version.h"

namespace vigil {

VersionReport::VersionReport(HeartbeatClient& client, Clock& clock)
    : client_(client), clock_(clock), start_(clock.Now()) {}

std::optional<SysTime> VersionReport::Step() {
  if (pausing_) {
    pausing_ = false;
    if (++acked_ >= kAcks) {
      INFO("[cron][ReportVersion] Report version success");
      done_ = true;
      return std::nullopt;
    }
    // The tick held during the pause is served at once.
  }
  // A ticker: ticks fall on start + k seconds; the next one after this step's start that
  // falls due during a slow call is held and served at once, further ones are dropped.
  const int64_t k = (clock_.Now() - start_) / kTick + 1;
  if (!client_.ReportVersion(client_.HostIp(), kVersion).ok()) return start_ + k * kTick;
  pausing_ = true;
  return SaturatingAdd(clock_.Now(), kAckPause);
}

}  // namespace vigil
