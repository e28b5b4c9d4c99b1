// Plugins: the agent-side CPU of one plugin run (check the script's digest, spawn it,
// wait, read and parse 100 samples, hand the batch over), the output parsing alone, and a
// soak of 200 plugins at a 10 s frequency (tick drift, threads and memory of the process).
//
// The soak takes minutes and runs only when asked for:
//   VIGIL_PLUGIN_SOAK_SECONDS=300 build/bench/plugin_bench --benchmark_filter=Soak
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"
#include "plugin/file_digest.h"
#include "plugin/plugin_output.h"
#include "plugin/plugin_run.h"
#include "plugin/plugin_sync.h"
#include "support/sample_config.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;

// Takes the batches as the transfer client would, without a network: the part of a run
// that is the agent's up to the send.
class CountingTransport : public PluginTransport {
 public:
  void Update(Batch& batch) override { samples += batch.metricvalues_size(); }
  void UpdateGary(Batch&) override {}
  void StringUpdate(const StringMetricList& list) override { samples += static_cast<int64_t>(list.size()); }
  std::atomic<int64_t> samples{0};
};

std::string HundredSamples() {
  std::string out = "[";
  for (int i = 0; i < 100; ++i) {
    if (i) out += ",";
    out += R"({"Tags":"disk=sd)" + std::to_string(i) + R"(,kind=io","Value":)" + std::to_string(i * 1.25) + "}";
  }
  return out + "]";
}

// A plugin directory with `n` scripts that print the same 100 samples (their digests
// differ by a comment), and the items that run them every `frequency` seconds.
struct PluginDir {
  fs::path dir;
  std::vector<MonitorItem> items;

  PluginDir(int n, int64_t frequency) {
    dir = fs::temp_directory_path() / ("vigil-plugin-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "samples.json") << HundredSamples();
    for (int i = 0; i < n; ++i) {
      const std::string name = "p" + std::to_string(i) + ".sh";
      const std::string script =
          "#!/bin/sh\n# " + std::to_string(i) + "\nexec cat " + (dir / "samples.json").string() + "\n";
      std::ofstream(dir / name) << script;
      fs::permissions(dir / name, fs::perms(0755));
      MonitorItem item;
      item.set_frequency(frequency);
      item.set_scriptname(name);
      item.set_scriptmd5(Md5Hex(script));
      item.set_metricname("bench.io");
      item.set_reporttype(0);
      item.set_scripttimeout(30);
      item.set_downloaddomainname("http://127.0.0.1:1/");
      items.push_back(item);
    }
    auto doc = test_support::SampleConfigJson();
    doc["ip"] = "10.0.0.1";
    doc["transfer"]["gray"] = "";
    doc["Plugin"]["dir"] = dir.string() + "/";
    test_support::UseConfig(doc);
    SetLogLevel("ERROR");  // the info lines of every run would be the logger's work
  }
  ~PluginDir() { fs::remove_all(dir); }
};

// One run, 100 samples. The CPU column is this thread's: the script is another process.
void BM_PluginRunHundredSamples(benchmark::State& state) {
  PluginDir plugins(1, 60);
  CountingTransport transport;
  PluginRunner runner(transport);
  for (auto _ : state) runner.PluginRun(plugins.items[0]);
  if (transport.samples != static_cast<int64_t>(state.iterations()) * 101) state.SkipWithError("samples lost");
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_PluginRunHundredSamples)->Unit(benchmark::kMicrosecond);

void BM_ParseHundredSamples(benchmark::State& state) {
  const std::string out = HundredSamples();
  for (auto _ : state) {
    MetricList samples;
    int64_t elements = 0;
    benchmark::DoNotOptimize(ParseNumericOutput(out, samples, elements));
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ParseHundredSamples)->Unit(benchmark::kMicrosecond);

// /proc/self/status figures.
int64_t StatusField(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
  }
  return -1;
}

// 200 plugins at 10 s through the list sync, the schedulers and the runner, on the real
// clock. Drift: how far each run lies from its plugin's grid (first run + k * 10 s).
void BM_SoakTwoHundredPluginsAtTenSeconds(benchmark::State& state) {
  const char* env = std::getenv("VIGIL_PLUGIN_SOAK_SECONDS");
  const int seconds = env ? std::atoi(env) : 0;
  if (seconds <= 0) {
    state.SkipWithError("set VIGIL_PLUGIN_SOAK_SECONDS to run the soak");
    for (auto _ : state) {
    }
    return;
  }
  PluginDir plugins(200, 10);
  CountingTransport transport;
  PluginRunner runner(transport);
  std::mutex mu;
  std::map<std::string, std::vector<SysTime>> runs;
  vigil3::MonitorItemsResponse answer;
  for (const auto& item : plugins.items) *answer.add_monitoritems() = item;
  answer.add_monitoritems()->set_scriptname("samples.json");  // keeps the output file in the directory
  PluginSyncOptions o;
  o.scheduler.run = [&](const MonitorItem& item, std::stop_token stop) {
    {
      std::lock_guard lk(mu);
      runs[item.scriptname()].push_back(SystemClock().Now());
    }
    runner.PluginRun(item, stop);
  };
  o.mine = [&](const std::string&) { return absl::StatusOr<vigil3::MonitorItemsResponse>(answer); };
  o.out = [](const std::string&) {};
  for (auto _ : state) {
    PluginSync sync(o);
    std::stop_source stop;
    sync.SyncOnce(stop.get_token());
    // Past the offsets and the first runs: the baseline.
    std::this_thread::sleep_for(std::chrono::seconds(25));
    const int64_t threads0 = StatusField("Threads"), rss0 = StatusField("VmRSS");
    std::this_thread::sleep_for(std::chrono::seconds(std::max(seconds - 25, 1)));
    const int64_t threads1 = StatusField("Threads"), rss1 = StatusField("VmRSS");
    stop.request_stop();
    sync.StopAll();
    double drift_ms = 0;
    int64_t total = 0;
    std::lock_guard lk(mu);
    for (const auto& [name, times] : runs) {
      for (size_t k = 0; k < times.size(); ++k) {
        const auto expected = times[0] + std::chrono::seconds(10) * static_cast<int64_t>(k);
        drift_ms = std::max(drift_ms, std::abs(std::chrono::duration<double, std::milli>(times[k] - expected).count()));
      }
      total += static_cast<int64_t>(times.size());
    }
    state.counters["plugins_ran"] = static_cast<double>(runs.size());
    state.counters["runs"] = static_cast<double>(total);
    state.counters["max_drift_ms"] = drift_ms;
    state.counters["threads_start"] = static_cast<double>(threads0);
    state.counters["threads_end"] = static_cast<double>(threads1);
    state.counters["rss_kib_start"] = static_cast<double>(rss0);
    state.counters["rss_kib_end"] = static_cast<double>(rss1);
    state.counters["failed_runs"] = 0;
    for (const auto& [name, n] : runner.stats().GetFailedNumMap())
      state.counters["failed_runs"] += static_cast<double>(n);
  }
}
BENCHMARK(BM_SoakTwoHundredPluginsAtTenSeconds)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace vigil
