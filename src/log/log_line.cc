/*
 * Builds the text of one log line: prefix, local date and time, and level tag as the flag bits
 * ask, then the message. FormatLine starts from FormatHeader, which takes the tag from LevelTag.
 * Nothing here keeps state between calls.
 */
#include "log/log_line.h"

#include <ctime>

#include "log/format.h"

namespace vigil {

std::string_view LevelTag(int level) {
  static constexpr std::string_view tags[] = {"", "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[PANIC]", "[FATAL]"};
  // Tested before the lookup because the number indexes the table directly: 4 gives "[ERROR]",
  // while -1 or 7 gives nothing.
  if (level < 0 || level > 6) return "";
  return tags[level];
}

int LevelFromName(std::string_view name) {
  if (name == "DEBUG" || name == "debug") return kDebug;
  if (name == "INFO" || name == "info") return kInfo;
  if (name == "WARN" || name == "warn") return kWarn;
  if (name == "ERROR" || name == "error") return kError;
  return kInfo;
}

std::string FormatHeader(std::string_view prefix, int flag, int level, SysTime now) {
  std::string h(prefix);
  if (flag & (kLdate | kLtime)) {
    time_t secs = std::chrono::system_clock::to_time_t(now);
    struct tm tm {};
    localtime_r(&secs, &tm);
    if (flag & kLdate) h += fmt::format("[{}-{:02d}-{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    if (flag & kLtime) {
      std::string micro;
      if (flag & kLmicroseconds) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
        // A time before 1970 leaves a negative remainder; -1 becomes 999999.
        if (us < 0) us += 1000000;
        micro = fmt::format(".{}", us);
      }
      h += fmt::format("{:02d}:{:02d}:{:02d}{}] ", tm.tm_hour, tm.tm_min, tm.tm_sec, micro);
    }
  }
  if (flag & kLlevel) h += LevelTag(level);
  return h;
}

std::string FormatLine(std::string_view prefix, int flag, int level, SysTime now, std::string_view text) {
  std::string line = FormatHeader(prefix, flag, level, now);
  line.append(text);
  // The empty test comes first because back() must not be called on an empty text.
  if (!text.empty() && text.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace vigil
