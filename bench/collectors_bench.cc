// One history tick (CPU and disk samplers) and one pass of each host collector, on a
// generated tree shaped like a large host: 64 CPUs, 32 disks, 16 interfaces, 24 mounts.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "collect/cpu_collector.h"
#include "collect/df_collector.h"
#include "collect/disk_collector.h"
#include "collect/memory_collector.h"
#include "collect/net_collector.h"
#include "config/global_config.h"
#include "config/runtime_config.h"

namespace vigil {
namespace {

// Builds one artificial host in a temporary directory and times the samplers and collectors
// against it, so the data read is the same on whatever machine runs this. Text builders produce
// procfs-style files whose counters follow a step number; Host writes them, publishes the filter
// configuration and takes two readings before a benchmark gets to use it. The benchmarks share
// that one Host, so readings, gauges and the manual clock carry over from one benchmark to the
// next.
constexpr int kCpus = 64, kDisks = 32, kIfaces = 16, kMounts = 24;

// Truncates an existing file, so the same path can be rewritten for the next step. The stream is a
// temporary that closes at the end of the statement, so the text is written out before a collector
// opens the file.
void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << text;
}

// Counters grow with `step`, so two steps give a second of activity.
std::string StatText(uint64_t step) {
  std::string s;
  auto line = [&](const std::string& name, uint64_t scale) {
    // For "cpu0" (scale 1) base goes from 1000000 at step 0 to 1000100 at step 1, so the user
    // column moves from 250000 to 250025 and idle from 500000 to 500050. The aggregate line uses
    // scale 64 to stay close to the sum of the CPU lines.
    uint64_t base = 1000000 * scale + step * 100 * scale;
    s += name + " " + std::to_string(base / 4) + " " + std::to_string(base / 500) + " " + std::to_string(base / 10) +
         " " + std::to_string(base / 2) + " " + std::to_string(base / 90) + " 0 " + std::to_string(base / 50) +
         " 0 0 0\n";
  };
  line("cpu", kCpus);
  for (int i = 0; i < kCpus; ++i) line("cpu" + std::to_string(i), 1);
  // A 64-CPU machine lists a counter per interrupt source: a line of several KB.
  s += "intr 9182736450";
  // Every seventh entry is a six-digit number and the rest are 0: 172 entries of 7 bytes and 1028
  // of 2 bytes, about 3.2 KB in all.
  for (int i = 0; i < 1200; ++i) s += " " + std::to_string(i % 7 == 0 ? 123456 + i : 0);
  s += "\nctxt 8123456789\nbtime 1700000000\nprocesses 91234567\nprocs_running 5\nprocs_blocked 0\n";
  s += "softirq 812345678 12 312345678 1234 23456789 34567890 0 4567890 345678901 12345 56789012\n";
  return s;
}

std::string DiskText(uint64_t step) {
  std::string s;
  for (int i = 0; i < kDisks; ++i) {
    // Gives nvme0n1 to nvme7n1, then sda (i = 8) to sdx (i = 31). The single letter runs out after
    // sdz, so this scheme holds for at most 34 disks.
    std::string name =
        i < 8 ? "nvme" + std::to_string(i) + "n1" : "sd" + std::string(1, static_cast<char>('a' + i - 8));
    uint64_t b = 100000 + step * 50;
    // Twenty columns, the layout with discard and flush counters. From step 0 to step 1 a disk
    // gains 50 reads, 400 sectors read, 100 writes and 800 sectors written.
    s += " 259 " + std::to_string(i) + " " + name + " " + std::to_string(b) + " " + std::to_string(b / 10) + " " +
         std::to_string(b * 8) + " " + std::to_string(b / 3) + " " + std::to_string(b * 2) + " " +
         std::to_string(b / 5) + " " + std::to_string(b * 16) + " " + std::to_string(b / 2) + " 1 " +
         std::to_string(b / 4) + " " + std::to_string(b) + " 0 0 0 0 " + std::to_string(b / 20) + " 123\n";
  }
  // Idle loop devices, which the device blacklist set in Host matches by "^loop".
  for (int i = 0; i < 8; ++i)
    s += "   7 " + std::to_string(i) + " loop" + std::to_string(i) + " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  return s;
}

std::string NetText(uint64_t step) {
  std::string s =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  for (int i = 0; i < kIfaces; ++i) {
    // Gives eth0 to eth3, bond0 and bond1, then veth6 to veth15. Host repeats this rule for the
    // speed files, so the two must change together or an interface loses its speed.
    std::string name = i < 4   ? "eth" + std::to_string(i)
                       : i < 6 ? "bond" + std::to_string(i - 4)
                               : "veth" + std::to_string(i);
    // Starts above the 32-bit range. One step adds 120000000 received bytes, which over the 60
    // seconds between Host's readings is 2000000 bytes a second; the transmit column grows at half
    // that.
    uint64_t b = 9000000000ULL + step * 120000000;
    s += name + ": " + std::to_string(b) + " " + std::to_string(b / 1000) + " 0 " + std::to_string(step * 7) +
         " 0 0 0 1234 " + std::to_string(b / 2) + " " + std::to_string(b / 1500) + " 0 0 0 0 0 0\n";
  }
  return s;
}

std::string MountsText() {
  std::string s =
      "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\nproc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
      "udev /dev devtmpfs rw,nosuid,relatime,size=65812344k 0 0\ntmpfs /run tmpfs rw,nosuid,nodev,noexec 0 0\n";
  // These 24 entries, /dev/sda1 on /data0 to /dev/sdx1 on /data23, are the ones whose device
  // matches the "^/dev/" whitelist in Host; the surrounding kernel and overlay mounts do not.
  for (int i = 0; i < kMounts; ++i) {
    s += "/dev/sd" + std::string(1, static_cast<char>('a' + i)) + "1 /data" + std::to_string(i) +
         " xfs rw,relatime,attr2,inode64,noquota 0 0\n";
  }
  s += "overlay /var/lib/docker/overlay2/3f1c/merged overlay rw,relatime,lowerdir=/a:/b,upperdir=/c 0 0\n";
  return s;
}

// Answers from constants without a system call, since the /data mounts exist just as text in the
// generated tree. It succeeds for any path.
class MemStatFs : public StatFs {
 public:
  bool Stat(const std::string& path, FsStats& out, std::string&) override {
    out = {.Blocks = 1 << 28, .Bfree = 1 << 26, .Bavail = 1 << 25, .Frsize = 4096, .Files = 1 << 24, .Ffree = 1 << 23};
    // The total starts at 2^28 blocks of 4096 bytes, 1 TiB, and varies with the length of the
    // path: "/data3" adds 6 blocks, "/data12" adds 7.
    out.Blocks += path.size();
    return true;
  }
};

// Owns the tree, the clock, the registry and the collectors. Members are built in declaration
// order before the constructor body runs, so the collectors are constructed while the directory is
// still empty and before the configuration is published.
struct Host {
  Host() : dir(MakeDir()), root(HostRoot::Under(dir)), gauges(registry) {
    WriteFile(dir + "/proc/meminfo",
              "MemTotal:       263842516 kB\nMemFree:         1234567 kB\nMemAvailable:   201234567 kB\n"
              "Buffers:          912345 kB\nCached:         98123456 kB\nSwapCached:            0 kB\n"
              "Active:         51234567 kB\nInactive:       61234567 kB\nSwapTotal:       8388604 kB\n"
              "SwapFree:        8388604 kB\nDirty:               312 kB\nSlab:            8123456 kB\n"
              "HugePages_Total:       0\nHugepagesize:       2048 kB\n");
    WriteFile(dir + "/proc/loadavg", "12.52 11.61 10.70 22/81523 8842111\n");
    WriteFile(dir + "/proc/mounts", MountsText());
    for (int i = 0; i < kIfaces; ++i) {
      std::string name = i < 4   ? "eth" + std::to_string(i)
                         : i < 6 ? "bond" + std::to_string(i - 4)
                                 : "veth" + std::to_string(i);
      WriteFile(dir + "/sys/class/net/" + name + "/speed", "25000\n");
    }

    auto cfg = std::make_shared<GlobalConfig>();
    CollectorConfig* c = &cfg->collector;
    c->ifaceprefix = {"eth", "bond", "veth"};
    DiskStatsConfig d;
    // Matches both naming schemes of DiskText, such as nvme0n1 and sda.
    d.deviceName.whitelist = {"^(sd|vd|xvd|nvme)[a-z0-9]+$"};
    d.deviceName.blacklist = {"^loop", "^ram"};
    c->diskstats = d;
    FileSysConfig f;
    f.mountDevice.whitelist = {"^/dev/"};
    f.fileSystem.blacklist = {"^tmpfs$", "^devtmpfs$", "^overlay$", "^squashfs$"};
    f.mountPoint.blacklist = {"^/proc", "^/sys", "^/run"};
    c->filesys = f;
    // Must come before the first update below: the collectors are not handed the configuration
    // through their constructors.
    ProcessConfig().Reset(cfg);

    // Two readings a second (and a network interval) apart.
    for (uint64_t step : {0, 1}) {
      WriteFile(dir + "/proc/stat", StatText(step));
      WriteFile(dir + "/proc/diskstats", DiskText(step));
      WriteFile(dir + "/proc/net/dev", NetText(step));
      cpu.UpdateCpuStat();
      disk.UpdateDiskStats();
      net.UpdateIfStats();
      clock.Advance(std::chrono::seconds(60));
    }
  }
  ~Host() { std::filesystem::remove_all(dir); }

