// The parsers of the process, port and host-counter collectors on generated fixtures
// shaped like a busy host (ps aux of 2,000 processes, top, ss of 10,000 sockets, a /proc
// tree of 2,000 processes), passes of the process and port collectors with 10,000
// watched names and ports (with the per-entry way they used to work, for comparison),
// and the CPU of one full cycle of their collection groups on this host, child processes
// included.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "collect/agent_self_collector.h"
#include "collect/host_counters_collector.h"
#include "collect/port_check.h"
#include "collect/process_collector.h"
#include "collect/process_cpu_sampler.h"
#include "collect/process_match.h"
#include "collect/ps_lines.h"
#include "collect/socket_summary.h"
#include "collect/top_table.h"
#include "config/global_config.h"
#include "config/runtime_config.h"
#include "log/logger.h"
#include "procfs/pid_stat.h"
#include "procfs/thread_count.h"

namespace vigil {
namespace {

constexpr int kProcesses = 2000;
constexpr int kSockets = 10000;

void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc | std::ios::binary) << text;
}

std::string PsAux() {
  std::string s = "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n";
  for (int i = 1; i <= kProcesses; ++i) {
    const char* cmd = i % 100 == 0 ? "nginx: worker process"
                      : i % 7 == 0 ? "/usr/bin/python3 -m app.server --port 80"
                                   : "/usr/lib/systemd/systemd-journald";
    s += "root " + std::to_string(i) + " 0.0 0.1 123456 7890 ? Ss Jan01 0:01 " + cmd + "\n";
  }
  return s;
}

std::string Top() {
  std::string s =
      "top - 10:00:00 up 1 day,  2 users,  load average: 0.00, 0.01, 0.05\nTasks: 2000 total\n%Cpu(s):  1.0 us\n"
      "MiB Mem :  64000.0 total\nMiB Swap:      0.0 total\n\n"
      "    PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n";
  for (int i = 0; i < 13; ++i) {
    s += "   " + std::to_string(1000 + i) + " root      20   0  123456   7890   1234 S  " + std::to_string(50 - i) +
         ".0   0.1   1:00.00 " + (i == 0 ? "top" : "longprocessna+") + "\n";
  }
  return s;
}

std::string SsTan() {
  std::string s = "State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n";
  const char* states[] = {"ESTAB", "TIME-WAIT", "CLOSE-WAIT", "LISTEN", "SYN-SENT"};
  for (int i = 0; i < kSockets; ++i) {
    s += std::string(states[i % 5]) + " 0 0 10.0.0.1:" + std::to_string(1024 + i % 60000) + " 10.0.0." +
         std::to_string(i % 250) + ":443\n";
  }
  return s;
}

// A /proc tree of 2,000 processes with three tasks each, a few of them kernel threads.
class ProcTree {
 public:
  ProcTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vigil-bench-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    const std::string proc = dir_ + "/proc";
    WriteFile(proc + "/stat", "cpu 1 2 3 4\nbtime 1699000000\n");
    WriteFile(proc + "/meminfo", "MemTotal: 64000000 kB\n");
    WriteFile(proc + "/sys/kernel/pid_max", "4194304\n");
    for (int pid = 1; pid <= kProcesses; ++pid) {
      const std::string d = proc + "/" + std::to_string(pid);
      const bool kthread = pid % 10 == 0;
      const char state = "SRSDSSZS"[pid % 8];
      WriteFile(d + "/stat", std::to_string(pid) + " (proc) " + state + " " + (kthread ? "2" : "1") +
                                 " 1 1 0 -1 4194560 100 0 0 0 1234 567 0 0 20 0 3 0 98765 123456 789\n");
      WriteFile(d + "/status", "Name:\tproc\nUmask:\t0022\nState:\t" + std::string(1, state) + " (sleeping)\nTgid:\t" +
                                   std::to_string(pid) + "\nNgid:\t0\nPid:\t" + std::to_string(pid) +
                                   "\nPPid:\t1\nTracerPid:\t0\n" + std::string(1200, ' ') + "\n");
      WriteFile(d + "/statm", "123456 789 100 10 0 1000 0\n");
      WriteFile(
          d + "/cmdline",
          kthread ? std::string() : std::string(pid % 100 == 0 ? "nginx: worker process" : "/usr/sbin/sshd\0-D\0", 19));
      for (int t = 0; t < 3; ++t) std::filesystem::create_directories(d + "/task/" + std::to_string(pid * 10 + t));
      std::filesystem::create_directories(d + "/fd");
    }
  }
  ~ProcTree() { std::filesystem::remove_all(dir_); }
  HostRoot Root() const { return HostRoot::Under(dir_); }

 private:
  std::string dir_;
};

