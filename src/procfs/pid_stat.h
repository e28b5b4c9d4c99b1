#pragma once
// /proc/PID/stat: the state, the parent, the CPU times and the start time of one process.
// The command name in parentheses may hold blanks and parentheses itself, so the fields
// are counted from the last ')'.
#include <cstdint>
#include <string>
#include <string_view>

namespace vigil {

struct PidStat {
  char State = 0;
  int32_t Ppid = 0;
  uint64_t Utime = 0;      // clock ticks
  uint64_t Stime = 0;      // clock ticks
  uint64_t StartTime = 0;  // clock ticks after boot
};

// False with `err` when the text is not a stat line (no closing parenthesis, too few
// fields, or a needed field that is not a number).
bool ParsePidStat(std::string_view text, PidStat& out, std::string& err);

// The clock ticks per second the kernel reports in these files.
inline constexpr uint64_t kTicksPerSecond = 100;

}  // namespace vigil
