// The kernel-log monitor and the heartbeat calls: the follower with the matcher and 50
// typical rules over a file of kernel lines (each examined line rewrites the position
// record) and over one of other facilities' lines (rejected), the rules alone (typical
// ones, and a hostile list of backtracking ones held to the per-line budget), and the
// agent-side CPU of one heartbeat call to the reference heartbeat server on loopback.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config_loader.h"
#include "heartbeat/file_follower.h"
#include "heartbeat/heartbeat_calls.h"
#include "heartbeat/klog_follower.h"
#include "heartbeat/klog_line.h"
#include "heartbeat/klog_record.h"
#include "heartbeat/klog_rules.h"
#include "log/logger.h"
#include "rpc/name_container_source.h"
#include "support/heartbeat_server.h"
#include "support/sample_config.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;

// 50 rules of the kind operators write: plain words, classes, alternations, a few
// lookarounds and backreferences.
const std::vector<std::string> kRules = {
    "EXT4-fs error",
    "EXT4-fs warning",
    "XFS \\(\\w+\\): Corruption",
    "I/O error, dev \\w+, sector \\d+",
    "Out of memory: Kill(ed)? process",
    "oom-kill",
    "BUG: soft lockup",
    "hung_task_timeout_secs",
    "blocked for more than \\d+ seconds",
    "kernel BUG at",
    "general protection fault",
    "segfault at [0-9a-f]+ ip",
    "NMI watchdog",
    "Machine Check Exception",
    "mce: \\[Hardware Error\\]",
    "EDAC \\w+: \\d+ (CE|UE)",
    "nfs: server \\S+ not responding",
    "task \\S+:\\d+ blocked",
    "NETDEV WATCHDOG",
    "(?P<nic>eth\\d+): Link is Down",
    "bond\\d+: link status definitely down",
    "nf_conntrack: (nf_conntrack: )?table full",
    "TCP: out of memory",
    "possible SYN flooding",
    "Buffer I/O error on dev",
    "ata\\d+(\\.\\d+)?: failed command",
    "SCSI error",
    "sd \\d+:\\d+:\\d+:\\d+: \\[\\w+\\] (Unhandled|Sense Key)",
    "blk_update_request: I/O error",
    "md/raid\\d*:.*(?:fail|error)",
    "RAID\\d? .*degraded",
    "Remounting filesystem read-only",
    "journal commit I/O error",
    "page allocation failure",
    "rcu_sched self-detected stall",
    "watchdog: BUG: soft lockup - CPU#\\d+ stuck",
    "Kernel panic - not syncing",
    "unable to handle kernel (NULL pointer dereference|paging request)",
    "temperature above threshold",
    "CPU\\d+: (Core|Package) temperature",
    "Uhhuh\\. NMI received",
    "ixgbe .*Detected Tx Unit Hang",
    "mlx5_core .*(?<!no )(error|fail)",
    "nvme\\d+: (I/O \\d+ QID \\d+ timeout|controller reset)",
    "Memory cgroup out of memory",
    "audit: backlog limit exceeded",
    "(\\w+)\\[\\d+\\]: \\1 failed",
    "[[:upper:]]{4,} DETECTED",
    "Corrected error, no action required",
    "fatal (error|exception)",
};

// Kernel lines as a busy host writes them: mostly noise, one in ten matches a rule.
std::string KernelLine(int i) {
  static const char* const noise[] = {
      "IPv6: ADDRCONF(NETDEV_UP): eth0: link is not ready",
      "device veth3f2a1b entered promiscuous mode",
      "docker0: port 2(veth3f2a1b) entered forwarding state",
      "TCP: request_sock_TCP: Possible SYN flooding on port 8080. Sending cookies.",
      "audit: type=1400 audit(1700000000.123:42): apparmor=\"STATUS\" operation=\"profile_load\"",
      "usb 1-1: new high-speed USB device number 3 using xhci_hcd",
      "EXT4-fs (sda1): mounted filesystem with ordered data mode. Opts: (null)",
      "nf_conntrack: default automatic helper assignment has been turned off for security reasons",
      "systemd-journald[312]: Received SIGTERM from PID 1 (systemd).",
  };
  std::string msg = i % 10 == 9 ? "EXT4-fs error (device sda1): ext4_find_entry:1455: inode #2: comm ls: reading "
                                  "directory lblock 0"
                                : noise[i % 9];
  return "Mar 15 10:20:" + std::to_string(10 + i % 50) + " web1 kernel: [" + std::to_string(100000 + i) + ".123456] " +
         msg;
}