ProcTree& Tree() {
  static ProcTree tree;
  return tree;
}

void BM_PsAuxMatchingLines(benchmark::State& state) {
  const std::string ps = PsAux();
  for (auto _ : state) {
    auto pids = PidsOfPsLines(getProcessBytes(ps, "nginx"));
    benchmark::DoNotOptimize(pids);
  }
}
BENCHMARK(BM_PsAuxMatchingLines)->Unit(benchmark::kMicrosecond);

void BM_TopTable(benchmark::State& state) {
  const std::string top = Top();
  for (auto _ : state) benchmark::DoNotOptimize(ParseTopTable(top));
}
BENCHMARK(BM_TopTable)->Unit(benchmark::kMicrosecond);

// The count by state of a listing of 10,000 sockets, in the process.
void BM_SocketStateCounts10k(benchmark::State& state) {
  const std::string listing = SsTan();
  for (auto _ : state) benchmark::DoNotOptimize(SocketStateCounts(listing));
}
BENCHMARK(BM_SocketStateCounts10k)->Unit(benchmark::kMicrosecond);

// ss -tan of 10,000 sockets, run and counted (a fake ss prints the lines).
void BM_SocketSummaryPipeline10k(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vigil-bench-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  WriteFile(dir + "/ss.out", SsTan());
  WriteFile(dir + "/ss", "#!/bin/sh\ncat '" + dir + "/ss.out'\n");
  std::filesystem::permissions(dir + "/ss", std::filesystem::perms::owner_all);
  ShellRunner::Options o;
  o.path_prefix = dir;
  ShellRunner shell(o);
  HostCountersCollector c(HostRoot{}, shell);
  for (auto _ : state) benchmark::DoNotOptimize(c.SocketStatSummary());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SocketSummaryPipeline10k)->Unit(benchmark::kMillisecond);

void BM_ProcessStatus2000(benchmark::State& state) {
  ProcessReader reader(Tree().Root());
  ShellRunner shell;
  PublishedMonitorLists lists;
  ProcessCpuTable cpu;
  prometheus::Registry registry;
  ProcessCollector c(reader, shell, lists, cpu, registry);
  for (auto _ : state) benchmark::DoNotOptimize(c.ProcessStatus());
}
BENCHMARK(BM_ProcessStatus2000)->Unit(benchmark::kMillisecond);

// The parsing part of a ProcessStatus pass: 2,000 stat lines, their parents and states.
void BM_ProcessStatusParse2000(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int pid = 1; pid <= kProcesses; ++pid) {
    lines.push_back(std::to_string(pid) + " (proc name) S " + (pid % 10 ? "1" : "2") +
                    " 1 1 0 -1 4194560 100 0 0 0 1234 567 0 0 20 0 3 0 98765 123456 789\n");
  }
  for (auto _ : state) {
    int counts[256] = {};
    std::string err;
    for (const auto& l : lines) {
      PidStat st;
      if (ParsePidStat(l, st, err) && st.Ppid != 2) ++counts[static_cast<unsigned char>(st.State)];
    }
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_ProcessStatusParse2000)->Unit(benchmark::kMicrosecond);

void BM_ProcessPercent2000(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ProcessPercentThread(Tree().Root()));
}
BENCHMARK(BM_ProcessPercent2000)->Unit(benchmark::kMillisecond);

// The same count over this host's /proc (a few hundred processes and threads).
void BM_ProcessPercentThisHost(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ProcessPercentThread(HostRoot{}));
}
BENCHMARK(BM_ProcessPercentThisHost)->Unit(benchmark::kMicrosecond);

void BM_ProcessMetricsSafe2000TwoNames(benchmark::State& state) {
  SetLogLevel("ERROR");
  ProcessReader reader(Tree().Root());
  ShellRunner shell;
  PublishedMonitorLists lists;
  lists.Publish(MonitorLists{{{"nginx:", 1}, {"-config /etc/app.yaml", 2}}, {}});
  ProcessCpuTable cpu;
  prometheus::Registry registry;
  ProcessCollector c(reader, shell, lists, cpu, registry);
  for (auto _ : state) benchmark::DoNotOptimize(c.ProcessMetricsSafe());
}
BENCHMARK(BM_ProcessMetricsSafe2000TwoNames)->Unit(benchmark::kMillisecond);

