/*
 * Copies the log section of the running configuration into a plain settings record for the
 * cleanup.
 */
#include "config/log_cleanup_settings.h"

namespace vigil {

LogCleanupSettings LogCleanupSettingsFrom(RuntimeConfig& config) {
  // With no logprefix, a retention of 600 stays 600; otherwise it becomes 3600.
  const ConfigPtr cfg =
      config.Settle([](const GlobalConfig& c) { return !c.log.logprefix.empty() && c.log.logretention < 3600; },
                    [](GlobalConfig& c) { c.log.logretention = 3600; });
  const LogConfig& lc = cfg->log;
  LogCleanupSettings s;
  s.logdir = lc.logdir;
  s.logprefix = lc.logprefix;
  s.logsize = lc.logsize;
  s.logtotalsize = lc.logtotalsize;
  s.logretention = lc.logretention;
  return s;
}

}  // namespace vigil
