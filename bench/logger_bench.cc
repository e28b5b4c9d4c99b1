// Lines per second through the package-level log calls into the rotating file logger,
// from one caller and from several at once. The callers hand their lines to the writer
// task through its bounded queue, so a long run measures the slower of the two: the
// callers' formatting and hand-off, or the writer's disk writes. The log directory is a
// fresh temporary one, removed at the end; files switch at the default 50 MB.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "log/logger.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;

const fs::path& LogDir() {
  // Never destroyed: the exit handler below runs after the destructors of statics made
  // later.
  static const fs::path* dir = [] {
    auto* d = new fs::path(fs::temp_directory_path() / ("vigil-bench-log-" + std::to_string(::getpid())));
    fs::remove_all(*d);
    std::string err;
    if (!TryInitLogger(d->string(), "bench_", ".log", 50, "INFO", err)) {
      std::fprintf(stderr, "logger: %s\n", err.c_str());
      std::exit(1);
    }
    std::atexit([] {
      if (auto g = Glogger(); g && g->IsRotating()) g->Rotating()->Stop();
      std::error_code ec;
      fs::remove_all(LogDir(), ec);
    });
    return d;
  }();
  return *dir;
}

// A line of the agent's usual shape and length (about 120 bytes with its header).
void BM_LogLines(benchmark::State& state) {
  LogDir();
  const std::string addr = "10.120.33.47:8433";
  int i = 0;
  for (auto _ : state) {
    INFOF("[transfer][send] batch %d of %d samples sent to %s in %d ms", i, 100, addr, 3);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLines)->Threads(1)->Threads(8)->UseRealTime();

// A line below the level: the cost of the level check alone.
void BM_LogLineFilteredOut(benchmark::State& state) {
  LogDir();
  int i = 0;
  for (auto _ : state) {
    DEBUGF("[transfer][send] batch %d", i);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineFilteredOut)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace vigil