double CpuSeconds(int who);

// ss -tlnua of a busy host: 2,000 sockets, listening and connected, IPv4 and IPv6.
std::string SsListing() {
  std::string s = "Netid State  Recv-Q Send-Q Local Address:Port Peer Address:PortProcess\n";
  for (int i = 0; i < 2000; ++i) {
    const std::string port = std::to_string(1024 + i * 7);
    if (i % 4 == 0) {
      s += "tcp   LISTEN 0      4096   [::]:" + port + "             [::]:*\n";
    } else if (i % 4 == 1) {
      s += "udp   UNCONN 0      0      0.0.0.0:" + port + "          0.0.0.0:*\n";
    } else {
      s += "tcp   ESTAB  0      0      10.0.0.1:" + port + "         10.0.0." + std::to_string(i % 250) + ":443\n";
    }
  }
  return s;
}

std::vector<uint32_t> TenThousandPorts() {
  std::vector<uint32_t> ports;
  for (uint32_t p = 0; p < 10'000; ++p) ports.push_back(1024 + p * 3);
  return ports;
}

// The in-process count of one pass: 2,000 listing lines, 10,000 watched ports.
void BM_PortCountsListing2000Ports10k(benchmark::State& state) {
  const std::string listing = SsListing();
  const std::vector<uint32_t> ports = TenThousandPorts();
  for (auto _ : state) {
    const PortCounts counts(listing);
    int64_t alive = 0;
    for (uint32_t p : ports) alive += counts.Of(p) != 0;
    benchmark::DoNotOptimize(alive);
  }
}
BENCHMARK(BM_PortCountsListing2000Ports10k)->Unit(benchmark::kMicrosecond);

// A fake ss printing the listing, first on PATH.
class FakeSs {
 public:
  FakeSs() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vigil-bench-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    WriteFile(dir_ + "/ss.out", SsListing());
    WriteFile(dir_ + "/ss", "#!/bin/sh\ncat '" + dir_ + "/ss.out'\n");
    std::filesystem::permissions(dir_ + "/ss", std::filesystem::perms::owner_all);
  }
  ~FakeSs() { std::filesystem::remove_all(dir_); }
  ShellRunner::Options Options() const {
    ShellRunner::Options o;
    o.path_prefix = dir_;
    return o;
  }

 private:
  std::string dir_;
};

// A whole PortMetrics pass over the fake listing with state.range(0) watched ports, as
// wall time and as CPU of the agent and its children per pass.
void BM_PortMetricsPass(benchmark::State& state) {
  SetLogLevel("ERROR");
  FakeSs ss;
  ShellRunner shell(ss.Options());
  PublishedMonitorLists lists;
  std::vector<uint32_t> ports = TenThousandPorts();
  ports.resize(static_cast<size_t>(state.range(0)));
  lists.Publish(MonitorLists{{}, ports});
  ProcessReader reader;
  ProcessCpuTable cpu;
  prometheus::Registry registry;
  ProcessCollector c(reader, shell, lists, cpu, registry);
  double cpu_ms = 0;
  for (auto _ : state) {
    const double t0 = CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN);
    benchmark::DoNotOptimize(c.PortMetrics());
    cpu_ms += (CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN) - t0) * 1000;
  }
  state.counters["cpu_ms_per_pass"] = cpu_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PortMetricsPass)->Arg(10'000)->Unit(benchmark::kMillisecond);

// What a pass cost when every port ran its own pipeline (the command the collector used
// to run per port), for state.range(0) ports: multiply by 10,000 / range for a pass of
// 10,000 ports.
void BM_PortPipelinePerPortBefore(benchmark::State& state) {
  FakeSs ss;
  ShellRunner shell(ss.Options());
  const std::vector<uint32_t> ports = TenThousandPorts();
  double cpu_ms = 0;
  for (auto _ : state) {
    const double t0 = CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN);
    for (int64_t i = 0; i < state.range(0); ++i) {
      benchmark::DoNotOptimize(shell.Run(
          "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:" + std::to_string(ports[static_cast<size_t>(i)]) + "$/'|wc -l",
          shell.LongLimit()));
    }
    cpu_ms += (CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN) - t0) * 1000;
  }
  state.counters["cpu_ms_per_pass"] = cpu_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PortPipelinePerPortBefore)->Arg(50)->Unit(benchmark::kMillisecond);

