#pragma once
#include <nlohmann/json.hpp>

#include "config/global_config.h"

namespace vigil {

// The running configuration as JSON: every field present, in the record's order, the
// plugin section under "Plugin", absent sections as null.
nlohmann::ordered_json ConfigToJson(const GlobalConfig& c);

}  // namespace vigil
