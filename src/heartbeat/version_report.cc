#include "heartbeat/version_report.h"

#include <chrono>

#include "config/global_config.h"
#include "log/logger.h"
#include "util/version.h"

namespace vigil {

namespace {

constexpr auto kTick = std::chrono::seconds(1);
constexpr auto kAckPause = std::chrono::seconds(600);
constexpr int kAcks = 3;

}  // namespace

bool ReportVersion(HeartbeatClient& client, Clock& clock, std::stop_token stop) {
  // A ticker: ticks fall on start + k seconds; one that falls due while the task is busy
  // (a slow call, the pause after an acknowledgement) is held and served at once, further
  // ones are dropped.
  const SysTime start = clock.Now();
  int64_t k = 1;
  auto next_tick = [&] {
    const SysTime due = start + k * kTick;
    if (due > clock.Now()) {
      if (!clock.SleepUntil(due, stop)) return false;
    } else if (stop.stop_requested()) {
      return false;
    }
    k = (clock.Now() - start) / kTick + 1;
    return true;
  };
  int acked = 0;
  while (next_tick()) {
    if (!client.ReportVersion(Config()->ip.Get(), kVersion).ok()) continue;
    if (!clock.SleepFor(kAckPause, stop)) return false;
    if (++acked >= kAcks) {
      INFO("[cron][ReportVersion] Report version success");
      return true;
    }
  }
  return false;
}

}  // namespace vigil
