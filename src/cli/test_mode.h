#pragma once
// The test mode (`agent -test`): loads and checks the configuration, runs every built-in
// host collector once and prints each sample as one JSON line, then ends. It contacts no
// server, starts no listener and writes no file, so an operator can try a configuration
// and see what the agent would send from this host.
//
// Built-in host collectors are those whose samples come from this host alone. Left out:
// KernelLog (its rules come from the heartbeat server), ProcessMetricsSafe and PortMetrics
// (the processes and ports they watch are assigned by the heartbeat server), AgentRetry
// (counters of deliveries, of which the test mode makes none), AgentAddrResolution (it
// probes the plugin download server) and the plugins.
#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include "exec/shell_runner.h"
#include "procfs/host_root.h"
#include "util/clock.h"

namespace vigil {

struct TestModeOptions {
  // The collectors' view of the host.
  HostRoot root;
  ShellRunner::Options shell;
  // The rate-based collectors compare two readings taken this far apart.
  Duration rate_window = std::chrono::seconds(1);
};

// The collectors the test mode does not run, by operation name.
const std::set<std::string>& CollectorsLeftOutOfTestMode();

// Returns the exit status: 1 after writing the loader's line to `err` when the
// configuration cannot be loaded, else 0. Samples go to `out`, one JSON object per line;
// a collector that returns no samples, or a value without a JSON form, is reported on
// `err`.
int RunTestMode(const std::string& config_path, const TestModeOptions& options, std::FILE* out, std::FILE* err);

}  // namespace vigil
