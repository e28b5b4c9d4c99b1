#include "collect/port_check.h"

#include <fmt/format.h>

#include "procfs/text.h"

namespace vigil {

std::string PortCommand(uint32_t port) { return fmt::format("ss -tlnua 2>/dev/null|awk '$(NF-1)~/:{}$/'|wc -l", port); }

double ParsePortCount(std::string_view out) {
  double v = 0;
  if (!ParseFloat64(TrimSpace(out), v)) return 0;
  return v;
}

}  // namespace vigil
