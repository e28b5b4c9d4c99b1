/*
 * Forms the names of dated log files and reads the index back out of one. LogName puts index and
 * suffix after TodayLogPrefix; ParseIdx takes off the directory, matches prefix, eight digits and
 * suffix, and converts what lies between. ParseIdx sets the index only on success and the error
 * text only on failure.
 */
#include "log/log_name.h"

#include <re2/re2.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "log/format.h"

namespace vigil {

std::string TodayLogPrefix(const std::string& dir, const std::string& prefix, SysTime now) {
  time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{}/{}{}{:02d}{:02d}", dir, prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string LogName(const std::string& dir, const std::string& prefix, const std::string& suffix, int64_t idx,
                    SysTime now) {
  // The index follows the date with no separator, so ParseIdx depends on the date filling exactly
  // eight digits.
  return fmt::format("{}{}{}", TodayLogPrefix(dir, prefix, now), idx, suffix);
}

bool ParseIdx(const std::string& filename, const std::string& dir, const std::string& prefix, const std::string& suffix,
              int64_t& idx, std::string& err) {
  std::string rest = filename;
  if (!dir.empty()) {
    if (filename.find(dir) == std::string::npos) {
      err = "invalid log filename";
      return false;
    }
    // A name equal to the directory would make substr start past the end and throw.
    rest = filename.size() > dir.size() ? filename.substr(dir.size() + 1) : std::string();
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(prefix + "[0-9]{8}(.*)" + suffix, opts);
  std::string group;
  // A capturing group inside prefix or suffix raises the count above 1 and is refused.
  if (!re.ok() || re.NumberOfCapturingGroups() != 1 || !RE2::PartialMatch(rest, re, &group)) {
    err = "parse idx failed: invalid format";
    return false;
  }
  // strtoll sets errno on overflow but never clears it.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(group.c_str(), &end, 10);
  // Without the empty test, an empty group would pass as index 0.
  if (group.empty() || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) {
    err = fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", group);
    return false;
  }
  idx = v;
  return true;
}

}  // namespace vigil
