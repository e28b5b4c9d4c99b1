#pragma once
// The JSON forms of the relay routes: the request bodies a guest machine posts (checked
// the way a struct decoder would check them: an object, or null, whose known keys, matched
// without regard to letter case, hold values of their field's type; other keys ignored)
// and the answers relayed back to it (members that are empty or zero left out).
#include <absl/status/statusor.h>

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vigil3.pb.h"

namespace vigil {

// An alive beat {"Ip", "SessionId", "TimeStamp", "Count"}: its count (0 when absent).
absl::StatusOr<int64_t> ParseAliveBeatJson(std::string_view body);
// An agent heartbeat {"Ip", "SessionId", "AgentVersion"}: only checked.
absl::Status CheckAgentHeartbeatJson(std::string_view body);

// "Port": the ports as numbers, null when there are none.
nlohmann::ordered_json MonitorPortsJson(const vigil3::MonitorItemsResponse& r);
// "Process": [{"ProcessName", "ProcessType"}, ...], null when there are none.
nlohmann::ordered_json MonitorProcessesJson(const vigil3::MonitorItemsResponse& r);
// "DataSet": {"KlogConfs": [{"Id", "Name", "Content", "ModifyTime", "ShortName"}, ...],
// "SessionId"}.
nlohmann::ordered_json KernelLogConfJson(const vigil3::KernelLogConfResponse& r);

}  // namespace vigil
