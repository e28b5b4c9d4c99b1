#include "delivery/spool_files.h"

#include <algorithm>
#include <charconv>

namespace vigil {

bool ParseSpoolName(const std::string& name, int64_t& secs, std::string& err) {
  const char* b = name.data();
  const char* e = b + name.size();
  if (b != e && *b == '+') ++b;
  auto r = std::from_chars(b, e, secs);
  if (name.empty() || r.ec != std::errc() || r.ptr != e) {
    const char* why = r.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    err = "strconv.ParseInt: parsing \"" + name + "\": " + why;
    return false;
  }
  return true;
}

SpoolCounters& SpoolStats() {
  static SpoolCounters counters;
  return counters;
}

}  // namespace vigil
