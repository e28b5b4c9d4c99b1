#pragma once
// Which processes a watched name stands for (getInfoByProcName). Type 1 ("cmd"): the last
// path element of the program equals the name. Type 2 ("arg"): the arguments joined with
// blanks contain the name. The name is only compared, as plain text.
#include <absl/status/statusor.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collect/monitor_lists.h"
#include "procfs/process_reader.h"

namespace vigil {

// "cmd" for 1, "arg" for 2, empty for any other number.
std::string ProcessTypeText(int32_t type);

// Whether one command line matches. A command line of exactly one element holding
// blanks (a program that rewrote its arguments into one string) is split at every single
// blank first.
bool CmdlineMatches(const MonitorProcess& p, std::vector<std::string> cmdline);

// The matching pids of `all`, in list order. A process that ended meanwhile is logged
// and skipped; any other failure to read a command line ends the search with that error.
absl::StatusOr<std::vector<int32_t>> getInfoByProcName(const MonitorProcess& p, const std::vector<int32_t>& all,
                                                       const ProcessReader& reader);

}  // namespace vigil
