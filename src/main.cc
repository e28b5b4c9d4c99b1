// The agent's entry point: command line, then the start-up sequence, then the wait for
// a termination signal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "cli/command_line.h"
#include "cli/upload.h"
#include "collect/cpu_collector.h"
#include "collect/df_collector.h"
#include "collect/disk_collector.h"
#include "collect/memory_collector.h"
#include "collect/net_collector.h"
#include "collect/scheduler.h"
#include "config/config_loader.h"
#include "config/global_config.h"
#include "config/local_ip.h"
#include "delivery/batch_queue.h"
#include "delivery/spool_files.h"
#include "delivery/spool_resender.h"
#include "delivery/spool_writer.h"
#include "discovery/name_container.h"
#include "discovery/name_service.h"
#include "discovery/zk_conn.h"
#include "gauges/host_gauges.h"
#include "gauges/registry.h"
#include "http/cache_json.h"
#include "http/metrics_page.h"
#include "http/push.h"
#include "http/server.h"
#include "http/stats.h"
#include "limits/cgroup_switch.h"
#include "log/log_cleanup.h"
#include "log/logger.h"
#include "log/std_logger.h"
#include "procfs/meminfo.h"
#include "rpc/grpc_cache.h"
#include "rpc/grpc_runtime.h"
#include "rpc/name_container_source.h"
#include "rpc/transfer_client.h"
#include "rpc/transfer_token.h"
#include "util/task.h"

namespace vigil {
namespace {

const auto kProcessStart = std::chrono::steady_clock::now();

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// "2024-01-05 09:03:04.123456789 +0800 CST m=+0.012345678"
std::string StartTimeText() {
  auto now = std::chrono::system_clock::now();
  time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&secs, &tm);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  std::string frac;
  if (nanos > 0) {
    frac = fmt::format(".{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  double mono = std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
  return fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {}{:02d}{:02d} {} m=+{:.9f}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, sign, off / 3600,
                     (off % 3600) / 60, tm.tm_zone ? tm.tm_zone : "", mono);
}

void RecordStart(const std::string& logdir) {
  std::string path = (std::filesystem::path(logdir) / "fatal.log").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd < 0) {
    std::string msg = Sprintf("[main] open fatal path err: %v \n", fmt::format("open {}: {}", path, std::strerror(errno)));
    INFO(msg);
    std::fputs(msg.c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  std::string line = "agent start time: " + StartTimeText() + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: %v\n", std::strerror(errno));
  }
  ::close(fd);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return "signal";
  }
}

int Run(int argc, char** argv) {
  // Termination signals are taken by sigwait in the main task; every task started later
  // inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGQUIT);

  // 1. The IPv4 pattern.
  static const RE2 ipv4(R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})");

