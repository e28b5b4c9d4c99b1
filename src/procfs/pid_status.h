#pragma once
// /proc/PID/status and /proc/PID/statm: the state letter and the resident pages.
#include <cstdint>
#include <string_view>

namespace vigil {

// The first letter of the value of the "State:" line ("S" of "State:\tS (sleeping)");
// empty when there is no such line or it has no value.
std::string_view StateLetter(std::string_view status_text);

// The second field of statm (resident pages); false when it is missing or not a number.
bool ParseStatmResident(std::string_view statm_text, uint64_t& pages);

}  // namespace vigil
