/*
 * Gathers counters, connection pool contents and process figures into one JSON document made of
 * named groups. setStatsuntime holds one lock for the whole build, reads its sources through the
 * pointers and callbacks it is given, and near the end calls ReadProcessFigures, which parses
 * procfs text. A null pointer or unset callback still yields its keys, with 0 or an empty object,
 * so the document keeps its shape; only process figures that could not be read are left out.
 */
#include "http/stats.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "collect/scheduler.h"
#include "http/push.h"
#include "rpc/grpc_cache.h"
#include "rpc/transfer_counters.h"
#include "util/time_text.h"

namespace vigil {

using nlohmann::json;

namespace {

// Serializes the building of documents, not the updating of counters, which are loaded one by one
// and may move between two loads. The mutex is not recursive and is held while the callbacks run,
// so a callback must not call setStatsuntime.
std::mutex statsLocker;

std::string Key(const char* name) { return std::string(name) + kStatsSuffix; }

int64_t Call(const std::function<int64_t()>& f) { return f ? f() : 0; }
// An unset callback gives {} rather than null, the same JSON type that a filled or empty map
// gives.
json Map(const std::function<CountMap()>& f) { return f ? json(f()) : json::object(); }

// A file that cannot be opened gives an empty string, so callers see it as a file without the
// lines they look for and need no separate error path.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

ProcessFigures ReadProcessFigures(const std::string& proc_root) {
  ProcessFigures f;
  std::string status = ReadAll(proc_root + "/self/status");
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    long long v = 0;
    // The literal text must match before the number is stored, so other lines leave the figure
    // unset. The shift drops the fraction: 20479 kB gives 19 MiB, 20480 kB gives 20.
    if (std::sscanf(line.c_str(), "VmRSS: %lld kB", &v) == 1) f.mem_mib = (v * 1024) >> 20;
    if (std::sscanf(line.c_str(), "Threads: %lld", &v) == 1) f.threads = v < 1 ? 1 : v;
  }
  // Fields after the command name, which may itself hold blanks and parentheses.
  std::string stat = ReadAll(proc_root + "/self/stat");
  // The last parenthesis ends the name, since the fields after it contain none.
  auto close = stat.rfind(')');
  long long btime = 0;
  {
    std::istringstream s(ReadAll(proc_root + "/stat"));
    std::string key;
    while (s >> key) {
      // Boot time in whole seconds since the epoch. If the key is not found, btime stays 0 and the
      // block below leaves CPU use and start time empty.
      if (key == "btime") {
        s >> btime;
        break;
      }
    }
  }
  if (close != std::string::npos && btime > 0) {
    // Skips the parenthesis and the blank after it, so index 0 is field 3 of the line and field n
    // sits at index n - 3: 14, 15 and 22 become 11, 12 and 19.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    // utime, stime and starttime are fields 14, 15 and 22 of the whole line.
    if (fields.size() > 19) {
      const double ticks = 100.0;
      double cpu_seconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
      // The start is counted in ticks since boot, so it is added to the boot time: 12345 ticks are
      // 123450 ms after boot.
      int64_t start_ms = btime * 1000 + static_cast<int64_t>(std::stod(fields[19]) * 1000 / ticks);
      int64_t start = start_ms / 1000;
      double elapsed = static_cast<double>(std::time(nullptr)) - static_cast<double>(start_ms) / 1000.0;
      // An average over the whole life of the process, not a recent load: 300 user and 200 system
      // ticks are 5 s, which over 1000 s gives 0.5. A clock at or before the start time gives 0
      // instead of a division by zero or a negative figure.
      double pct = elapsed > 0 ? 100.0 * cpu_seconds / elapsed : 0;
      // Formatting and parsing back rounds to two decimals while keeping a number in the JSON, not
      // a string.
      f.cpu_percent = std::stod(fmt::format("{:.2f}", pct));
      f.start_time = Rfc3339(SysTime(std::chrono::seconds(start)));
    }
  }
  return f;
}

json setStatsuntime(const StatsSources& s) {
  std::lock_guard lk(statsLocker);
  json doc = json::object();
  // Shared layout of the two pool groups. The created count is passed in separately because it
  // comes from a counter or callback, not from the pool, so it is reported even when the pool is
  // null.
  auto pool = [](const GrpcCache* p, const char* created, int64_t created_value, const char* num, const char* time) {
    json g = json::object();
    g[Key(created)] = created_value;
    g[Key(num)] = p ? json(p->GetConnNums()) : json::object();
    g[Key(time)] = p ? json(p->GetConnInfo()) : json::object();
    return g;
  };
  doc["transferconninfo"] =
      pool(s.transfer_pool, "vigil3.create.grpc.transfer.connections",
           s.transfer ? s.transfer->TransferCreateGrpcConnections.load() : 0,
           "vigil3.current.grpc.transfer.connections.num", "vigil3.current.grpc.transfer.connections.time");
  doc["hbsconninfo"] = pool(s.hbs_pool, "vigil3.create.grpc.hbs.connections", Call(s.hbs_created),
                            "vigil3.current.grpc.hbs.connections.num", "vigil3.current.grpc.hbs.connections.time");

  json buildin = json::object();
  buildin[Key("vigil3.collect.build.in.data")] = s.builtin ? s.builtin->BuiltInProcesNum.load() : 0;
  buildin[Key("vigil3.collect.build.current.latency")] = s.builtin ? s.builtin->BuiltInCurrentLatency.load() : 0;
  buildin[Key("vigil3.collect.build.max.latency")] = s.builtin ? s.builtin->BuiltInMaxLatency.load() : 0;
  doc["buildin"] = buildin;

  json plugin = json::object();
  plugin[Key("vigil3.collect.plugin.current.latency")] = Map(s.plugin_current_latency);
  plugin[Key("vigil3.collect.plugin.max.latency")] = Map(s.plugin_max_latency);
  plugin[Key("vigil3.collect.plugin.failed.num")] = Map(s.plugin_failed);
  doc["plugin"] = plugin;

  const TransferCounters* t = s.transfer;
  json data = json::object();
  data[Key("vigil3.collect.total.data")] =
      (s.builtin ? s.builtin->BuiltInProcesNum.load() : 0) + Call(s.plugin_samples);
  data[Key("vigil3.collect.success.data")] = t ? t->TransferSuccessNum.load() : 0;
  {
    int64_t produced = s.builtin ? s.builtin->BuiltInProcesNum.load() : 0;
    int64_t plugins = Call(s.plugin_samples);
    int64_t success = t ? t->TransferSuccessNum.load() : 0;
    // The distance between samples produced and samples sent, without its sign: 100 built-in and
    // 20 plugin samples with 115 successes give 5, and so do 125 successes. The value is a double,
    // so it is written as 5.0.
    data[Key("vigil3.collect.failed.data")] = std::fabs(static_cast<double>(produced + plugins - success));
  }
  data[Key("vigil3.collect.plugin.data")] = Call(s.plugin_samples);
  data[Key("vigil3.retry.request")] = t ? t->TransferRetryNum.load() : 0;
  data[Key("vigil3.gray.retry.request")] = t ? t->TransferGrayRetryNum.load() : 0;
  data[Key("vigil3.fill.point.unmarshall.failed.nums")] = Call(s.unmarshal_failed);
  doc["data"] = data;

  json third = json::object();
  third[Key("vigil3.thirdpart.success.data")] = t ? t->ThirdPartSuccessNum.load() : 0;
  third[Key("vigil3.thirdpart.failed.req")] = s.push ? s.push->ThirdPartFailedNum.load() : 0;
  third[Key("vigil3.thirdpart.invalid.points")] = t ? t->ThirdPartInvalidPoints.load() : 0;
  third[Key("vigil3.thirdpart.transfer.current.latency")] = t ? t->ThirdPartCurrentLatency.load() : 0;
  third[Key("vigil3.thirdpart.transfer.max.latency")] = t ? t->ThirdPartMaxLatency.load() : 0;
  third[Key("vigil3.thirdpart.gray.success.data")] = t ? t->ThirdPartGraySuccessNum.load() : 0;
  third[Key("vigil3.thirdpart.gray.transfer.current.latency")] = t ? t->ThirdPartGrayCurrentLatency.load() : 0;
  third[Key("vigil3.thirdpart.gray.transfer.max.latency")] = t ? t->ThirdPartGrayMaxLatency.load() : 0;
  third[Key("vigil3.thirdpart.gray.failed.req")] = s.push ? s.push->ThirdPartGrayFailedNum.load() : 0;
  third[Key("vigil3.thirdpart.gray.invalid.points")] = t ? t->ThirdPartGrayInvalidPoints.load() : 0;
  doc["thirdpart"] = third;

  json transfer = json::object();
  transfer[Key("vigil3.collect.transfer.current.latency")] = t ? t->TransferCurrentLatency.load() : 0;
  transfer[Key("vigil3.collect.transfer.max.latency")] = t ? t->TransferMaxLatency.load() : 0;
  doc["transfer"] = transfer;

  json proc = json::object();
  proc[Key("vigil3.collect.LastUploadTime")] = s.builtin ? s.builtin->LastUploadTime.load() : 0;
  ProcessFigures f = ReadProcessFigures();
  // Unset figures are omitted so that a reader can tell "not known" from 0; the thread count has a
  // default of 1 and is written in any case.
  if (f.mem_mib) proc[Key("vigil3.collect.memUsage(m)")] = *f.mem_mib;
  if (f.cpu_percent) proc[Key("vigil3.collect.cpuPercent")] = *f.cpu_percent;
  proc[Key("vigil3.collect.threads")] = f.threads;
  if (f.start_time) proc[Key("vigil3.collect.startTime")] = *f.start_time;
  doc["proc"] = proc;
  return doc;
}

}  // namespace vigil
