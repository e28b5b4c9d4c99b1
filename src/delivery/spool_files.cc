/*
 * Turns spool file names into start seconds, which also key the mutex-guarded set telling
 * re-senders which files are finished early.
 */
#include "delivery/spool_files.h"

#include <algorithm>
#include <charconv>

namespace vigil {

bool ParseSpoolName(const std::string& name, int64_t& secs, std::string& err) {
  const char* b = name.data();
  const char* e = b + name.size();
  // from_chars accepts a leading minus but not a plus.
  if (b != e && *b == '+') ++b;
  auto r = std::from_chars(b, e, secs);
  // Trailing text fails too: "17x" returns false yet leaves 17 in secs.
  if (name.empty() || r.ec != std::errc() || r.ptr != e) {
    const char* why = r.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    err = "strconv.ParseInt: parsing \"" + name + "\": " + why;
    return false;
  }
  return true;
}

void FileStates::MarkClosed(int64_t name) {
  std::lock_guard lk(closed_mu_);
  // The set is ordered, so trimming drops the earliest start seconds first.
  closed_.insert(name);
  while (closed_.size() > kMaxClosed) closed_.erase(closed_.begin());
}

bool FileStates::IsClosed(int64_t name) const {
  std::lock_guard lk(closed_mu_);
  return closed_.contains(name);
}

SpoolCounters& SpoolStats() {
  static SpoolCounters counters;
  return counters;
}

}  // namespace vigil
