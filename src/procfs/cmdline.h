#pragma once
// /proc/PID/cmdline: the arguments of a process, separated by NUL bytes.
#include <string>
#include <string_view>
#include <vector>

namespace vigil {

// Splits at NUL bytes after dropping one trailing NUL; an empty text (a kernel thread)
// gives an empty list. `out` is cleared and refilled.
void SplitCmdline(std::string_view bytes, std::vector<std::string>& out);

}  // namespace vigil
