/*
 * Splits a time into whole seconds and nanoseconds, then prints local time with the offset in
 * force at that moment.
 */
#include "util/time_text.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace vigil {

namespace {

std::string Format(SysTime t, bool fraction) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = since / 1'000'000'000;
  int64_t nanos = since % 1'000'000'000;
  // Division truncates toward zero, so times before the epoch need a borrow: -1 ns becomes second
  // -1 plus 999999999 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string frac;
  // A non-zero digit is certain here, so the trimming stops before the point: 120000000 gives
  // ".12".
  if (fraction && nanos > 0) {
    frac = fmt::format(".{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  // The sign is written apart from the absolute value: -12600 s gives "-03:30".
  const long off = tm.tm_gmtoff;
  const std::string zone = off == 0 ? "Z"
                                    : fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', std::labs(off) / 3600,
                                                  (std::labs(off) % 3600) / 60);
  return fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac, zone);
}

}  // namespace

std::string Rfc3339Nano(SysTime t) { return Format(t, true); }
std::string Rfc3339(SysTime t) { return Format(t, false); }

}  // namespace vigil
