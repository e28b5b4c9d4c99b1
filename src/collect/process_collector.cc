#include "collect/process_collector.h"

#include <fmt/format.h>

#include <array>

#include "collect/port_check.h"
#include "collect/process_match.h"
#include "log/log_text.h"
#include "log/logger.h"
#include "procfs/thread_count.h"

namespace vigil {

namespace {

// The per-entry info lines of a pass are written for this many entries; the rest are
// counted on one line.
constexpr size_t kLoggedEntries = 20;

// A watched entry as the log shows it, the name escaped and cut.
std::string EntryText(const MonitorProcess& p) {
  return fmt::format("ProcessName:\"{}\" ProcessType:{}", LoggedBody(p.ProcessName), p.ProcessType);
}

// The number of entries and the first of them, as one escaped line of at most about
// 1 KiB: the names come from the heartbeat server.
std::string ListHead(const std::vector<MonitorProcess>& v) {
  // Two bounds keep the text small whatever the list holds: no entry is added once the text has
  // passed the limit, and each name is cut before it is formatted. The text can therefore pass the
  // limit by no more than about one cut name and its labels.
  std::string s = "[";
  size_t i = 0;
  for (; i < v.size() && s.size() <= kLoggedBodyLimit; ++i) {
    if (i) s.push_back(' ');
    // A name longer than the line is cut before it is put together.
    const std::string_view name = std::string_view(v[i].ProcessName).substr(0, kLoggedBodyLimit + 1);
    s += fmt::format("ProcessName:\"{}\" ProcessType:{}", name, v[i].ProcessType);
  }
  // The dots stand for entries left out. When the last entry is the one that passes the limit, i
  // equals the size and the list closes normally.
  s += i < v.size() ? " ...]" : "]";
  return fmt::format("{} {}", v.size(), LoggedBody(s));
}

}  // namespace

ProcessCollector::ProcessCollector(const ProcessReader& reader, ShellRunner& shell, const PublishedMonitorLists& lists,
                                   const ProcessCpuTable& cpu, prometheus::Registry& registry, Clock& clock)
    : reader_(reader), shell_(shell), lists_(lists), cpu_(cpu), registry_(registry), clock_(clock), records_(clock) {}

GaugeVec& ProcessCollector::Alive() {
  // The gauge is built on first use, and call_once lets passes on different threads share that one
  // object.
  std::call_once(alive_once_, [this] {
    alive_ = std::make_unique<GaugeVec>(registry_, "process_alive", "", std::vector<std::string>{"process", "pid"});
  });
  return *alive_;
}

CollectResult ProcessCollector::ProcessMetricsSafe() {
  INFO("[ProcessMetricsSafe] start");
  MetricList out;
  const std::shared_ptr<const MonitorLists> lists = lists_.Current();
  const std::vector<MonitorProcess>& entries = lists->MonitorProcesses;
  INFO("MonitorProcesses", ListHead(entries));
  if (entries.empty()) {
    INFO("[ProcessMetricsSafe] end");
    return out;
  }
  // Listed only when something is watched: most hosts watch nothing, and the listing is
  // paid at every pass.
  absl::StatusOr<std::vector<int32_t>> all = reader_.List();
  if (!all.ok()) {
    ERRORF("[ProcessMetricsSafe] get all process info failed, err: %s", std::string(all.status().message()));
    return out;
  }
  // Every command line is read once per pass, whatever the number of entries.
  const ProcessTable table(*all, reader_);
  if (!table.status().ok()) {
    // The same failure for every entry: logged once, no entry gets samples.
    ERRORF("[funcs][getInfoByProcName] failed: %s\n", LoggedBody(std::string(table.status().message())));
    INFO("[ProcessMetricsSafe] end");
    return out;
  }
  const std::vector<std::vector<int32_t>> all_matches = table.MatchAll(entries);
  const int64_t now = UnixSeconds(clock_);
  size_t unlogged = 0, unlogged_empty = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const MonitorProcess& entry = entries[i];
    const std::vector<int32_t>& matches = all_matches[i];
    const bool logged = i < kLoggedEntries;
    if (logged) {
      INFO("monitorProcess", EntryText(entry));
    } else {
      ++unlogged;
    }
    std::shared_ptr<ProcHistoryWithName> record = records_.getProcRecordByName(entry, logged);
    if (matches.empty()) {
      out.push_back(NewMetricValue("sys.host.process.alive", "gauge", {record->Tag}, 0));
      Alive().With(entry.ProcessName, "").Set(0);
      if (logged) {
        INFOF("[funcs][ProcessMetricsSafe] get process bytes empty: %s\n", LoggedBody(entry.ProcessName));
      } else {
        ++unlogged_empty;
      }
      continue;
    }
    out.push_back(NewMetricValue("sys.host.process.alive", "gauge", {record->Tag}, 1));
    int stable = 0, total = 0;
    for (int32_t pid : matches) {
      records_.setProcRecord(*record, stable, pid);
      const std::vector<std::string> tags{record->Tag};
      auto failed = [](const char* what, const absl::Status& st) {
        ERRORF("[funcs][ProcessMetricsSafe] collect %s failed, err: %s\n", what, std::string(st.message()));
      };
      if (auto files = reader_.OpenFiles(pid); files.ok()) {
        out.push_back(NewMetricValue("sys.host.process.open.file", "gauge", tags, static_cast<double>(*files)));
      } else {
        failed("process open file", files.status());
      }
      if (auto created = reader_.CreateTimeMs(pid); created.ok()) {
        out.push_back(
            NewMetricValue("sys.host.process.etime", "gauge", tags, static_cast<double>(now - *created / 1000)));
      } else {
        failed("process execute time", created.status());
      }
      if (auto cpu = cpu_.getProcessStat(pid); cpu.ok()) {
        out.push_back(NewMetricValue("sys.host.process.cpu.usage", "gauge", tags, *cpu));
      } else {
        failed("process cpu usage", cpu.status());
      }
      if (auto mem = reader_.MemoryPercent(pid); mem.ok()) {
        out.push_back(NewMetricValue("sys.host.process.memory.usage", "gauge", tags, static_cast<double>(*mem)));
      } else {
        failed("sys.host.process.memory.usage", mem.status());
      }
      if (auto rss = reader_.ResidentBytes(pid); rss.ok()) {
        out.push_back(NewMetricValue("sys.host.process.rss", "gauge", tags, static_cast<double>(*rss)));
      } else {
        failed("sys.host.process.rss", rss.status());
      }
      out.push_back(NewMetricValue("sys.host.process.alive", "gauge", tags, 1));
      Alive().With(entry.ProcessName, std::to_string(pid)).Set(1);
      ++total;
    }
    if (stable == total) {
      record->status = true;
      record->newThreadNum = 0;
      if (logged) {
        INFOF("[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: %s, stable proc num %d, sleep %d\n",
              LoggedBody(entry.ProcessName), stable, record->sleepTime);
      }
    }
    records_.Store(record);
  }
  if (unlogged != 0) {
    INFOF("[ProcessMetricsSafe] %d more monitored entries not logged one by one, %d of them without a process",
          unlogged, unlogged_empty);
  }
  INFO("[ProcessMetricsSafe] end");
  return out;
}

