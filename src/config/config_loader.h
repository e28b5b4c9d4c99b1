#pragma once
#include <absl/status/status.h>
#include <absl/status/statusor.h>

#include <string>

#include "config/global_config.h"

namespace vigil {

// Parses a configuration document. Every section must be present; a value of the wrong
// JSON type (a fraction for an integer, a text for a number...) fails the whole document.
ConfigPtr ParseConfig(const std::string& text, std::string& err);

// Reads and checks the file `cfg` and remembers its path (ConfigFile); with `print` a
// success line is written to standard error. On failure the status message is the line to
// show on standard error, e.g.
//   [ERROR][config][LoadConfig] parse config file: PATH fail: ERROR
absl::StatusOr<ConfigPtr> ReadConfigFile(const std::string& cfg, bool print);

// Reads `cfg` and makes it the process's configuration as at start (ProcessConfig().Reset):
// the start-up and the command line's one-shot modes. On failure nothing changes.
absl::Status LoadConfig(const std::string& cfg, bool print);

// Path of the file last read.
std::string ConfigFile();

}  // namespace vigil