// 10,000 watched names: two of them match the 1,800 sshd processes of the tree (one by
// program, one by argument), the rest match nothing.
std::vector<MonitorProcess> TenThousandNames() {
  std::vector<MonitorProcess> names{{"sshd", 1}, {"-D", 2}};
  for (int i = 2; i < 10'000; ++i) {
    names.push_back({"service-" + std::to_string(i) + (i % 2 ? " --flag" : ""), 1 + i % 2});
  }
  return names;
}

// A whole ProcessMetricsSafe pass with 10,000 names over the 2,000-process tree, logging
// at INFO into a file as the agent does; the log bytes written per pass are counted.
void BM_ProcessMetricsSafe2000Processes10kNames(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vigil-bench-XXXXXX").string();
  const std::string log_dir = mkdtemp(tmpl.data());
  std::string err;
  TryInitLogger(log_dir, "bench_", ".log", 1024, "INFO", err);
  auto log_bytes = [&] {
    uintmax_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(log_dir)) n += e.file_size();
    return n;
  };
  ProcessReader reader(Tree().Root());
  ShellRunner shell;
  PublishedMonitorLists lists;
  lists.Publish(MonitorLists{TenThousandNames(), {}});
  ProcessCpuTable cpu;
  for (int32_t pid = 1; pid <= kProcesses; ++pid) cpu.addProcessStat(pid, 1.5);  // measured by the filler
  prometheus::Registry registry;
  ProcessCollector c(reader, shell, lists, cpu, registry);
  RotateLogger* rotating = Glogger()->Rotating();
  const uint64_t lines_before = rotating->Count();
  for (auto _ : state) benchmark::DoNotOptimize(c.ProcessMetricsSafe());
  const double n = static_cast<double>(state.iterations());
  state.counters["log_lines_per_pass"] = static_cast<double>(rotating->Count() - lines_before) / n;
  // The writer task writes the lines behind the calls: give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  state.counters["log_bytes_per_pass"] = static_cast<double>(log_bytes()) / n;
  SetLogLevel("ERROR");
  std::filesystem::remove_all(log_dir);
}
BENCHMARK(BM_ProcessMetricsSafe2000Processes10kNames)->Unit(benchmark::kMillisecond);

// The matching as it was, one read of every command line per entry, for state.range(0)
// names: multiply by 10,000 / range for a list of 10,000.
void BM_MatchingPerEntryBefore(benchmark::State& state) {
  SetLogLevel("ERROR");
  ProcessReader reader(Tree().Root());
  const std::vector<int32_t> all = *reader.List();
  std::vector<MonitorProcess> names = TenThousandNames();
  names.resize(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (const MonitorProcess& p : names) benchmark::DoNotOptimize(getInfoByProcName(p, all, reader));
  }
}
BENCHMARK(BM_MatchingPerEntryBefore)->Arg(20)->Unit(benchmark::kMillisecond);

// The same 10,000 names matched against one table of the pass.
void BM_MatchingOneTable10kNames(benchmark::State& state) {
  SetLogLevel("ERROR");
  ProcessReader reader(Tree().Root());
  const std::vector<int32_t> all = *reader.List();
  const std::vector<MonitorProcess> names = TenThousandNames();
  for (auto _ : state) {
    const ProcessTable table(all, reader);
    benchmark::DoNotOptimize(table.MatchAll(names));
  }
}
BENCHMARK(BM_MatchingOneTable10kNames)->Unit(benchmark::kMillisecond);

// The CPU-table filler's selection of "ps aux" lines for 10,000 names: one scan for all
// names, and (before) one scan per name.
void BM_PsLinesOneScan10kNames(benchmark::State& state) {
  const std::string ps = PsAux();
  std::vector<std::string> owned;
  for (const auto& p : TenThousandNames()) owned.push_back(p.ProcessName);
  const std::vector<std::string_view> names(owned.begin(), owned.end());
  for (auto _ : state) benchmark::DoNotOptimize(PidsOfPsLines(LinesHoldingAny(ps, names)));
}
BENCHMARK(BM_PsLinesOneScan10kNames)->Unit(benchmark::kMillisecond);

