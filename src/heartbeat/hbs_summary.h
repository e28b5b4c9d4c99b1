#pragma once
// The bodies of the heartbeat-server answer lines. An answer is the server's text and may
// be of any size and hold any bytes, while it is logged on every call: so the line carries
// a summary (the counts, then the first items as JSON) whose cost does not grow with the
// answer, escaped and cut by LoggedBody.
#include <string>

#include "vigil3.pb.h"

namespace vigil {

// {"Items":N,"Processes":N,"Ports":N,"SessionId":..,"FirstItems":[{"Id":..,"Frequency":..,
// "ScriptName":..,"ScriptMD5":..,"MetricName":..,"ReportType":..,"ScriptTimeout":..,
// "DownloadDomainName":..},..],"FirstProcesses":[{"ProcessName":..,"ProcessType":..},..],
// "FirstPorts":[..]}; a list that does not fit ends in "...".
std::string MonitorItemsSummary(const vigil3::MonitorItemsResponse& r);
// {"Rules":N,"SessionId":..,"Items":[{"Id":..,"Name":..,"Content":..,"ShortName":..},..]};
// "Items" is null when there are no rules.
std::string KernelLogConfSummary(const vigil3::KernelLogConfResponse& r);
// {"Ip":..,"Count":..,"TimeStamp":..}
std::string HeartbeatAliveSummary(const vigil3::HeartbeatAliveResponse& r);
// The answer in protobuf text format.
std::string ReportVersionSummary(const vigil3::ReportVersionResponse& r);

}  // namespace vigil
