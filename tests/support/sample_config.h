#pragma once
// A complete configuration document for tests; callers patch members before use.
#include <string>

#include <nlohmann/json.hpp>

#include "config/global_config.h"

namespace vigil::test_support {

nlohmann::ordered_json SampleConfigJson();
// Parses `doc` and makes it the current configuration.
ConfigPtr UseConfig(const nlohmann::ordered_json& doc);

}  // namespace vigil::test_support
