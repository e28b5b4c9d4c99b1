#pragma once
// analysisKlogString: picks the kernel's lines out of a syslog file. A line is the month,
// the day (a day below 10 padded with a second blank), the time of day, the host name, the
// facility field "kernel:", the kernel's own time in brackets and the message:
//   Jan  5 10:00:00 host kernel: [12345.678901] EXT4-fs error ...
//   Jan 15 10:00:00 host kernel: [12345.678901] EXT4-fs error ...
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vigil {

struct klogInfo {
  int64_t timeStamp = 0;  // the line's time, read in the given year and the local zone
  std::string facility;   // always "kernel"
  std::string message;    // what the rules are matched against
};

// The analysed line, or nothing when it is not a kernel line (too few fields, another
// facility, no valid "Jan _2 15:04:05" time stamp, or nothing after the facility of a
// padded-day header). The message is the rest of the line after the kernel time (a field
// containing "[digits.digits]"), or from that field on when it holds no such time, with the
// line's own spacing.
std::optional<klogInfo> analysisKlogString(std::string_view text, int year);
// The same in the current year.
std::optional<klogInfo> analysisKlogString(std::string_view text);

}  // namespace vigil
