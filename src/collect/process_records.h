#pragma once
// What the agent remembers about each watched process name between collections, and the
// tags that follow from it. A name whose processes keep getting new pids (more than five
// new ones while active) is put to sleep: all its samples carry pid -1, so that churning
// pids do not make a new series every time. It wakes in the first collection that finds
// only known pids; for 180 seconds after it last (re-)entered the sleep the tags still
// carry pid -1.
//
// Only the task of the process collector reads and writes the records; the maps are safe
// for concurrent use all the same.
#include <cstdint>
#include <memory>
#include <string>

#include "collect/monitor_lists.h"
#include "util/clock.h"
#include "util/expiring_map.h"

namespace vigil {

struct ProcHistoryWithName {
  ProcHistoryWithName(const MonitorProcess& p, Clock& clock);

  std::string Name;
  int32_t Type = 0;
  std::string Tag;
  // Pids seen for this name; an entry lives 1 hour after its last refresh.
  ExpiringMap<int32_t, bool> ThreadsMap;
  int64_t sleepTime = 0;  // Unix seconds of the last entry into the sleep state
  int newThreadNum = 0;   // pids met for the first time while active
  bool status = true;     // true: active, false: sleep
  bool newCreate = true;  // until the record is looked up in a later collection
};

// More new pids than this put an active record to sleep.
inline constexpr int kNewPidThreshold = 5;
// How long after entering the sleep the tags keep pid -1.
inline constexpr int64_t kSleepTagSeconds = 180;

class ProcessRecords {
 public:
  explicit ProcessRecords(Clock& clock = SystemClock());

  // The stored record of the name (its newCreate cleared; put to sleep when too many new
  // pids were counted), or a new record that is not stored yet. `log`: whether the
  // sleep is logged (the collector logs the first entries of a pass one by one).
  std::shared_ptr<ProcHistoryWithName> getProcRecordByName(const MonitorProcess& p, bool log = true);
  // Updates the record for one matching pid; counts a known pid of a sleeping record in
  // `stable`.
  void setProcRecord(ProcHistoryWithName& record, int& stable, int32_t pid);
  // Stores the record under its name for 8 hours.
  void Store(const std::shared_ptr<ProcHistoryWithName>& record);

 private:
  Clock& clock_;
  ExpiringMap<std::string, std::shared_ptr<ProcHistoryWithName>> ProcessDataMap;
};

}  // namespace vigil
