#pragma once
// The options of an agent a test starts in its own process.
#include "agent/agent.h"

namespace vigil::test_support {

// No control-group hierarchy (an empty mount table) and no pauses before the limit steps,
// so the agent's start leaves the machine's groups alone and takes no 4 seconds; no relay
// listener on the guests' address (a test gives it one of its own); the machine's journal
// is never read; spool re-sends are not paced (the tests time them by the random pauses).
inline AgentOptions TestAgentOptions() {
  AgentOptions o;
  o.limits.mounts_file = "/dev/null";
  o.limits.pause = Duration::zero();
  o.relay_host = "";
  o.heartbeat.system_journal = false;
  o.delivery.pace_resends = false;
  return o;
}

}  // namespace vigil::test_support
