/*
 * Builds host-wide samples from proc files, the output of ss and top, and the spool directory.
 * Where a tool is needed, an inner method runs it and returns parsed data or a status, and the
 * outer collector logs a failure and turns the data into samples. No list (nullopt) stands for a
 * failed or empty collection, except for the spool size, which is reported as 0 instead. Nothing
 * is kept from one call to the next, so the collectors need no particular order.
 */
#include "collect/host_counters_collector.h"

#include <sys/stat.h>

#include <absl/status/status.h>
#include <fmt/format.h>

#include "collect/open_file_limits.h"
#include "collect/pipeline_rules.h"
#include "collect/socket_summary.h"
#include "config/global_config.h"
#include "log/logger.h"
#include "procfs/text.h"

namespace vigil {

HostCountersCollector::HostCountersCollector(const HostRoot& root, ShellRunner& shell, const RuntimeConfig& config)
    : root_(root), shell_(shell), config_(config) {}

// Reads three sources in turn; the first failure ends the call without a list, except that a
// limits file without a matching rule is accepted. With 2048 handles in use, file-max 800000 and
// the rule "* hard nofile 65536", the samples are used 2048, max 65536 and the fraction 0.03125.
CollectResult HostCountersCollector::OpenFileNum() {
  auto number = [](const std::string& s, double& v, const char* what) {
    std::string err;
    if (ParseFloat64(s, v, &err)) return true;
    ERRORF("[funcs][OpenFileNum] %s ParseFloat error: %s", what, err);
    return false;
  };
  auto nr = getSysOpenFileStat(root_.proc + "/sys/fs/file-nr", 0);
  if (!nr.ok()) {
    ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: %s", std::string(nr.status().message()));
    return std::nullopt;
  }
  double used = 0;
  if (!number((*nr)[0], used, "open file used")) return std::nullopt;
  auto fmax = getSysOpenFileStat(root_.proc + "/sys/fs/file-max", 0);
  if (!fmax.ok()) {
    ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: %s", std::string(fmax.status().message()));
    return std::nullopt;
  }
  double globalMax = 0;
  if (!number((*fmax)[0], globalMax, "open file max global")) return std::nullopt;
  // Starts at the global value, so the minimum below changes nothing when no rule is found.
  double localMax = globalMax;
  auto rule = getSysOpenFileStat(root_.etc + "/security/limits.conf", 1);
  if (rule.ok()) {
    // Index 3 exists because mode 1 returns only lines of exactly four fields.
    if (!number((*rule)[3], localMax, "open file max local")) return std::nullopt;
  } else if (!IsLimitUnable(rule.status())) {
    ERRORF("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: %s", std::string(rule.status().message()));
    return std::nullopt;
  }
  // The lower limit wins: file-max 100000 with a rule of 655360 gives 100000. A result of 0 makes
  // the fraction below 0 instead of dividing by zero.
  const double max = std::min(globalMax, localMax);
  MetricList out;
  out.push_back(NewMetricValue("sys.host.open.file.used", "gauge", {}, used));
  // A fraction, not a percentage: below 5 % it reads 0.0 after rounding.
  out.push_back(NewMetricValue("sys.host.open.file.used.percent", "gauge", {}, max != 0 ? used / max : 0));
  out.push_back(NewMetricValue("sys.host.open.file.max", "gauge", {}, max));
  return out;
}

absl::StatusOr<std::map<std::string, double>> HostCountersCollector::SocketStatSummary() {
  const std::string shown = ArgvText(SocketListingArgv());
  CmdRun run = shell_.RunProgram(SocketListingArgv(), shell_.Limit());
  // A timeout only adds this log line; whether the call fails is decided by run.error alone.
  if (run.timed_out) ERRORF("[sys][SocketStatSummary] exec cmd:%s timeout, killed", shown);
  if (!run.error.ok()) {
    ERRORF("[sys][SocketStatSummary] exec cmd:%s failed, error:%s", shown, run.error_text);
    return run.error;
  }
  return SocketStateCounts(run.out);
}

CollectResult HostCountersCollector::SocketStatSummaryMetrics() {
  auto counts = SocketStatSummary();
  if (!counts.ok()) {
    ERROR("[funcs][SocketStatSummaryMetrics] get ss info failed:", std::string(counts.status().message()));
    return std::nullopt;
  }
  MetricList out;
  // operator[] inserts 0 for a state that ss did not list, so all three samples are sent even when
  // no connection is in that state.
  out.push_back(NewMetricValue("sys.host.tcp.establish.count", "gauge", {}, (*counts)["ESTAB"]));
  out.push_back(NewMetricValue("sys.host.tcp.timewait.count", "gauge", {}, (*counts)["TIME-WAIT"]));
  out.push_back(NewMetricValue("sys.host.tcp.closewait.count", "gauge", {}, (*counts)["CLOSE-WAIT"]));
  return out;
}

// Only a name ending in "+" costs a read of the status file. If the process has exited by then,
// the shortened name stays.
std::string HostCountersCollector::postProcessName(const std::string& process, uint32_t pid) {
  if (process.empty() || process.back() != '+') return process;
  const std::string name = StatusNameField(root_.proc, pid);
  return name.empty() ? process : name;
}

absl::StatusOr<std::vector<TopUsage>> HostCountersCollector::TopProcesses() {
  const std::string shown = ArgvText(TopArgv());
  CmdRun run = shell_.RunProgram(TopArgv(), shell_.LongLimit());
  if (run.timed_out) ERRORF("[sys][Top] exec cmd:%s timeout, killed", shown);
  if (!run.error.ok()) {
    ERRORF("[sys][Top] exec cmd:%s failed, error:%s", shown, run.error_text);
    return run.error;
  }
  std::vector<TopUsage> out;
  for (const TopRow& row : ParseTopTable(FirstLines(run.out, kTopLines))) {
    std::string err;
    uint64_t pid = 0;
    // The range test runs only after a successful parse. A pid of 4294967296 parses but does not
    // fit 32 bits, so err is still empty and the message is built here. A bad row is dropped and
    // the others are kept.
    if (!ParseUint64(row.Pid, pid, &err) || pid > UINT32_MAX) {
      if (err.empty()) err = "strconv.ParseFloat: parsing \"" + row.Pid + "\": value out of range";
      ERROR("[sys][top] strconv.ParseFloat failed:", err);
      continue;
    }
    TopUsage u;
    u.Pid = static_cast<uint32_t>(pid);
    // This is 0 when the fd directory cannot be opened, for example because the process ended
    // after top ran.
    u.File = static_cast<double>(DescriptorDirLines(root_.proc, u.Pid));
    if (!ParseFloat64(row.Cpu, u.Cpu, &err) || !ParseFloat64(row.Mem, u.Mem, &err)) {
      ERROR("[sys][top] strconv.ParseFloat failed:", err);
      continue;
    }
    u.User = row.User;
    u.Process = postProcessName(row.Command, u.Pid);
    out.push_back(std::move(u));
  }
  return out;
}

CollectResult HostCountersCollector::Top() {
  auto top = TopProcesses();
  if (!top.ok()) {
    ERROR("[funcs][Top] get top5 info failed:", std::string(top.status().message()));
    return std::nullopt;
  }
  // A run of top without a usable row also gives no list, but without the log line above.
  if (top->empty()) return std::nullopt;
  MetricList out;
  for (const TopUsage& u : *top) {
    // All three pairs share one tag string, such as "pid=812,process=nginx,user=www", and the
    // three samples of a process carry the same one.
    const std::vector<std::string> tags{fmt::format("pid={},process={},user={}", u.Pid, u.Process, u.User)};
    out.push_back(NewMetricValue("sys.host.topprocess.cpu.usage", "gauge", tags, u.Cpu));
    out.push_back(NewMetricValue("sys.host.topprocess.memory.usage", "gauge", tags, u.Mem));
    out.push_back(NewMetricValue("sys.host.topprocess.open.file", "gauge", tags, u.File));
  }
  return out;
}

CollectResult HostCountersCollector::FilledDataMetrics() {
  double volume = 0;
  const ConfigPtr cfg = config_.Current();
  const std::string dir = cfg ? cfg->resend.datadir : std::string();
  struct stat st;
  // Checking with stat first keeps a missing spool directory a silent 0; a failure while measuring
  // an existing one is logged, and the sample is still 0.
  if (!dir.empty() && ::stat(dir.c_str(), &st) == 0) {
    absl::StatusOr<int64_t> mib = ApparentSizeMiB(dir);
    if (mib.ok()) {
      volume = static_cast<double>(*mib);
    } else {
      ERROR("[funcs][ProcessMetrics] spool size failed:", std::string(mib.status().message()));
    }
  }
  MetricList out;
  out.push_back(NewMetricValue("sys.host.filled.data.volume", "gauge", {}, volume));
  return out;
}

// The entries capture this, so the table must not be used after the collector is destroyed.
CollectorTable HostCountersCollector::Collectors() {
  return {
      {"OpenFileNum", [this] { return OpenFileNum(); }},
      {"SocketStatSummaryMetrics", [this] { return SocketStatSummaryMetrics(); }},
      {"Top", [this] { return Top(); }},
      {"FilledDataMetrics", [this] { return FilledDataMetrics(); }},
  };
}

}  // namespace vigil
