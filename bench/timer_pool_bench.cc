// The agent's timer pool (one thread waits for the next deadline and runs short jobs
// itself; a run that holds on is handed off to an idle thread) against the simplest
// alternative: a fixed set of worker threads fed by one timer thread.
//
// The load is the agent's, ten times faster so that a run takes seconds: ten quick jobs
// every 100 ms (the kernel-file readers: 20 us of CPU each), six jobs every second that
// compute for 2 ms (passes that parse command output), and jobs every second that block
// for 300 ms (a command that runs long, a remote call waiting for its answer): two of
// them at different times ("steady"), or six at the same time ("outage": the servers do
// not answer, and every call waits for its time limit). Figures per configuration, over
// 5 s: the process's CPU (cores), voluntary and forced context switches a second, the
// threads the pool runs (sampled every 10 ms: mean and most), and how late the quick jobs
// start (median, 99th percentile, worst). The CPU includes the jobs' own work (about
// 0.014 of a core): what differs between rows is the pool's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/timer_pool.h"

namespace vigil {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Worker threads fed by one timer thread: a due job is queued for the next free worker.
class FixedPool {
 public:
  using Job = TimerPool::Job;
  explicit FixedPool(int workers) : workers_(workers) {}

  void Add(SysTime first, Job job) {
    std::lock_guard lk(mu_);
    timed_.push({first, seq_++, std::move(job)});
    timer_cv_.notify_one();
  }
  int Threads() const { return workers_ + 1; }

  void Run(std::stop_token stop) {
    std::vector<std::jthread> workers;
    for (int i = 0; i < workers_; ++i) workers.emplace_back([this, stop] { Work(stop); });
    std::unique_lock lk(mu_);
    while (!stop.stop_requested()) {
      if (timed_.empty()) {
        timer_cv_.wait(lk, stop, [&] { return !timed_.empty(); });
        continue;
      }
      const SysTime when = timed_.top().when;
      if (when > SystemClock().Now()) {
        timer_cv_.wait_until(lk, stop, when, [&] { return timed_.top().when < when; });
        continue;
      }
      ready_.push_back(std::move(const_cast<Entry&>(timed_.top()).job));
      timed_.pop();
      work_cv_.notify_one();
    }
    lk.unlock();
    work_cv_.notify_all();
  }

 private:
  struct Entry {
    SysTime when;
    uint64_t seq;
    Job job;
    bool operator>(const Entry& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };
  void Work(std::stop_token stop) {
    std::unique_lock lk(mu_);
    while (true) {
      work_cv_.wait(lk, stop, [&] { return !ready_.empty(); });
      if (stop.stop_requested()) return;
      Job job = std::move(ready_.front());
      ready_.pop_front();
      lk.unlock();
      const SysTime started = SystemClock().Now();
      std::optional<SysTime> next = job();
      lk.lock();
      if (next) {
        timed_.push({std::max(*next, started + TimerPool::kMinPeriod), seq_++, std::move(job)});
        timer_cv_.notify_one();
      }
    }
  }

  const int workers_;
  std::mutex mu_;
  std::condition_variable_any timer_cv_, work_cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> timed_;
  std::deque<Job> ready_;
  uint64_t seq_ = 0;
};

void Spin(std::chrono::microseconds d) {
  timespec t0{}, t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  do {
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  } while ((t.tv_sec - t0.tv_sec) * 1'000'000'000L + (t.tv_nsec - t0.tv_nsec) < d.count() * 1000L);
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long Switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

struct Lateness {
  std::mutex mu;
  std::vector<double> ms;
  void Add(SysTime due) {
    const double late = std::chrono::duration<double, std::milli>(SystemClock().Now() - due).count();
    std::lock_guard lk(mu);
    ms.push_back(late);
  }
  double At(double q) {
    std::lock_guard lk(mu);
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  }
};

// Adds the agent-like load to `add(first, job)`.
template <class AddFn>
void AddLoad(AddFn add, Lateness& late, bool outage) {
  const SysTime now = SystemClock().Now();
  auto periodic = [&](milliseconds period, milliseconds offset, std::function<void()> work, bool measured) {
    add(now + offset, [period, work, measured, &late, due = now + offset]() mutable -> std::optional<SysTime> {
      if (measured) late.Add(due);
      work();
      due += period;
      if (SysTime t = SystemClock().Now(); due <= t) due = t + period;
      return due;
    });
  };
  for (int i = 0; i < 10; ++i)
    periodic(
        milliseconds(100), milliseconds(7 * i), [] { Spin(std::chrono::microseconds(20)); }, true);
  for (int i = 0; i < 6; ++i)
    periodic(
        milliseconds(1000), milliseconds(150 * i), [] { Spin(milliseconds(2)); }, false);
  for (int i = 0; i < (outage ? 6 : 2); ++i) {
    periodic(
        milliseconds(1000), milliseconds(outage ? 0 : 400 * i), [] { std::this_thread::sleep_for(milliseconds(300)); },
        false);
  }
}

template <class Pool>
void Measure(benchmark::State& state, Pool& pool, std::function<int()> threads) {
  for (auto _ : state) {
    Lateness late;
    AddLoad([&](SysTime first, TimerPool::Job job) { pool.Add(first, std::move(job)); }, late, state.range(0) != 0);
    std::stop_source stop;
    const double cpu0 = CpuSeconds();
    const long sw0 = Switches();
    const auto t0 = steady_clock::now();
    std::jthread runner([&] { pool.Run(stop.get_token()); });
    double sum = 0;
    int most = 0, samples = 0;
    while (steady_clock::now() - t0 < std::chrono::seconds(5)) {
      std::this_thread::sleep_for(milliseconds(10));
      const int n = threads();
      sum += n;
      most = std::max(most, n);
      ++samples;
    }
    stop.request_stop();
    runner.join();
    const double wall = std::chrono::duration<double>(steady_clock::now() - t0).count();
    state.counters["cores"] = (CpuSeconds() - cpu0) / wall;
    state.counters["switches/s"] = static_cast<double>(Switches() - sw0) / wall;
    state.counters["threads_mean"] = sum / samples;
    state.counters["threads_most"] = most;
    state.counters["late_p50_ms"] = late.At(0.5);
    state.counters["late_p99_ms"] = late.At(0.99);
    state.counters["late_max_ms"] = late.At(1.0);
  }
}

// As the agent configures it: up to 16 threads, two kept idle.
void BM_AdaptivePool(benchmark::State& state) {
  TimerPool pool("bench", SystemClock(), 16, std::chrono::minutes(2), TimerPool::kHandOff, 2);
  Measure(state, pool, [&] { return pool.Threads(); });
}
BENCHMARK(BM_AdaptivePool)->ArgName("outage")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_FixedWorkers(benchmark::State& state) {
  FixedPool pool(static_cast<int>(state.range(1)));
  Measure(state, pool, [&] { return pool.Threads(); });
}
BENCHMARK(BM_FixedWorkers)
    ->ArgNames({"outage", "workers"})
    ->ArgsProduct({{0, 1}, {2, 4, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace vigil
