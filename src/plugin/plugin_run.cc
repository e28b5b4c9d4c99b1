/*
 * Carries one plugin run from the checked script files to the samples handed to the transport.
 * PluginRun validates the names, checks the scripts and makes the private copy; RunScript executes
 * that copy and sorts out how it ended; Report parses the output of a successful run and sends it.
 * Failures along the way are logged and counted in the shared statistics rather than returned to
 * the caller. The configuration is read again in several steps, so a change during a run can
 * affect its later part.
 */
#include "plugin/plugin_run.h"

#include <malloc.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "config/global_config.h"
#include "config/tls_material.h"
#include "exec/child_runner.h"
#include "log/log_text.h"
#include "log/logger.h"
#include "plugin/plugin_output.h"
#include "plugin/script_names.h"
#include "plugin/verified_copy.h"

namespace vigil {
namespace {

// Records the run's latency however the run ends.
class LatencyScope {
 public:
  // Keeps references only, so the statistics and the item must outlive the scope.
  LatencyScope(PluginStats& stats, const MonitorItem& item)
      : stats_(stats), item_(item), start_(std::chrono::steady_clock::now()) {}
  ~LatencyScope() { stats_.updateLatency(start_, item_); }
  LatencyScope(const LatencyScope&) = delete;
  LatencyScope& operator=(const LatencyScope&) = delete;

 private:
  PluginStats& stats_;
  const MonitorItem& item_;
  const std::chrono::steady_clock::time_point start_;
};

// package.size: the most samples in one call to the transfer servers.
size_t PluginBatchSize(const GlobalConfig& cfg) {
  const int64_t size = cfg.package.size;
  // The batch loops advance by this value, so it must never be 0: a step of 0 would repeat
  // forever.
  return size > 0 ? static_cast<size_t>(size) : 1000;
}

}  // namespace

int64_t PluginTimeLimit(const MonitorItem& item) { return item.scripttimeout() > 0 ? item.scripttimeout() : 30; }

// The value tells how the run ended: Report passes 1 after a numeric output was accepted,
// sendTimeoutPoint passes 0 after a run was killed at its limit.
MetricPtr generatePluginTimeoutPoint(const MonitorItem& item, int64_t timestamp, double value,
                                     const std::string& endpoint) {
  auto m = std::make_unique<MetricValue>();
  m->set_metric("sys.host.plugin.timeout");
  m->set_endpoint(endpoint);
  m->set_tags("plugin=" + item.metricname());
  m->set_value(value);
  m->set_timestamp(timestamp);
  m->set_frequency(item.frequency());
  return m;
}

PluginRunner::PluginRunner(PluginTransport& transport, PluginRunOptions options)
    : transport_(transport), options_(std::move(options)) {}

void PluginRunner::PluginRun(const MonitorItem& item, std::stop_token stop) {
  // Declared first so that the measured time covers checks, downloads, execution and sending, and
  // so that a refused run also records a latency.
  LatencyScope latency(*options_.stats, item);
  // Used in log lines only, to tie together the messages of one run.
  const int64_t jobid = options_.random->Int(1000);
  const std::vector<std::string> names = SplitScripts(item.scriptname());
  const std::vector<std::string> sums = SplitScripts(item.scriptmd5());
  // Names and digests are paired by position, and the loop below indexes both lists with one
  // counter, so their lengths must agree.
  if (names.size() != sums.size()) {
    WARN("[plugins][PluginRun] number of scripts is not equal number of md5sum");
    options_.stats->updateFailedNum(item);
    return;
  }
  // Nothing is touched for an answer that names a path rather than a file.
  for (const auto& name : names) {
    if (!PlainFileName(name)) {
      ERRORF("[plugins][PluginRun] script name \"%s\" is not a plain file name, refused,jobid:%d", LoggedBody(name),
             jobid);
      options_.stats->updateFailedNum(item);
      return;
    }
  }
  // Holding this snapshot keeps `dir`, a reference into it, valid until the function returns, even
  // if the configuration is replaced meanwhile.
  const ConfigPtr cfg = options_.config->Current();
  const std::string& dir = cfg->Plugin.dir;
  // A copy, because the options are const and the CA added below belongs to this run's
  // configuration. A CA already set in the options is kept.
  ScriptFetchOptions fetch = options_.fetch;
  // With TLS on, a download from an https prefix also trusts the servers' CA.
  if (cfg->tls.material && fetch.trusted_ca_pem.empty()) fetch.trusted_ca_pem = cfg->tls.material->ca_pem;
  std::error_code ec;
  // The error_code overload reports failure without throwing; a directory that already exists is
  // not an error.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    ERROR("[plugins][PluginRun] check or create plugin dir failed:", ec.message());
    options_.stats->updateFailedNum(item);
    return;
  }
  // Every listed script has to pass, although only the first is executed. The first failure ends
  // the run, and scripts handled before it stay in the plugin directory.
  for (size_t k = 0; k < names.size(); ++k) {
    absl::Status st = checkScript(item.downloaddomainname(), dir, names[k], sums[k], fetch);
    if (!st.ok()) {
      WARN("[plugins][PluginRun] check script", LoggedBody(names[k]), "failed:", LoggedBody(std::string(st.message())));
      options_.stats->updateFailedNum(item);
      return;
    }
  }
  // What runs is a private copy of the bytes just checked.
  auto copy = PrepareVerifiedCopy(dir, item.scriptmd5(), names, sums);
  if (!copy.ok()) {
    WARN("[plugins][PluginRun] check script", LoggedBody(names[0]),
         "failed:", LoggedBody(std::string(copy.status().message())));
    options_.stats->updateFailedNum(item);
    return;
  }
  std::string exec_path = *copy;
  if (exec_path.find('/') == std::string::npos) exec_path = "./" + exec_path;  // never looked up in PATH
  // The path is escaped here once, so RunScript and Report can log it as it is.
  RunScript(item, LoggedBody(PluginPath(dir, names[0])), exec_path, jobid, stop);
}

