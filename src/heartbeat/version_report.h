#pragma once
// The version report: reports the agent version to the heartbeat server until it has been
// acknowledged three times, ten minutes apart, then ends for the life of the process.
#include <optional>

#include "heartbeat/heartbeat_calls.h"
#include "util/clock.h"

namespace vigil {

// ReportVersion as the steps of a TimerPool job, the first due one tick after
// construction: on a one-second ticker, ReportVersion(ip, kVersion) with the current
// "ip"; a failure waits for the next tick (a try every second, without limit); a success
// waits 600 seconds and counts one acknowledgement, and the next report follows at once.
// After the third it logs the success line and the job ends.
class VersionReport {
 public:
  VersionReport(HeartbeatClient& client, Clock& clock);
  SysTime First() const { return start_ + kTick; }
  // One report (after counting the acknowledgement whose pause has passed); returns the
  // time of the next step, or nothing after the third acknowledgement.
  std::optional<SysTime> Step();
  // The third acknowledgement has come.
  bool Done() const { return done_; }

  static constexpr Duration kTick = std::chrono::seconds(1);
  static constexpr Duration kAckPause = std::chrono::seconds(600);
  static constexpr int kAcks = 3;

 private:
  HeartbeatClient& client_;
  Clock& clock_;
  const SysTime start_;
  int acked_ = 0;
  bool pausing_ = false;  // the step is the end of the pause after an acknowledgement
  bool done_ = false;
};

}  // namespace vigil