CollectResult ProcessCollector::ProcessStatus() {
  absl::StatusOr<std::vector<int32_t>> all = reader_.List();
  if (!all.ok()) {
    ERRORF("[ProcessStatus] get all process info failed, err: %s", std::string(all.status().message()));
    return std::nullopt;
  }
  // One slot for each possible byte, so any state letter is a valid index without a check. The
  // cast to unsigned char matters where char is signed, since a byte above 127 would otherwise
  // give a negative index.
  std::array<int64_t, 256> counts{};
  for (int32_t pid : *all) {
    // One read per process: the state letter of stat is the one status shows on its
    // "State:" line (the kernel prints both from the same task state).
    absl::StatusOr<PidStat> st = reader_.Stat(pid);
    // A process may end between the listing and this read; it is left out and the others are still
    // counted.
    if (!st.ok()) {
      ERRORF("[processStatus] get process status failed, err: %s", std::string(st.status().message()));
      continue;
    }
    // On Linux pid 2 is the parent of the kernel threads. Its own parent is 0, so pid 2 itself
    // passes this test and is counted.
    if (st->Ppid == 2) {
      DEBUGF("[processStatus] kernel process %s", fmt::format("{{\"pid\":{}}}", pid));
      continue;
    }
    ++counts[static_cast<unsigned char>(st->State)];
  }
  static constexpr std::pair<char, const char*> kProcessStatusMetricMap[] = {
      {'R', "sys.host.process.count.status.r"},
      {'D', "sys.host.process.count.status.d"},
      {'S', "sys.host.process.count.status.s"},
      {'Z', "sys.host.process.count.status.z"},
  };
  MetricList out;
  // All four states are reported, with 0 where no process is in one. Other letters were counted
  // above but yield no sample.
  for (const auto& [letter, metric] : kProcessStatusMetricMap) {
    out.push_back(NewMetricValue(metric, "gauge", {}, static_cast<double>(counts[static_cast<unsigned char>(letter)])));
  }
  return out;
}

