#pragma once
// The JSON bodies of the heartbeat-server log lines. Requests are written with the
// message's field names and zero-valued fields left out; the responses that are logged as
// JSON have fixed keys, all always present. Only for reading: nothing parses them.
#include <string>

#include "vigil3.pb.h"

namespace vigil {

// {"Ip":..,"SessionId":..,"TimeStamp":..,"Count":..}, zero values left out.
std::string HeartbeatAliveRequestJson(const vigil3::HeartbeatAliveRequest& r);
// {"Ip":..,"Count":..,"TimeStamp":..}
std::string HeartbeatAliveResponseJson(const vigil3::HeartbeatAliveResponse& r);
// {"Ip":..,"SessionId":..,"TimeStamp":..}, zero values left out.
std::string KernelLogConfRequestJson(const vigil3::KernelLogConfRequest& r);
// {"Items":[{"Id":..,"Name":..,"Content":..,"ShortName":..},..],"SessionId":..}; "Items"
// is null when there are no rules.
std::string KernelLogConfResponseJson(const vigil3::KernelLogConfResponse& r);

}  // namespace vigil