  // 2. Command line.
  std::vector<std::string> args(argv, argv + argc);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  CommandLine cl;
  ParseOutcome parsed = ParseCommandLine(args, ec ? std::string() : cwd, cl);
  if (!parsed.ok) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exit_status;
  }

  // 3. Version.
  if (cl.version) {
    Say(kVersion);
    return 0;
  }
  // 4. Upload mode.
  if (cl.upload) {
    if (absl::Status loaded = LoadConfig(cl.config, false); !loaded.ok()) {
      STDLOG(std::string(loaded.message()));
      return 1;
    }
    return RunUpload(cl.data, Config()->http.listen_port);
  }

  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // 5. Configuration.
  if (absl::Status loaded = LoadConfig(cl.config, true); !loaded.ok()) {
    STDLOG(std::string(loaded.message()));
    return 1;
  }
  auto cfg = Config();
  // 6. File logger.
  InitLogger(cfg->log.logdir, cfg->log.logprefix, cfg->log.logsuffix, cfg->log.logsize, cfg->log.loglevel);

  // 7. Name service: the first fill blocks, then the refresh task runs.
  InitNameService();

  // 8. The host address when it is not configured.
  if (std::string ip = cfg->ip.Get(); ip.empty() || !RE2::PartialMatch(ip, ipv4)) {
    STDLOG("[INFO][main][main] ip is not configured,resolve it");
    InitLocalIp(true);
    Go("local-ip", [] {
      SystemClock().SleepFor(std::chrono::seconds(600));
      InitLocalIp(false);
    });
  }

  // 9./10. Connection pools and their expiry tasks.
  static NameContainerSource names;
  static GrpcCache GGrpcCache(names), HbsGrpcCache(names);
  absl::StatusOr<std::string> token = LoadTransferToken(TransferTokenPath(ConfigFile()));
  if (!token.ok()) ERRORF("[main] transfer token: %s\n", std::string(token.status().message()));
  static TransferClient transferClient(GGrpcCache, names, token.ok() ? *std::move(token) : std::string());
  Go("expire-transfer", [] { GGrpcCache.ClearExpireConns("transferns"); });
  Go("expire-hbs", [] { HbsGrpcCache.ClearExpireConns("heartbeatns"); });

  // 11. Resource-limit switches (the kernel release read here also serves the disk reader).
  SetCGroupSwitch();

  // The metrics registry: host families first, then those of the API.
  ProcessHostGauges();
  RegisterApiFamilies(ProcessRegistry());
  transferClient.SetCreateGauge(&TransferConnCreateNums(ProcessRegistry()));

  // 13. The bounded sample queue and the batch queue around it.
  static SampleQueue queue(static_cast<size_t>(cfg->package.queuelen > 0 ? cfg->package.queuelen : 0));
  static SpoolWriter spoolWriter;
  static ReceiveData ReceiveDataCache(queue, transferClient, spoolWriter);
  ReceiveDataCache.StoreMetricValue(cfg->package.queuelen);
  ReceiveDataCache.PackageDataTimer(cfg->package.frequency);

  // 14./15. Collection groups and the history warm-up.
  static CpuCollector cpu;
  static MemoryCollector mem;
  static NetCollector net;
  static DiskCollector disk;
  static DfCollector df;
  static CollectorTable collectors = {
      {"CpuMetrics", [] { return cpu.CpuMetrics(); }},
      {"MemMetrics", [] { return mem.MemMetrics(); }},
      {"LoadAvgMetrics", [] { return mem.LoadAvgMetrics(); }},
      {"NetMetrics", [] { return net.NetMetrics(); }},
      {"IOStatsMetrics", [] { return disk.IOStatsMetrics(); }},
      {"DfMetrics", [] { return df.DfMetrics(); }},
  };
  static Scheduler scheduler(queue, BuiltInCounters());
  static std::vector<FuncsAndInterval> mappers = BuildMappers(collectors);
  HistorySamplers hooks;
  hooks.UpdateCpuStat = [] { cpu.UpdateCpuStat(); };
  hooks.UpdateDiskStats = [] { disk.UpdateDiskStats(); };
  hooks.UpdateIfStats = [] { net.UpdateIfStats(); };
  Go("data-history", [hooks] { scheduler.InitDataHistory(hooks); });

  // 16./17. Spool re-send tasks.
  static SpoolResender resender(transferClient);
  Go("fillpoint-main", [d = cfg->resend.datadir] { resender.FillPointTimmer(d); });
  if (!cfg->transfer.gray.empty()) {
    Go("fillpoint-gray", [d = cfg->resend.datadirgray] { resender.FillPointTimmer(d); });
  }

  // 19. Start time.
  BuiltInCounters().StartTime.store(UnixSeconds(SystemClock()));

  // 20. Log cleanup and the HTTP API.
  Go("log-cleanup", [] { CleanLog(); });
  HttpHooks http;
  http.metrics_text = [] { return MetricsPage(ProcessRegistry()); };
  http.stats = [] {
    StatsSources s;
    s.builtin = &BuiltInCounters();
    s.transfer = &TransferStats();
    s.push = &PushStats();
    s.transfer_pool = &GGrpcCache;
    s.hbs_pool = &HbsGrpcCache;
    s.unmarshal_failed = [] { return SpoolStats().UnmarshalFailedNum.load(); };
    return setStatsuntime(s);
  };
  http.disk_cache = [] { return DiskCacheJson(disk.GetDiskStats()); };
  http.proc_cache = [] { return ProcCacheJson(cpu.GetProcStats()); };
  http.update = UpdateHandler(transferClient);
  http.upload = UploadHandler(transferClient);
  Go("http", [http] { StartHttp(http); });

  // 21. Collection.
  scheduler.Collect(mappers);

  // 22. Total memory for the memory limit.
  Mem host_mem;
  std::string mem_err;
  uint64_t mem_total = 0;
  if (MemInfo(HostRoot{}, host_mem, mem_err)) {
    mem_total = host_mem.MemTotal;
  } else {
    ERROR("[main] get memory info failed:", mem_err);
  }
  (void)mem_total;  // the resource limits take it once they are applied

  // 24. Start lines.
  const char* http_proxy = std::getenv("http_proxy");
  const char* https_proxy = std::getenv("https_proxy");
  Say(http_proxy ? http_proxy : "");
  Say(https_proxy ? https_proxy : "");
  Say("[main] start agent success");
  INFO("[main] start agent success");

  // 25. Start record.
  RecordStart(cfg->log.logdir.empty() ? "log" : cfg->log.logdir);

  // 26. Wait for a termination signal.
  int sig = 0;
  sigwait(&stop_signals, &sig);
  STDLOGF("[main] stop begin.Signal: %v\n", SignalName(sig));
  INFOF("[main] stop agent.Signal: %v\n", SignalName(sig));
  // Samples accepted but not yet delivered go to the spool, so a restart loses nothing.
  int64_t spooled = ReceiveDataCache.Drain(DrainLimit());
  INFOF("[main] %d undelivered samples written to the spool\n", spooled);
  STDLOG("[main] stopping agent ok");
  // Let the file logger write the lines it holds; no other task is waited for.
  if (auto g = Glogger(); g && g->IsRotating()) g->Rotating()->Stop();
  return 0;
}

}  // namespace
}  // namespace vigil

int main(int argc, char** argv) {
  // Supervisors read standard output live, also when it goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  vigil::DisableGrpcLockOrderChecks();
  int status = vigil::Run(argc, argv);
  std::fflush(stdout);
  // Background tasks are not stopped or drained.
  std::_Exit(status);
}
