/*
 * Adapts the two clients to the relay's set of callbacks, each lambda holding its client by
 * reference.
 */
#include "agent/relay_calls.h"

namespace vigil {

RelayCalls RelayCallsFor(TransferClient& transfer, HeartbeatClient& hbs) {
  RelayCalls calls;
  calls.upload = [&transfer](vigil3::TransferRequest& request, ResultTable& table) {
    return transfer.ThirdPartUpload(request, 0, table);
  };
  // Only the status goes back; the rest of the reply is dropped here.
  calls.alive = [&hbs](int64_t count, const std::string& ip) { return hbs.MineHeartbeatAlive(count, ip).status(); };
  calls.monitor_items = [&hbs](const std::string& ip) { return hbs.MinePlugins(ip); };
  calls.klog_rules = [&hbs](const std::string& ip) { return hbs.MineKernelLogKeywords(ip); };
  return calls;
}

}  // namespace vigil