  // Static because it runs in the initializer list, before any member exists. mkdtemp replaces the
  // X characters in place, hence the writable buffer; failure aborts the program.
  static std::string MakeDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vigil-bench-XXXXXX").string();
    if (!mkdtemp(t.data())) std::abort();
    return t;
  }

  // Declared before root, which is built from it; likewise registry precedes gauges, and all of
  // these precede the collectors that take them.
  std::string dir;
  HostRoot root;
  ManualClock clock;
  prometheus::Registry registry;
  HostGauges gauges;
  MemStatFs statfs;
  CpuCollector cpu{root, gauges};
  MemoryCollector mem{root, gauges};
  NetCollector net{root, clock, gauges};
  // The callback returns a fixed kernel release string instead of asking the running system.
  DiskCollector disk{root, clock, gauges, [] { return std::string("5.10.0-21-amd64"); }};
  DfCollector df{root, statfs, gauges};
};

// Built on the first call and destroyed at normal program exit, which removes the generated tree.
Host& TheHost() {
  static Host host;
  return host;
}

// A result that tests false counts as 0 samples instead of being dereferenced.
size_t Count(const CollectResult& r) { return r ? r->size() : 0; }

void BM_SamplerTick(benchmark::State& state) {
  Host& h = TheHost();
  for (auto _ : state) {
    benchmark::DoNotOptimize(h.cpu.UpdateCpuStat());
    benchmark::DoNotOptimize(h.disk.UpdateDiskStats());
    // The disk collector holds this clock, so its successive readings lie one second apart however
    // fast the loop runs.
    h.clock.Advance(std::chrono::seconds(1));
  }
}
BENCHMARK(BM_SamplerTick);

