/*
 * Looks for values in a decoded configuration that cannot be used and returns a message for the
 * first one found. The port, the queue length and the kernel-log source have tests of their own;
 * the durations then go through one table, whose rows say whether zero or negative is refused.
 */
#include "config/config_checks.h"

#include <fmt/format.h>

#include <vector>

namespace vigil {

namespace {

enum class Zero {
  kFallsBack,  // zero or negative takes a documented default
  kRefused,    // zero or negative would lose data or spin
};

struct Seconds {
  const char* key;
  int64_t value;
  Zero zero;
};

}  // namespace

std::string CheckConfigValues(const GlobalConfig& c) {
  // Tested whether or not http.enabled is set, so a file with the listener off still needs a port
  // in this range.
  if (c.http.listen_port < 1 || c.http.listen_port > 65535) {
    return fmt::format("http.listen_port: {} is not a TCP port (1-65535)", c.http.listen_port);
  }
  if (c.package.queuelen < 0) return fmt::format("package.queuelen: {} is negative", c.package.queuelen);
  if (!c.klog.source.empty() && c.klog.source != "auto" && c.klog.source != "file" && c.klog.source != "journal") {
    return fmt::format("klog.source: \"{}\" is none of \"auto\", \"file\", \"journal\"", c.klog.source);
  }
  // Row order decides which key is named when several are bad: a transfer.timeout of 0 hides a
  // package.frequency of -5.
  const std::vector<Seconds> durations = {
      {"transfer.timeout", c.transfer.timeout, Zero::kRefused},
      {"transfer.interval", c.transfer.interval, Zero::kFallsBack},
      {"package.frequency", c.package.frequency, Zero::kRefused},
      {"resend.retentiontime", c.resend.retentiontime, Zero::kRefused},
      {"resend.splittime", c.resend.splittime, Zero::kFallsBack},
      {"interval.cpu", c.interval.cpu, Zero::kFallsBack},
      {"interval.net", c.interval.net, Zero::kFallsBack},
      {"interval.mem", c.interval.mem, Zero::kFallsBack},
      {"interval.load", c.interval.load, Zero::kFallsBack},
      {"interval.diskio", c.interval.diskio, Zero::kFallsBack},
      {"interval.agent", c.interval.agent, Zero::kFallsBack},
      {"heartbeat.interval", c.heartbeat.interval, Zero::kFallsBack},
      {"heartbeat.alive_interval", c.heartbeat.alive_interval, Zero::kFallsBack},
      {"heartbeat.timeout", c.heartbeat.timeout, Zero::kFallsBack},
      {"http.idle_timeout", c.http.idle_timeout, Zero::kFallsBack},
      {"log.logretention", c.log.logretention, Zero::kFallsBack},
  };
  for (const auto& d : durations) {
    if (d.zero == Zero::kRefused && d.value <= 0) {
      return fmt::format("{}: {} is not a positive number of seconds", d.key, d.value);
    }
    // Applies to both kinds of row. The bound is inclusive: 366 * 86400 = 31622400 seconds passes,
    // 31622401 does not.
    if (d.value > kMaxConfigSeconds) {
      return fmt::format("{}: {} seconds is more than one year", d.key, d.value);
    }
  }
  return {};
}

}  // namespace vigil
