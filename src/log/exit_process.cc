/*
 * Stops a rotating file logger if there is one, then flushes stdio by hand because _Exit does not.
 */
#include "log/exit_process.h"

#include <cstdio>
#include <cstdlib>

#include "log/logger.h"

namespace vigil {

void ExitProcess(int status) {
  if (auto g = Glogger(); g && g->IsRotating()) g->Rotating()->Stop();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace vigil
