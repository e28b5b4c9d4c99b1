#pragma once
// The lines of "ps aux" that mention a watched name, and the pids in them.
#include <cstdint>
#include <string_view>
#include <vector>

namespace vigil {

// The lines of `text` that contain `process` anywhere (getProcessBytes), in order.
std::vector<std::string_view> getProcessBytes(std::string_view text, std::string_view process);

// The lines of `text` that contain at least one of `names` anywhere, in order: the lines
// getProcessBytes gives for each name, each line once, found in one scan of the text.
std::vector<std::string_view> LinesHoldingAny(std::string_view text, const std::vector<std::string_view>& names);

// The pids (field 1) of the lines with at least four fields; a field 1 that is not a
// number is logged and the line skipped.
std::vector<int32_t> PidsOfPsLines(const std::vector<std::string_view>& lines);

}  // namespace vigil
