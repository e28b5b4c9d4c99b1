#pragma once
// The routes of the relay listener, served to the small guest machines attached to this
// host, which reach the transfer and heartbeat servers only through it. Their samples,
// alive beats and requests for watch lists and kernel-log rules are relayed under this
// host's address with a suffix ("-minihost" for samples, "-mini" for beats and watch
// lists, "minihost" for the rules); the answers go back to the guest as they came and
// nothing of them is kept for this host.
#include <absl/status/status.h>
#include <absl/status/statusor.h>

#include <cstdint>
#include <functional>
#include <string>

#include "http/push.h"
#include "http/router.h"
#include "rpc/transfer_client.h"
#include "vigil3.pb.h"

namespace vigil {

// The calls the relay makes; an empty one answers as a call that failed.
struct RelayCalls {
  // ThirdPartUpload(request, 0) of the transfer client.
  std::function<absl::Status(vigil3::TransferRequest&, ResultTable&)> upload;
  // The heartbeat server's calls with the relay forms of the address.
  std::function<absl::Status(int64_t count, const std::string& ip)> alive;
  std::function<absl::StatusOr<vigil3::MonitorItemsResponse>(const std::string& ip)> monitor_items;
  std::function<absl::StatusOr<vigil3::KernelLogConfResponse>(const std::string& ip)> klog_rules;
  // This host's address in force (HttpApi gives the one of its configuration when empty).
  std::function<std::string()> host_ip;
};

// "/host", "/upload", "/heartbeat", "/process" and "/klog", and the administrative routes
// of the local API (profiling, switches, reload) answered 403: on this listener the guest
// machines are the clients.
void InstallRelayRoutes(HttpRouter& router, const RelayCalls& calls, PushCounters& counters = PushStats());

}  // namespace vigil
