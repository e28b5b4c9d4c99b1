#pragma once
// The JSON bodies of the heartbeat-server request lines: the message's field names, with
// zero-valued fields left out. Only for reading: nothing parses them. (The answers are
// logged as summaries, hbs_summary.h.)
#include <string>

#include "vigil3.pb.h"

namespace vigil {

// {"Ip":..,"SessionId":..,"TimeStamp":..,"Count":..}, zero values left out.
std::string HeartbeatAliveRequestJson(const vigil3::HeartbeatAliveRequest& r);
// {"Ip":..,"SessionId":..,"TimeStamp":..}, zero values left out.
std::string KernelLogConfRequestJson(const vigil3::KernelLogConfRequest& r);

}  // namespace vigil
