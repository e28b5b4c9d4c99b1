#include "collect/process_collector.h"

#include <fmt/format.h>

#include <array>

#include "collect/port_check.h"
#include "collect/process_match.h"
#include "log/logger.h"
#include "procfs/thread_count.h"

namespace vigil {

namespace {

std::string EntryText(const MonitorProcess& p) {
  return fmt::format("ProcessName:\"{}\" ProcessType:{}", p.ProcessName, p.ProcessType);
}

std::string ListText(const std::vector<MonitorProcess>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s.push_back(' ');
    s += EntryText(v[i]);
  }
  s.push_back(']');
  return s;
}

}  // namespace

ProcessCollector::ProcessCollector(const ProcessReader& reader, ShellRunner& shell, const PublishedMonitorLists& lists,
                                   const ProcessCpuTable& cpu, prometheus::Registry& registry, Clock& clock)
    : reader_(reader), shell_(shell), lists_(lists), cpu_(cpu), registry_(registry), clock_(clock), records_(clock) {}

GaugeVec& ProcessCollector::Alive() {
  std::call_once(alive_once_, [this] {
    alive_ = std::make_unique<GaugeVec>(registry_, "process_alive", "", std::vector<std::string>{"process", "pid"});
  });
  return *alive_;
}

CollectResult ProcessCollector::ProcessMetricsSafe() {
  INFO("[ProcessMetricsSafe] start");
  MetricList out;
  absl::StatusOr<std::vector<int32_t>> all = reader_.List();
  if (!all.ok()) {
    ERRORF("[ProcessMetricsSafe] get all process info failed, err: %s", std::string(all.status().message()));
    return out;
  }
  const std::shared_ptr<const MonitorLists> lists = lists_.Current();
  INFO("MonitorProcesses", ListText(lists->MonitorProcesses));
  for (const MonitorProcess& entry : lists->MonitorProcesses) {
    INFO("monitorProcess", EntryText(entry));
    std::shared_ptr<ProcHistoryWithName> record = records_.getProcRecordByName(entry);
    absl::StatusOr<std::vector<int32_t>> matches = getInfoByProcName(entry, *all, reader_);
    if (!matches.ok()) {
      ERRORF("[funcs][getInfoByProcName] failed: %s\n", std::string(matches.status().message()));
      continue;
    }
    if (matches->empty()) {
      out.push_back(NewMetricValue("sys.host.process.alive", "gauge", {record->Tag}, 0));
      Alive().With(entry.ProcessName, "").Set(0);
      INFOF("[funcs][ProcessMetricsSafe] get process bytes empty: %s\n", entry.ProcessName);
      continue;
    }
    out.push_back(NewMetricValue("sys.host.process.alive", "gauge", {record->Tag}, 1));
    int stable = 0, total = 0;
    const int64_t now = UnixSeconds(clock_);
    for (int32_t pid : *matches) {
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
      INFOF("[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: %s, stable proc num %d, sleep %d\n",
            entry.ProcessName, stable, record->sleepTime);
    }
    records_.Store(record);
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
  std::array<int64_t, 256> counts{};
  for (int32_t pid : *all) {
    // One read per process: the state letter of stat is the one status shows on its
    // "State:" line (the kernel prints both from the same task state).
    absl::StatusOr<PidStat> st = reader_.Stat(pid);
    if (!st.ok()) {
      ERRORF("[processStatus] get process status failed, err: %s", std::string(st.status().message()));
      continue;
    }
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
  for (const auto& [letter, metric] : kProcessStatusMetricMap) {
    out.push_back(NewMetricValue(metric, "gauge", {}, static_cast<double>(counts[static_cast<unsigned char>(letter)])));
  }
  return out;
}

CollectResult ProcessCollector::PortMetrics() {
  MetricList out;
  const std::shared_ptr<const MonitorLists> lists = lists_.Current();
  for (uint32_t port : lists->Ports) {
    const std::string cmd = PortCommand(port);
    CmdRun run = shell_.Run(cmd, shell_.LongLimit());
    if (run.timed_out) ERRORF("[sys][PortMetrics] exec cmd:%s timeout, killed", cmd);
    if (!run.error.ok()) {
      ERRORF("[sys][PortMetrics] exec cmd:%s failed, error:%s", cmd, run.error_text);
      return out;
    }
    const double count = ParsePortCount(run.out);
    out.push_back(NewMetricValue("sys.host.port.alive", "gauge", {fmt::format("port={}", port)}, count != 0 ? 1 : 0));
  }
  return out;
}

CollectResult ProcessCollector::ProcessPercent() {
  absl::StatusOr<ThreadCount> c = ProcessPercentThread(reader_.root());
  if (!c.ok()) {
    ERROR("[funcs][ProcessPercent] get process percent failed:", std::string(c.status().message()));
    return std::nullopt;
  }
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
