#pragma once
#include <nlohmann/json.hpp>

#include "config/global_config.h"

namespace vigil {

// The running configuration as JSON: every field of the tables in config/config_fields.h,
// in table order, under the table's names (so the plugin section comes as "Plugin").
nlohmann::ordered_json ConfigToJson(const GlobalConfig& c);

}  // namespace vigil
