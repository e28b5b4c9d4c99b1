/*
 * Picks the needed fields of a stat line by position. The output is reset first and State and Ppid
 * are stored last, so after a failure State is 0, though times already converted may remain.
 */
#include "procfs/pid_stat.h"

#include <cstdint>

#include "procfs/text.h"

namespace vigil {

bool ParsePidStat(std::string_view text, PidStat& out, std::string& err) {
  out = PidStat{};
  // For "7 (a) b) S 1 ..." the last parenthesis leaves " S 1 ...", so f[0] is "S" and f[1] is "1".
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) {
    err = "stat: no command name";
    return false;
  }
  // Fields after the name: 0 state, 1 ppid, ..., 11 utime, 12 stime, ..., 19 starttime.
  std::string_view rest = text.substr(close + 1);
  std::string_view f[20];
  for (auto& field : f) {
    field = FirstField(rest, &rest);
    if (field.empty()) {
      err = "stat: too few fields";
      return false;
    }
  }
  if (f[0].size() != 1) {
    err = "stat: bad state field \"" + std::string(f[0]) + "\"";
    return false;
  }
  int64_t ppid = 0;
  if (!ParseInt64(f[1], ppid, &err) || !ParseUint64(f[11], out.Utime, &err) || !ParseUint64(f[12], out.Stime, &err) ||
      !ParseUint64(f[19], out.StartTime, &err)) {
    return false;
  }
  if (ppid < INT32_MIN || ppid > INT32_MAX) {
    err = "stat: parent out of range";
    return false;
  }
  out.State = f[0][0];
  out.Ppid = static_cast<int32_t>(ppid);
  return true;
}

}  // namespace vigil