CollectResult ProcessCollector::PortMetrics() {
  MetricList out;
  // The list is read once per pass: a withdrawn list is seen by the next pass.
  const std::shared_ptr<const MonitorLists> lists = lists_.Current();
  // With no port to watch, the listing program is not started at all.
  if (lists->Ports.empty()) return out;
  // One listing counted for every port, however many are watched.
  CmdRun run = shell_.RunProgram(PortListingArgv(), shell_.LongLimit());
  // A time-out is only logged; run.error decides whether the pass goes on. A run that timed out
  // without an error is counted from what it had printed.
  if (run.timed_out) ERRORF("[sys][PortMetrics] exec cmd:%s timeout, killed", kPortListingCommand);
  if (!run.error.ok()) {
    ERRORF("[sys][PortMetrics] exec cmd:%s failed, error:%s", kPortListingCommand, run.error_text);
    return out;
  }
  const PortCounts counts(run.out);  // partial after a time-out
  out.reserve(lists->Ports.size());
  // The line count is reduced to 0 or 1: a port with three lines reports 1. Samples follow the
  // order of the watched list.
  for (uint32_t port : lists->Ports) {
    out.push_back(
        NewMetricValue("sys.host.port.alive", "gauge", {fmt::format("port={}", port)}, counts.Of(port) != 0 ? 1 : 0));
  }
  return out;
}

CollectResult ProcessCollector::ProcessPercent() {
  absl::StatusOr<ThreadCount> c = ProcessPercentThread(reader_.root());
  if (!c.ok()) {
    ERROR("[funcs][ProcessPercent] get process percent failed:", std::string(c.status().message()));
    return std::nullopt;
  }
  // Both samples come from the same ThreadCount, so the share and the count describe one reading.
  MetricList out;
  out.push_back(NewMetricValue("sys.host.process.count.percent", "gauge", {}, c->UsedPercent));
  out.push_back(NewMetricValue("sys.host.process.count", "gauge", {}, c->Count));
  return out;
}

CollectorTable ProcessCollector::Collectors() {
  return {
      {"ProcessMetricsSafe", [this] { return ProcessMetricsSafe(); }},
      {"ProcessStatus", [this] { return ProcessStatus(); }},
      {"PortMetrics", [this] { return PortMetrics(); }},
      {"ProcessPercent", [this] { return ProcessPercent(); }},
  };
}

}  // namespace vigil
