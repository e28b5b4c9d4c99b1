// The delivery path: spool append and re-send reading of 1000-sample batches, and the
// batch path (queue, consumer, transfer client, pooled connection) to the reference
// transfer server on loopback with package.size 1000, in plaintext and over TLS (a
// P-256 certificate from a CA of the benchmark's own). The batch path reports the
// process's CPU per batch (the benchmark's side: the agent's code, and the pushing into
// the queue; the server's CPU is left out) and the connections dialled, each a TLS
// handshake when TLS is on.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config_loader.h"
#include "config/runtime_config.h"
#include "config/tls_material.h"
#include "delivery/batch_queue.h"
#include "delivery/spool_resender.h"
#include "delivery/spool_writer.h"
#include "log/logger.h"
#include "rpc/name_container_source.h"
#include "support/subprocess.h"
#include "support/test_pki.h"

// Times the spool and the sending path with real files and a real server process. Configure
// publishes a process-wide configuration first, because the writer, resender and client are built
// without being handed one. The spool benchmarks then write batches to disk or read them back into
// a counting sender, while the batch path pushes samples into a queue that a consumer thread
// drains towards the spawned server. The pushing thread learns of progress through the shared
// transfer counters, and must stop and join the consumer before its locals go away.
extern char** environ;

namespace vigil {
namespace {

namespace fs = std::filesystem;

// Returns 0 whatever bound is passed, so that random choices do not vary between runs.
class ZeroRandom : public Random {
 public:
  int64_t Int(int64_t) override { return 0; }
};

// Counts what it is given: the re-send benchmark measures reading and decoding only.
class CountingSender : public BatchSender {
 public:
  // Accepts every batch without changing it, so no network time enters the measurement.
  absl::Status Update(Batch& b, int) override {
    n += b.metricvalues_size();
    return absl::OkStatus();
  }
  // Shares the count with Update, so samples are counted once whichever of the two calls delivers
  // them.
  absl::Status UpdateGary(Batch& b) override { return Update(b, 0); }
  int64_t n = 0;
};

// The process id keeps concurrent runs apart. Clearing the directory first matters because a
// benchmark function may be entered several times in one process with the same name.
fs::path TempDir(const char* name) {
  fs::path p = fs::temp_directory_path() / (std::string("vigil-bench-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// The sample configuration with the spool and the transfer server of the benchmark; TLS
// with `tls` when given.
void Configure(const fs::path& spool, const std::string& addr, const TlsConfig* tls = nullptr) {
  std::ifstream in(fs::path(VIGIL_FIXTURES) / ".." / ".." / "etc" / "cfg.json");
  std::stringstream ss;
  ss << in.rdbuf();
  // Throws when the file is missing or malformed, since empty text is not valid JSON either.
  auto doc = nlohmann::ordered_json::parse(ss.str());
  doc["ip"] = "10.0.0.1";
  doc["transfer"]["addr"] = addr;
  doc["transfer"]["timeout"] = 10;
  doc["package"]["size"] = 1000;
  doc["resend"]["splittime"] = 3600;
  doc["resend"]["retentiontime"] = 86400;
  doc["resend"]["datadir"] = (spool / "main").string();
  std::string err;
  // The edited document goes through the same parser as a configuration file, so its checks apply
  // to the values set above.
  auto cfg = ParseConfig(doc.dump(), err);
  if (!cfg) throw std::runtime_error(err);
  if (tls != nullptr) {
    // TLS is added to a copy of the parsed configuration. Its material is loaded here, so an
    // unreadable certificate throws before anything is published.
    auto with_tls = std::make_shared<GlobalConfig>(*cfg);
    with_tls->tls = *tls;
    auto material = LoadTlsMaterial(*tls, "");
    if (!material.ok()) throw std::runtime_error(std::string(material.status().message()));
    with_tls->tls.material = *material;
    cfg = with_tls;
  }
  ProcessConfig().Reset(cfg);
  // The static initializer runs once per process, although Configure is called on every entry into
  // a benchmark.
  static bool logger = [] {
    std::string e;
    return TryInitLogger(TempDir("log").string(), "bench", ".log", 50, "INFO", e);
  }();
  (void)logger;
}

// A batch shaped like the agent's own: host metrics with a few tags.
Batch MakeBatch(int n, int base = 0) {
  Batch b;
  for (int i = 0; i < n; ++i) {
    auto* m = b.add_metricvalues();
    m->set_metric("sys.host.disk.io.util");
    m->set_endpoint("10.0.0.1");
    // The base continues the series across batches: base 3000 with i = 5 gives /data5, value 17.5
    // and timestamp 1700000003.
    m->set_tags("device=nvme0n1,mount=/data" + std::to_string((base + i) % 24));
    m->set_value(12.5 + (base + i) % 1000);
    m->set_timestamp(1700000000 + (base + i) / 1000);
    m->set_metrictype("gauge");
    m->set_frequency(10);
  }
  return b;
}

// Needs no server: the writer is used without a client, so the configured address is just a
// placeholder for the parser.
void BM_SpoolAppend(benchmark::State& state) {
  fs::path dir = TempDir("append");
  Configure(dir, "127.0.0.1:1");
  FileStates states;
  SpoolWriter writer(states);
  Batch batch = MakeBatch(1000);
  int64_t files = 0;
  for (auto _ : state) {
    if (!writer.startToStore((dir / "main").string(), batch)) state.SkipWithError("spool write failed");
    // Keep the file from growing without bound across iterations.
    if (state.iterations() % 200 == 0) {
      state.PauseTiming();
      fs::remove_all(dir / "main");
      ++files;
      state.ResumeTiming();
    }
  }
  // Counts samples, so the reported rate is samples per second and not batches.
  state.SetItemsProcessed(state.iterations() * 1000);
  fs::remove_all(dir);
}
BENCHMARK(BM_SpoolAppend)->Unit(benchmark::kMillisecond);
// The same function measured by wall time, which includes the time the thread is blocked on the
// disk; the registration above goes by CPU time.
BENCHMARK(BM_SpoolAppend)->Unit(benchmark::kMillisecond)->UseRealTime()->Name("BM_SpoolAppend/real_time_with_sync");

void BM_ResendRead(benchmark::State& state) {
  fs::path dir = TempDir("read");
  Configure(dir, "127.0.0.1:1");
  FileStates states;
  SpoolWriter writer(states);
  const int batches = 50;  // 50,000 samples in one file
  for (int i = 0; i < batches; ++i) writer.startToStore((dir / "main").string(), MakeBatch(1000, i * 1000));
  // Takes the first entry of the directory, which relies on all 50 batches having gone into one
  // file.
  fs::path file = *fs::directory_iterator(dir / "main");
  fs::path copy = dir / "copy";
  CountingSender sender;
  SpoolCounters counters;
  TransferCounters tc;
  ZeroRandom random;
  SpoolResender resender(sender, states, counters, tc, SystemClock(), random);
  for (auto _ : state) {
    state.PauseTiming();
    // Every pass reads a fresh copy, so whatever a pass does to its file cannot affect the next.
    // The copying is left out of the timing.
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    if (!resender.ReadThroughBuff(copy.string())) state.SkipWithError("re-send failed");
  }
  // The sender adds up over all passes, 50000 samples each: 10 passes report 500000 items.
  state.SetItemsProcessed(sender.n);
  // Lines that fail to decode never reach the sender, so the run is marked as failed instead of
  // passing as a quick one.
  if (counters.UnmarshalFailedNum.load() != 0) state.SkipWithError("undecodable lines");
  fs::remove_all(dir);
}
BENCHMARK(BM_ResendRead)->Unit(benchmark::kMillisecond);

// The reference transfer server of this build, without a record file.
class ServerProcess {
 public:
  explicit ServerProcess(const test_support::CertFiles* tls = nullptr) {
    // The server binary is found relative to this executable: from build/bench/x it is
    // build/tools/transfer_server/transfer_server.
    fs::path self = fs::read_symlink("/proc/self/exe");
    std::string bin = (self.parent_path().parent_path() / "tools" / "transfer_server" / "transfer_server").string();
    addr = "127.0.0.1:" + std::to_string(test_support::FreePort());
    std::vector<std::string> args = {bin, "--listen", addr};
    if (tls != nullptr) args.insert(args.end(), {"--tls-cert", tls->cert, "--tls-key", tls->key});
    std::vector<char*> argv;
    // The pointers refer into the strings of args, which must not change from here until the
    // spawn. The list has to end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + bin);
    }
    // Gives the child time to start listening before a client dials it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Waits after the signal, so the child is reaped and no server outlives the benchmark.
  ~ServerProcess() {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  std::string addr;

 private:
  // Is -1 until the spawn succeeds. If it fails, the constructor throws and the destructor does
  // not run; kill with -1 would signal every process the user may signal.
  pid_t pid_ = -1;
};

// Sums the CPU time of all threads in this process, so the consumer and the RPC library's threads
// are included.
double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Argument 1: over TLS.
void BM_BatchPathToTransferServer(benchmark::State& state) {
  const bool tls_on = state.range(0) != 0;
  test_support::TestPki pki;
  TlsConfig tls;
  test_support::CertFiles server_cert;
  if (tls_on) {
    tls.enabled = true;
    tls.ca = pki.MakeCa("bench");
    tls.server_name = "transfer.bench";
    server_cert = pki.Issue("bench", "server", "transfer.bench");
  }
  // Started before Configure, which needs its address, and declared before the pool and client, so
  // it is destroyed after them.
  ServerProcess server(tls_on ? &server_cert : nullptr);
  fs::path dir = TempDir("e2e");
  Configure(dir, server.addr, tls_on ? &tls : nullptr);
  NameContainer names;
  NameContainerSource source(names);
  GrpcCache pool(source);
  TransferCounters counters;
  TransferClient client(pool, source, "0000000000", counters);
  FileStates states;
  SpoolWriter writer(states);
  // Holds exactly one iteration's 100000 samples, so a whole push fits even if the consumer has
  // taken nothing yet.
  SampleQueue queue(100000);
  ZeroRandom random;
  ReceiveData rd(queue, client, writer, counters, SystemClock(), random);
  std::thread consumer([&] { rd.RunConsumer(100000); });
  const int64_t perIteration = 100000;
  // Cumulative, because the success counter is not reset between iterations: the third iteration
  // waits for 300000.
  int64_t target = 0;
  const Batch shapes = MakeBatch(1000);
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<MetricPtr> samples;
    samples.reserve(perIteration);
    for (int64_t i = 0; i < perIteration; ++i)
      samples.push_back(std::make_unique<MetricValue>(shapes.metricvalues(i % 1000)));
    state.ResumeTiming();
    // Read after the samples are built, so their construction stays out of the CPU figure as well
    // as out of the timing.
    const double cpu0 = ProcessCpuSeconds();
    for (auto& m : samples) queue.Push(m);
    target += perIteration;
    while (counters.TransferSuccessNum.load() < target) {
      // A failed send would leave the success count short of the target and the loop waiting
      // forever, so it ends the wait with an error.
      if (rd.Window().FailedCount.load() > 0) {
        state.SkipWithError("a send failed");
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    cpu += ProcessCpuSeconds() - cpu0;
  }
  state.SetItemsProcessed(counters.TransferSuccessNum.load());
  // CPU milliseconds over batches of 1000 samples: 2 seconds of CPU for 1000000 samples is 2000 /
  // 1000 = 2 ms per batch.
  state.counters["cpu_ms_per_batch"] = cpu * 1000 / (static_cast<double>(counters.TransferSuccessNum.load()) / 1000);
  state.counters["connections_dialled"] = static_cast<double>(counters.TransferCreateGrpcConnections.load());
  // Stop has to come before join, or the consumer would keep running. The join has to come before
  // the function returns, since the thread uses rd by reference and destroying a joinable thread
  // terminates the program.
  rd.Stop();
  consumer.join();
  fs::remove_all(dir);
}
// Wall time is used because the sending happens on other threads while this one mostly sleeps. Ten
// fixed iterations send 1000000 samples per variant.
BENCHMARK(BM_BatchPathToTransferServer)
    ->ArgName("tls")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

}  // namespace
}  // namespace vigil
