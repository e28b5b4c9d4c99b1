/*
 * Loads the configuration document of the source tree and installs parsed documents process-wide,
 * so a test can patch the JSON in between.
 */
#include "support/sample_config.h"
#include "config/runtime_config.h"

#include <stdexcept>

#include "config/config_loader.h"
#include "support/temp_dir.h"

namespace vigil::test_support {

nlohmann::ordered_json SampleConfigJson() {
  return nlohmann::ordered_json::parse(ReadFile(std::string(VIGIL_SOURCE_DIR) + "/etc/cfg.json"));
}

ConfigPtr UseConfig(const nlohmann::ordered_json& doc) {
  std::string err;
  auto cfg = ParseConfig(doc.dump(), err);
  if (!cfg) throw std::runtime_error("bad test configuration: " + err);
  // A rejected document throws before this, leaving the current configuration in place.
  ProcessConfig().Reset(cfg);
  return cfg;
}

}  // namespace vigil::test_support
