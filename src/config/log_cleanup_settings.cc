#include "config/log_cleanup_settings.h"

#include "config/global_config.h"

namespace vigil {

LogCleanupSettings LogCleanupSettingsFromConfig() {
  auto cfg = Config();
  const LogConfig& lc = cfg->log;
  if (!lc.logprefix.empty() && lc.logretention.Get() < 3600) lc.logretention.Set(3600);
  LogCleanupSettings s;
  s.logdir = lc.logdir;
  s.logprefix = lc.logprefix;
  s.logsize = lc.logsize;
  s.logtotalsize = lc.logtotalsize;
  s.logretention = lc.logretention.Get();
  return s;
}

}  // namespace vigil
