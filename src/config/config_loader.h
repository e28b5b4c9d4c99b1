#pragma once
#include <string>

#include "config/global_config.h"

namespace vigil {

// Parses a configuration document. Every section must be present; a value of the wrong
// JSON type (a fraction for an integer, a text for a number...) fails the whole document.
ConfigPtr ParseConfig(const std::string& text, std::string& err);

// Loads `cfg` and makes it current. On failure sets `message` to the loader's error line
// and leaves the current record untouched.
bool TryLoadConfig(const std::string& cfg, bool print, std::string& message);

// Loads `cfg` and makes it current, or writes the error line and ends the process with
// status 1. With `print` a success line is written to standard error.
void LoadConfig(const std::string& cfg, bool print);

}  // namespace vigil
