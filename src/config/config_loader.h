#pragma once
#include <absl/status/status.h>

#include <string>

#include "config/global_config.h"

namespace vigil {

// Parses a configuration document. Every section must be present; a value of the wrong
// JSON type (a fraction for an integer, a text for a number...) fails the whole document.
ConfigPtr ParseConfig(const std::string& text, std::string& err);

// Loads `cfg` and makes it current; with `print` a success line is written to standard
// error. On failure the current record is untouched and the status message is the line
// to show on standard error, e.g.
//   [ERROR][config][LoadConfig] parse config file: PATH fail: ERROR
absl::Status LoadConfig(const std::string& cfg, bool print);

}  // namespace vigil
