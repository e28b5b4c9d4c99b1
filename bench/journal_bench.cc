// The kernel-log monitor on the systemd journal: kernel entries a second from the journal
// through the matcher (50 rules, none of which matches, so every rule is tried: the
// costliest case) with the cursor saved after each entry, as the agent runs it. The
// journal is one file of the benchmark's own (made by systemd-journal-remote in a
// temporary directory, not timed) that is moved into the followed directory when the clock
// starts; the time ends when the follower has examined its last entry.
//
// BM_JournalIdle: the follower with nothing to read for a while; the counter is the CPU
// ticks (1/100 s) the process used meanwhile, which should be 0.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "heartbeat/journal_follower.h"
#include "heartbeat/klog_collector.h"
#include "heartbeat/klog_conf_cache.h"
#include "heartbeat/klog_follower.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;

std::string Tool() {
  for (const char* p : {"/lib/systemd/systemd-journal-remote", "/usr/lib/systemd/systemd-journal-remote"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// A journal file of `n` kernel entries at `path`.
bool MakeJournal(const fs::path& path, int n, uint64_t first_usec) {
  const fs::path stream = path.string() + ".export";
  {
    std::ofstream out(stream);
    for (int i = 0; i < n; ++i) {
      const uint64_t usec = first_usec + static_cast<uint64_t>(i) * 1000;
      out << "__REALTIME_TIMESTAMP=" << usec << "\n__MONOTONIC_TIMESTAMP=" << usec - 1600000000000000ULL << "\n"
          << "_BOOT_ID=0123456789abcdef0123456789abcdef\n_TRANSPORT=kernel\n_HOSTNAME=web1\n"
          << "MESSAGE=sd 0:0:0:0: [sda] tag#" << i << " Sense Key : Medium Error [current] queue " << i % 64 << "\n\n";
    }
  }
  const std::string cmd = Tool() + " --output=" + path.string() + " " + stream.string() + " >/dev/null 2>&1";
  const bool ok = std::system(cmd.c_str()) == 0;
  fs::remove(stream);
  return ok;
}

void SetRules(KlogConfCache& rules) {
  vigil3::KernelLogConfResponse r;
  for (int i = 0; i < 50; ++i) {
    auto* c = r.add_klogconfs();
    c->set_id(i + 1);
    c->set_name("no such error number " + std::to_string(i));
    c->set_shortname("r" + std::to_string(i));
  }
  UpdateKlogConfCache(rules, r);
  rules.SetInited(true);
}

struct Bed {
  fs::path root = fs::temp_directory_path() / ("vigil-bench-journal-" + std::to_string(::getpid()));
  fs::path dir = root / "journal";
  KlogConfCache rules;
  KernelLogAlarm alarm;
  std::atomic<int64_t> examined{0};
  std::jthread task;

  Bed() {
    fs::remove_all(root);
    fs::create_directories(dir);
    SetRules(rules);
  }
  ~Bed() {
    task.request_stop();
    if (task.joinable()) task.join();
    fs::remove_all(root);
  }
  void Start() {
    task = std::jthread([this](std::stop_token stop) {
      JournalFollower follower({.directory = dir.string(), .cursor_path = (root / kKlogCursorName).string()});
      (void)follower.Run(stop, [this](std::string_view line) {
        CountKernelLineMatch(line, rules, alarm);
        examined.fetch_add(1);
      });
    });
  }
};

void BM_JournalEntriesThroughTheMatcher(benchmark::State& state) {
  if (Tool().empty()) return state.SkipWithError("systemd-journal-remote is not installed");
  const int n = static_cast<int>(state.range(0));
  Bed bed;
  bed.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // placed at the (empty) end
  int64_t total = 0;
  int file = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path made = bed.root / ("batch" + std::to_string(file) + ".journal");
    if (!MakeJournal(made, n, 1700000000000000ULL + static_cast<uint64_t>(file) * 100000000ULL)) {
      return state.SkipWithError("systemd-journal-remote failed");
    }
    state.ResumeTiming();
    fs::rename(made, bed.dir / made.filename());
    total += n;
    while (bed.examined.load() < total) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ++file;
  }
  state.SetItemsProcessed(total);
  state.counters["entries_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JournalEntriesThroughTheMatcher)->Arg(50000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JournalIdle(benchmark::State& state) {
  if (Tool().empty()) return state.SkipWithError("systemd-journal-remote is not installed");
  Bed bed;
  if (!MakeJournal(bed.dir / "held.journal", 1000, 1700000000000000ULL)) {
    return state.SkipWithError("systemd-journal-remote failed");
  }
  bed.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double ticks = 0;
  for (auto _ : state) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
    ::getrusage(RUSAGE_SELF, &after);
    auto us = [](const rusage& r) {
      return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    ticks = (us(after) - us(before)) / 1e4;
  }
  state.counters["cpu_ticks"] = ticks;
  state.counters["examined"] = static_cast<double>(bed.examined.load());
}
BENCHMARK(BM_JournalIdle)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace vigil