// Sorts the possible ends of the child, with the specific ones tested before the general Succeeded
// check so that each gets its own message and treatment. A timeout also sends a point, a stop is
// not counted as a failure, and only a successful end reaches Report.
void PluginRunner::RunScript(const MonitorItem& item, const std::string& path, const std::string& exec_path,
                             int64_t jobid, std::stop_token stop) {
  const int64_t limit = PluginTimeLimit(item);
  ChildSpec child;
  child.argv = {exec_path};
  child.end_descendants = true;
  child.timeout = SaturatingSeconds(limit);
  child.max_output_bytes = options_.max_output_bytes;
  child.kill_on_overflow = true;
  INFOF("[plugins][PluginRun] start exec plugin:%s,jobid:%d,timeout:%d", path, jobid, limit);
  // CmdRunWithTimeout: the runner waits with the limit, kills the group and reaps.
  auto run = RunChild(child, stop);
  if (!run.ok()) {
    ERRORF("[plugins][PluginRun] exec plugin:%s failed, error:%s,jobid:%d", path,
           LoggedBody(std::string(run.status().message())), jobid);
    options_.stats->updateFailedNum(item);
    return;
  }
  ChildResult& r = *run;
  if (r.timed_out) {
    WARNF("[plugins][CmdRunWithTimeout] timeout, process:%s will be killed,jobid:%d", path, jobid);
    ERRORF("[plugins][PluginRun] exec plugin:%s timeout, killed,jobid:%d", path, jobid);
    options_.stats->updateFailedNum(item);
    sendTimeoutPoint(item);
    return;
  }
  if (r.stopped) {
    ERRORF("[plugins][PluginRun] exec plugin:%s failed, error:%s,jobid:%d", path, DescribeEnd(r), jobid);
    return;  // the agent is stopping: not the plugin's failure
  }
  if (r.overflowed) {
    ERRORF("[plugins][PluginRun] exec plugin:%s failed, error:%s,jobid:%d", path,
           "output passed " + std::to_string(options_.max_output_bytes) + " bytes, process group killed", jobid);
    options_.stats->updateFailedNum(item);
    return;
  }
  if (!r.Succeeded()) {
    ERRORF("[plugins][PluginRun] exec plugin:%s failed, error:%s,jobid:%d", path, DescribeEnd(r), jobid);
    options_.stats->updateFailedNum(item);
    return;
  }
  // Text on stderr is logged but does not fail the run; stdout is still reported.
  if (!r.err.empty()) {
    ERRORF("[plugins][PluginRun] exec plugin:%s stderr, error:%s,jobid:%d", path, LoggedBody(r.err), jobid);
  }
  const size_t captured = r.out.size() + r.err.size();
  Report(item, path, r.out, jobid);
  // Both streams count together: with the default of 1048576 bytes, 700000 on stdout and 400000 on
  // stderr reach the threshold, though neither does alone.
  if (captured >= options_.trim_after_bytes) {
    // A large output leaves the heap grown by its text and the samples parsed from it;
    // give the pages back instead of keeping them for the life of the agent.
    std::string().swap(r.out);
    // Swapping with an empty string releases the buffer, which clear() would keep; this must come
    // before malloc_trim for the memory to be returnable.
    std::string().swap(r.err);
    ::malloc_trim(0);
  }
}

