#include "agent/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstring>
#include <string>

#include "log/logger.h"

namespace vigil {

namespace {

// A failed notice is logged and otherwise ignored: the agent works the same without a
// service manager.
void Notify(const char* state) {
  const int r = sd_notify(0, state);
  if (r < 0) ERRORF("[main] service manager notice %s failed: %s\n", std::string(state), std::string(strerror(-r)));
}

}  // namespace

void NotifyReady() { Notify("READY=1"); }

void NotifyStopping() { Notify("STOPPING=1"); }

}  // namespace vigil