void BM_PsLinesPerNameBefore10kNames(benchmark::State& state) {
  const std::string ps = PsAux();
  const std::vector<MonitorProcess> names = TenThousandNames();
  for (auto _ : state) {
    std::vector<int32_t> pids;
    for (const auto& p : names) {
      for (int32_t pid : PidsOfPsLines(getProcessBytes(ps, p.ProcessName))) {
        if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
      }
    }
    benchmark::DoNotOptimize(pids);
  }
}
BENCHMARK(BM_PsLinesPerNameBefore10kNames)->Unit(benchmark::kMillisecond)->Iterations(1);

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One minute of the new groups at the default periods (transfer.interval 60, interval.agent
// 10) on this host, watching two process names and two ports: every 60 s group once, the
// agent group and its sampler six times, the common-process sampler twice. Reported as
// CPU milliseconds of the agent and of its children per minute, and as a percentage of one
// core. The samplers' one-second windows are sleeps and cost no CPU.
void BM_FullCycleOneMinuteOnThisHost(benchmark::State& state) {
  SetLogLevel("ERROR");
  // A spool of a few files, as a host that delivers normally has.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vigil-bench-XXXXXX").string();
  const std::string spool = mkdtemp(tmpl.data());
  for (int i = 0; i < 4; ++i) WriteFile(spool + "/170000000" + std::to_string(i), std::string(1 << 20, 'x'));
  auto cfg = std::make_shared<GlobalConfig>();
  cfg->resend.datadir = spool;
  ProcessConfig().Reset(cfg);
  ProcessReader reader;
  ShellRunner shell;
  PublishedMonitorLists lists;
  lists.Publish(MonitorLists{{{"sshd", 1}, {"systemd", 1}}, {22, 8080}});
  ProcessCpuTable cpu;
  prometheus::Registry registry;
  ProcessCollector processes(reader, shell, lists, cpu, registry);
  ProcessCpuSampler sampler(reader, shell, lists, cpu);
  HostCountersCollector host(HostRoot{}, shell);
  TransferCounters transfer;
  AgentSelfCollector self(reader, cpu, transfer, nullptr);
  double self_ms = 0, children_ms = 0;
  struct Part {
    const char* name;
    int per_minute;
    std::function<void()> run;
  };
  const Part parts[] = {
      {"ports", 1, [&] { processes.PortMetrics(); }},
      {"process_metrics", 1, [&] { processes.ProcessMetricsSafe(); }},
      {"process_status", 1, [&] { processes.ProcessStatus(); }},
      {"top", 1, [&] { host.Top(); }},
      {"ss", 1, [&] { host.SocketStatSummaryMetrics(); }},
      {"agent", 6, [&] { self.AgentMetrics(); }},
      {"threads", 1, [&] { processes.ProcessPercent(); }},
      {"retry", 1, [&] { self.AgentRetry(); }},
      {"filled", 1, [&] { host.FilledDataMetrics(); }},
      {"open_files", 1, [&] { host.OpenFileNum(); }},
      {"sampler_agent", 6, [&] { sampler.UpdateProcessStat(); }},
      {"sampler_common", 2, [&] { sampler.UpdateCommonProcessStat(); }},
  };
  std::map<std::string, double> part_ms;
  for (auto _ : state) {
    for (const Part& p : parts) {
      const double s0 = CpuSeconds(RUSAGE_SELF), c0 = CpuSeconds(RUSAGE_CHILDREN);
      p.run();
      const double ds = (CpuSeconds(RUSAGE_SELF) - s0) * 1000 * p.per_minute;
      const double dc = (CpuSeconds(RUSAGE_CHILDREN) - c0) * 1000 * p.per_minute;
      self_ms += ds;
      children_ms += dc;
      part_ms[p.name] += ds + dc;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["self_ms_per_min"] = self_ms / n;
  state.counters["children_ms_per_min"] = children_ms / n;
  state.counters["core_percent"] = (self_ms + children_ms) / n / 60000 * 100;
  for (const auto& [name, ms] : part_ms) state.counters[name + "_ms"] = ms / n;
  std::filesystem::remove_all(spool);
}
BENCHMARK(BM_FullCycleOneMinuteOnThisHost)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vigil