// Acts by report type: 2 ignores the output, 0 expects numeric samples and 1 text samples. Any
// other type is logged and sends nothing.
void PluginRunner::Report(const MonitorItem& item, const std::string& path, const std::string& out, int64_t jobid) {
  const ConfigPtr cfg = options_.config->Current();
  const std::string ip = cfg->ip;
  auto parse_failed = [&](const JsonStatus& st) {
    ERRORF("[plugins][PluginRun] json.Unmarshal stdout of %s fail. error:%s stdout: \n%s", path, LoggedBody(st.message),
           LoggedBody(out));
  };
  switch (item.reporttype()) {
    case 2:
      INFOF("[plugins][PluginRun] exec plugin:%s success,jobid:%d", path, jobid);
      return;
    case 0: {
      MetricList samples;
      int64_t elements = 0;
      JsonStatus st = ParseNumericOutput(out, samples, elements, options_.max_samples);
      // Added before the status is examined, so an output refused for a wrong value type still
      // counts its elements.
      options_.stats->AddProcessed(elements);
      if (!st.ok()) {
        parse_failed(st);
        options_.stats->updateFailedNum(item);
        return;
      }
      // Read once, so the samples of a run and its timeout point share one timestamp.
      const int64_t now = UnixSeconds(*options_.clock);
      for (auto& m : samples) {
        // Metric, endpoint, timestamp and frequency come from the item and the agent; whatever the
        // script printed for them is overwritten.
        m->set_metric(item.metricname());
        m->set_endpoint(ip);
        m->set_timestamp(now);
        m->set_frequency(item.frequency());
      }
      // The point with value 1 goes along even when the script printed an empty array, so a
      // healthy run always sends something.
      SendNumeric(std::move(samples), generatePluginTimeoutPoint(item, now, 1, ip));
      return;
    }
    case 1: {
      StringMetricList samples;
      JsonStatus st = ParseTextOutput(out, samples, options_.max_samples);
      if (!st.ok()) {
        parse_failed(st);
        return;
      }
      const int64_t now = UnixSeconds(*options_.clock);
      for (auto& m : samples) {
        m->set_metric(item.metricname());
        m->set_endpoint(ip);
        m->set_timestamp(now);
      }
      const size_t size = PluginBatchSize(*cfg);
      // 2500 samples with a size of 1000 go out as 1000, 1000 and 500. An empty list makes no
      // call.
      for (size_t at = 0; at < samples.size(); at += size) {
        StringMetricList part;
        const size_t end = std::min(samples.size(), at + size);
        // Moving leaves null pointers behind in `samples`, which must not be read again after its
        // batch is built.
        for (size_t i = at; i < end; ++i) part.push_back(std::move(samples[i]));
        transport_.StringUpdate(part);
      }
      return;
    }
    default:
      WARN("[plugins][PluginRun] plugin.ReportType illegal");
      return;
  }
}

void PluginRunner::SendNumeric(MetricList samples, MetricPtr timeout_point) {
  // Appended before batching, so the list is never empty and the point counts towards the batch
  // size: 2000 samples with a size of 1000 make a third batch holding the point alone.
  samples.push_back(std::move(timeout_point));
  const ConfigPtr cfg = options_.config->Current();
  // Decided once per call, so the batches of one run are all routed alike.
  const bool gray = !cfg->transfer.gray.empty();
  const size_t size = PluginBatchSize(*cfg);
  for (size_t at = 0; at < samples.size(); at += size) {
    Batch batch;
    const size_t end = std::min(samples.size(), at + size);
    batch.mutable_metricvalues()->Reserve(static_cast<int>(end - at));
    // AddAllocated makes the batch the owner of the sample; release() gives up the list's
    // ownership, without which the sample would be deleted twice.
    for (size_t i = at; i < end; ++i) batch.mutable_metricvalues()->AddAllocated(samples[i].release());
    transport_.Update(batch);
    // Gray servers receive the same batch in addition to the normal update, not instead of it.
    if (gray) transport_.UpdateGary(batch);
  }
}

void PluginRunner::sendTimeoutPoint(const MonitorItem& item) {
  Batch batch;
  batch.mutable_metricvalues()->AddAllocated(
      generatePluginTimeoutPoint(item, UnixSeconds(*options_.clock), 0, options_.config->Current()->ip).release());
  transport_.Update(batch);
}

}  // namespace vigil
