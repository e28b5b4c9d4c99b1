/*
 * Cuts a block of NUL-separated arguments into strings and keeps empty ones: "a\0\0b\0" gives "a",
 * "" and "b".
 */
#include "procfs/cmdline.h"

namespace vigil {

void SplitCmdline(std::string_view bytes, std::vector<std::string>& out) {
  out.clear();
  if (bytes.empty()) return;
  if (bytes.back() == '\0') bytes.remove_suffix(1);
  while (true) {
    size_t nul = bytes.find('\0');
    out.emplace_back(bytes.substr(0, nul));
    if (nul == std::string_view::npos) return;
    bytes.remove_prefix(nul + 1);
  }
}

}  // namespace vigil
