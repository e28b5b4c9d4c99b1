/*
 * Goes through stdio, keeping its order with other stdio output.
 */
#include "log/stdout_line.h"

#include <cstdio>

namespace vigil {

void PrintToStdout(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vigil
