/*
 * Keeps one record per watched name and derives the tag its samples carry. getProcRecordByName
 * hands out the stored record or a fresh one, setProcRecord changes it in place for one pid, and a
 * fresh one is remembered only after Store.
 */
#include "collect/process_records.h"

#include <fmt/format.h>

#include <chrono>

#include "collect/process_match.h"
#include "log/log_text.h"
#include "log/logger.h"

namespace vigil {

using std::chrono::hours;

ProcHistoryWithName::ProcHistoryWithName(const MonitorProcess& p, Clock& clock)
    : Name(p.ProcessName),
      Type(p.ProcessType),
      Tag(fmt::format("process={},type={}", p.ProcessName, ProcessTypeText(p.ProcessType))),
      ThreadsMap(hours(1), hours(2), clock) {}

ProcessRecords::ProcessRecords(Clock& clock) : clock_(clock), ProcessDataMap(hours(8), hours(24), clock) {}

std::shared_ptr<ProcHistoryWithName> ProcessRecords::getProcRecordByName(const MonitorProcess& p, bool log) {
  if (auto stored = ProcessDataMap.Get(p.ProcessName)) {
    ProcHistoryWithName& r = **stored;
    r.newCreate = false;
    // The test is strict and runs only on lookup: a sixth new pid takes effect at the next lookup.
    // While the count stays above five, each lookup renews sleepTime.
    if (r.newThreadNum > kNewPidThreshold) {
      r.Tag = fmt::format("pid={},process={},type={}", -1, p.ProcessName, ProcessTypeText(p.ProcessType));
      r.status = false;
      r.sleepTime = UnixSeconds(clock_);
      if (log) {
        INFOF(
            "[funcs][getProcRecordByName] thread num more than threshold: %d, process tag be set as -1, name: "
            "%s\n",
            kNewPidThreshold, LoggedBody(p.ProcessName));
      }
    }
    return *stored;
  }
  return std::make_shared<ProcHistoryWithName>(p, clock_);
}

void ProcessRecords::setProcRecord(ProcHistoryWithName& r, int& stable, int32_t pid) {
  const std::string type = ProcessTypeText(r.Type);
  if (r.status) r.Tag = fmt::format("process={},pid={},type={}", r.Name, pid, type);
  // Pids of a fresh record are not counted, since all of them are new to it. The lookup must come
  // before Set, which makes the pid known.
  if (!r.newCreate) {
    const bool known = r.ThreadsMap.Get(pid).has_value();
    if (r.status && !known) {
      ++r.newThreadNum;
    } else if (!r.status && known) {
      ++stable;
    }
  }
  r.ThreadsMap.Set(pid, true);
  // Replaces the tag even on an active record: with sleepTime 1000, pid -1 holds through 1179.
  if (UnixSeconds(clock_) - r.sleepTime < kSleepTagSeconds) {
    r.Tag = fmt::format("process={},pid={},type={}", r.Name, -1, type);
  }
}

void ProcessRecords::Store(const std::shared_ptr<ProcHistoryWithName>& record) {
  ProcessDataMap.Set(record->Name, record);
}

}  // namespace vigil