std::string OtherLine(int i) {
  return "Mar 15 10:20:" + std::to_string(10 + i % 50) + " web1 sshd[" + std::to_string(1000 + i) +
         "]: Accepted publickey for deploy from 10.0.0." + std::to_string(i % 250) + " port 51234 ssh2";
}

vigil3::KernelLogConfResponse RuleAnswer() {
  vigil3::KernelLogConfResponse r;
  for (size_t i = 0; i < kRules.size(); ++i) {
    auto* c = r.add_klogconfs();
    c->set_id(static_cast<int64_t>(i + 1));
    c->set_name(kRules[i]);
    c->set_shortname("r" + std::to_string(i + 1));
  }
  return r;
}

// Logs only errors, so that the benchmark measures the work, not the debug lines.
void QuietLogger(const fs::path& dir) {
  static bool done = false;
  if (done) return;
  done = true;
  std::string err;
  TryInitLogger((dir / "log").string(), "bench_", ".log", 1024, "ERROR", err);
}

// Follows a file of `n` lines made by `line` after a first line that the record names,
// so that every other line is examined; one iteration is one pass over the file.
void RunFollower(benchmark::State& state, std::string (*line)(int)) {
  const int n = static_cast<int>(state.range(0));
  fs::path dir = fs::temp_directory_path() / ("vigil-bench-klog-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  QuietLogger(dir);
  const std::string file = (dir / "messages").string();
  const std::string record = (dir / kKlogRecordName).string();
  {
    std::ofstream out(file);
    out << "Mar 15 10:20:00 web1 kernel: [1.0] start marker\n";
    for (int i = 0; i < n; ++i) out << line(i) << "\n";
  }
  KlogConfCache rules;
  UpdateKlogConfCache(rules, RuleAnswer());
  KernelLogAlarm alarm;
  FollowerOptions fo;
  fo.on_event = [](const std::string&) {};
  for (auto _ : state) {
    if (!writeDateToFile(record, "Mar 15 10:20:00 web1 kernel: [1.0] start marker").ok()) {
      state.SkipWithError("record not writable");
      break;
    }
    KlogLineHandler handler(file, record, rules, alarm);
    std::stop_source stop;
    FileFollower follower(file, fo);
    auto st = follower.Run(stop.get_token(), [&](std::string_view l, int64_t lineno) {
      handler.OnLine(l, lineno);
      if (lineno == n + 1) stop.request_stop();
    });
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations() * n);
  fs::remove_all(dir);
}

void BM_FollowerKernelLines(benchmark::State& state) { RunFollower(state, KernelLine); }
BENCHMARK(BM_FollowerKernelLines)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FollowerOtherLines(benchmark::State& state) { RunFollower(state, OtherLine); }
BENCHMARK(BM_FollowerOtherLines)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

// An idle file: the follower waits on inotify, so it should take no CPU at all. Reports
// the follower thread's CPU time over the window in clock ticks.
void BM_IdleFollower(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("vigil-bench-idle-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "messages").string();
  std::ofstream(file) << "Mar 15 10:20:00 web1 kernel: [1.0] start\n";
  FollowerOptions fo;
  fo.on_event = [](const std::string&) {};
  double ticks = 0;
  for (auto _ : state) {
    std::stop_source stop;
    std::atomic<clockid_t> cpu{0};
    std::atomic<bool> ready{false};
    std::thread t([&] {
      clockid_t id;
      pthread_getcpuclockid(pthread_self(), &id);
      cpu = id;
      ready = true;
      benchmark::DoNotOptimize(FileFollower(file, fo).Run(stop.get_token(), [](std::string_view, int64_t) {}));
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the first read
    timespec a{}, b{};
    clock_gettime(cpu.load(), &a);
    std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
    clock_gettime(cpu.load(), &b);
    stop.request_stop();
    t.join();
    const double cpuSeconds = double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
    ticks = cpuSeconds * static_cast<double>(sysconf(_SC_CLK_TCK));
    state.counters["cpu_us"] = cpuSeconds * 1e6;
  }
  state.counters["cpu_ticks"] = ticks;
  fs::remove_all(dir);
}
BENCHMARK(BM_IdleFollower)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The rules alone on the message of one kernel line.
void BM_MatchFiftyRules(benchmark::State& state) {
  KlogConfCache rules;
  UpdateKlogConfCache(rules, RuleAnswer());
  auto list = rules.Load();
  std::vector<std::string> messages;
  for (int i = 0; i < 100; ++i) messages.push_back(analysisKlogString(KernelLine(i))->message);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(list->errorKeywordMatch(messages[i++ % messages.size()]));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(KlogPattern::JitAvailable() ? "jit" : "interpreter");
}
BENCHMARK(BM_MatchFiftyRules);

// A hostile rule list: 1,000 rules that backtrack without end against a long run of "a"
// that cannot end the match, on the message of one such line. Reports the process CPU
// time per line; each rule alone stops at its match limit, together they are held to the
// per-line budget.
void BM_MatchThousandBacktrackingRules(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("vigil-bench-rules-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  QuietLogger(dir);
  std::vector<KlogConf> items;
  for (int i = 0; i < 1000; ++i) {
    items.push_back({i + 1, "(a+)+$(?#r" + std::to_string(i) + ")", "", "r" + std::to_string(i)});
  }
  KlogRuleList list(std::move(items));
  const std::string message = std::string(4096, 'a') + "!";
  for (auto _ : state) benchmark::DoNotOptimize(list.errorKeywordMatch(message));
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_MatchThousandBacktrackingRules)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_AnalyseLine(benchmark::State& state) {
  const std::string kernel = KernelLine(1), other = OtherLine(1);
  const bool isKernel = state.range(0) == 1;
  for (auto _ : state) benchmark::DoNotOptimize(analysisKlogString(isKernel ? kernel : other));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnalyseLine)->Arg(1)->Arg(0);

// One MineHeartbeatAlive over a pooled connection; the process CPU time per call is the
// agent's side (the server is another process).
void BM_HeartbeatCall(benchmark::State& state) {
  test_support::HeartbeatServer server;
  auto doc = test_support::SampleConfigJson();
  doc["ip"] = "10.1.2.3";
  doc["heartbeat"]["timeout"] = 5;
  test_support::UseConfig(doc);
  fs::path dir = fs::temp_directory_path() / ("vigil-bench-hbs-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  QuietLogger(dir);
  NameContainer names;
  NameNodeContent node;
  node.set_ip("127.0.0.1");
  node.set_port(static_cast<uint32_t>(std::stoi(server.addr().substr(server.addr().rfind(':') + 1))));
  names.SetNameBatch("heartbeatns", {"/bench/heartbeat/" + server.addr()}, {node});
  NameContainerSource source(names);
  GrpcCache pool(source);
  HbsCounters counters;
  HeartbeatClient client(pool, counters);
  if (!client.MineHeartbeatAlive(0, "10.1.2.3").ok()) state.SkipWithError("no heartbeat server");
  int64_t count = 0;
  for (auto _ : state) {
    if (!client.MineHeartbeatAlive(++count, "10.1.2.3").ok()) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_HeartbeatCall)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace vigil
