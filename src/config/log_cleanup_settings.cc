#include "config/log_cleanup_settings.h"

namespace vigil {

LogCleanupSettings LogCleanupSettingsFrom(RuntimeConfig& config) {
  ConfigPtr cfg = config.Current();
  if (!cfg->log.logprefix.empty() && cfg->log.logretention < 3600) {
    config.Change([](GlobalConfig& c) {
      if (!c.log.logprefix.empty() && c.log.logretention < 3600) c.log.logretention = 3600;
    });
    cfg = config.Current();
  }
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
