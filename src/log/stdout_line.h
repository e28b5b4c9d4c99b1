#pragma once
// A line to standard output, written and flushed at once (the text ends with its line
// break).
#include <string>

namespace vigil {

void PrintToStdout(const std::string& line);

}  // namespace vigil
