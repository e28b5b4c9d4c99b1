#pragma once
// One complete run of a plugin (PluginRun): the scripts are checked (and downloaded) in
// the plugin directory, the first one is executed with a time limit in its own process
// group, and its standard output becomes samples by the plugin's report type.
//
// Beyond the plain run:
// - a script name that is not a plain file name refuses the run before anything is
//   touched (PlainFileName);
// - each captured stream is bounded (max_output_bytes): a script that writes past it is
//   killed with its whole group and the run fails;
// - the child gets no descriptor of the agent but 0-2, an empty signal mask and default
//   dispositions (RunChild);
// - the script executed is the agent's private copy of the checked bytes
//   (verified_copy.h), never the file in the plugin directory that others could replace;
// - nothing the script starts outlives the run, also not a process that left its group;
// - an output of more than `max_samples` samples is a failed run (nothing is sent), and
//   the samples go out in batches of at most package.size;
// - texts from the answer or the script are escaped and cut in log lines (LoggedBody);
// - after a run whose output was large, freed memory is given back to the system.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "config/runtime_config.h"
#include "metric/metric_value.h"
#include "plugin/plugin_stats.h"
#include "plugin/plugin_transport.h"
#include "plugin/script_fetch.h"
#include "util/clock.h"
#include "util/random.h"

namespace vigil {

struct PluginRunOptions {
  Clock* clock = &SystemClock();      // the samples' timestamps
  Random* random = &ProcessRandom();  // job ids
  PluginStats* stats = &ProcessPluginStats();
  ScriptFetchOptions fetch{};
  // Bound of each captured stream of the script.
  size_t max_output_bytes = size_t{16} << 20;
  // Samples one run may give; more is a failed run.
  size_t max_samples = 10000;
  // After a run whose captured output passed this size, freed memory is returned to the
  // system (malloc_trim).
  size_t trim_after_bytes = size_t{1} << 20;
  // Read at every run: the plugin directory, the address, package.size, the gray switch,
  // the CA of `tls` (trusted for https downloads too).
  const RuntimeConfig* config = &ProcessConfig();
};

// The limit of a run: ScriptTimeout seconds, 30 when 0 or less.
int64_t PluginTimeLimit(const MonitorItem& item);

// generatePluginTimeoutPoint: "sys.host.plugin.timeout", tags "plugin=<MetricName>".
MetricPtr generatePluginTimeoutPoint(const MonitorItem& item, int64_t timestamp, double value,
                                     const std::string& endpoint);

class PluginRunner {
 public:
  explicit PluginRunner(PluginTransport& transport, PluginRunOptions options = {});

  // PluginRun. `stop` (the agent's shutdown) kills a script still running; nothing else
  // interrupts a run.
  void PluginRun(const MonitorItem& item, std::stop_token stop = {});

  PluginStats& stats() { return *options_.stats; }

 private:
  // Runs `exec_path` (the verified copy); log lines name `path`, the plugin directory's.
  void RunScript(const MonitorItem& item, const std::string& path, const std::string& exec_path, int64_t jobid,
                 std::stop_token stop);
  void Report(const MonitorItem& item, const std::string& path, const std::string& out, int64_t jobid);
  // Update (and UpdateGary when gray servers are set) in batches of at most package.size.
  void SendNumeric(MetricList samples, MetricPtr timeout_point);
  // sendTimeoutPoint: a timeout point with value 0 on its own.
  void sendTimeoutPoint(const MonitorItem& item);

  PluginTransport& transport_;
  const PluginRunOptions options_;
};

}  // namespace vigil