void BM_NetSampler(benchmark::State& state) {
  Host& h = TheHost();
  for (auto _ : state) {
    benchmark::DoNotOptimize(h.net.UpdateIfStats());
    // Keeps the 60-second spacing that Host used for its two network readings.
    h.clock.Advance(std::chrono::seconds(60));
  }
}
BENCHMARK(BM_NetSampler);

// Times one collector call per iteration, including the destruction of its result at the end of
// the loop body. The reported sample count is that of the last pass, not a total.
template <class F>
void RunCollector(benchmark::State& state, F f) {
  size_t n = 0;
  for (auto _ : state) {
    auto r = f(TheHost());
    n = Count(r);
    benchmark::DoNotOptimize(r);
  }
  state.counters["samples"] = static_cast<double>(n);
}

void BM_CpuMetrics(benchmark::State& s) {
  RunCollector(s, [](Host& h) { return h.cpu.CpuMetrics(); });
}
void BM_MemMetrics(benchmark::State& s) {
  RunCollector(s, [](Host& h) { return h.mem.MemMetrics(); });
}
void BM_LoadAvgMetrics(benchmark::State& s) {
  RunCollector(s, [](Host& h) { return h.mem.LoadAvgMetrics(); });
}
void BM_NetMetrics(benchmark::State& s) {
  RunCollector(s, [](Host& h) { return h.net.NetMetrics(); });
}
void BM_IOStatsMetrics(benchmark::State& s) {
  RunCollector(s, [](Host& h) { return h.disk.IOStatsMetrics(); });
}
void BM_DfMetrics(benchmark::State& s) {
  RunCollector(s, [](Host& h) { return h.df.DfMetrics(); });
}
// Registered after the samplers, so in a full run these start from the readings the sampler
// benchmarks left in the shared Host.
BENCHMARK(BM_CpuMetrics);
BENCHMARK(BM_MemMetrics);
BENCHMARK(BM_LoadAvgMetrics);
BENCHMARK(BM_NetMetrics);
BENCHMARK(BM_IOStatsMetrics);
BENCHMARK(BM_DfMetrics);

// The shared sample constructor, which every collected sample goes through.
void BM_NewMetricValue(benchmark::State& state) {
  const std::vector<std::string> tags = {"cpu=cpu12"};
  double v = 12.345;
  for (auto _ : state) {
    benchmark::DoNotOptimize(NewMetricValue("sys.host.cpu.softirq", "gauge", tags, v));
    // Changes the value between iterations, 12.345 then 12.715 and so on, so that formatting or
    // conversion work is not repeated on one constant.
    v += 0.37;
  }
}
BENCHMARK(BM_NewMetricValue);

// The one-line text of a sample, printed for every collected sample.
void BM_ShortText(benchmark::State& state) {
  auto m = NewMetricValue("sys.host.topprocess.cpu.usage", "gauge",
                          {"pid=6770", "process=transfer_server", "user=root"}, 6.25);
  for (auto _ : state) benchmark::DoNotOptimize(ShortText(*m));
}
BENCHMARK(BM_ShortText);

// The sampler tick and one pass of every collector, as one unit of work.
void BM_TickAndAllCollectors(benchmark::State& state) {
  Host& h = TheHost();
  size_t n = 0;
  for (auto _ : state) {
    h.cpu.UpdateCpuStat();
    h.disk.UpdateDiskStats();
    h.clock.Advance(std::chrono::seconds(1));
    // Network readings are not refreshed in this loop, so NetMetrics works from those taken
    // earlier by Host or BM_NetSampler. The sum is overwritten on every pass and reports the last
    // one.
    n = Count(h.cpu.CpuMetrics()) + Count(h.mem.MemMetrics()) + Count(h.mem.LoadAvgMetrics()) +
        Count(h.net.NetMetrics()) + Count(h.disk.IOStatsMetrics()) + Count(h.df.DfMetrics());
  }
  state.counters["samples"] = static_cast<double>(n);
}
BENCHMARK(BM_TickAndAllCollectors);

}  // namespace
}  // namespace vigil
