#pragma once
// The parts of one log line: levels and their tags, the header of date, time and level,
// and the finished line as a sink receives it.
#include <string>
#include <string_view>

#include "util/clock.h"

namespace vigil {

enum LogLevel : int { kNone = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kPanic = 5, kFatal = 6 };

// Header parts.
inline constexpr int kLdate = 1, kLtime = 2, kLmicroseconds = 4, kLlevel = 64;
inline constexpr int kLstdFlags = kLdate | kLtime | kLmicroseconds | kLlevel;

std::string_view LevelTag(int level);
// "DEBUG"/"debug" 1, "INFO"/"info" 2, "WARN"/"warn" 3, "ERROR"/"error" 4, anything else 2.
int LevelFromName(std::string_view name);
// Header for a line at `level` written at `now` (local time).
std::string FormatHeader(std::string_view prefix, int flag, int level, SysTime now);
// The header followed by `text` and a line end, unless `text` is empty or ends in one
// already (an empty text gives the header alone).
std::string FormatLine(std::string_view prefix, int flag, int level, SysTime now, std::string_view text);

}  // namespace vigil
