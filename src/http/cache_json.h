#pragma once
// The collector histories shown by "/api/cache".
#include <array>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "procfs/diskstats.h"
#include "procfs/proc_stat.h"

namespace vigil {

// device -> [newest, previous], each sample with its field names as keys.
nlohmann::ordered_json DiskCacheJson(const std::map<std::string, std::array<std::optional<DiskStats>, 2>>& m);
// [newest, previous] readings of /proc/stat.
nlohmann::ordered_json ProcCacheJson(const std::array<std::optional<ProcStat>, 2>& p);

}  // namespace vigil
