/*
 * Builds the text of a metrics scrape from two sources: the families held in a registry, and
 * process figures read from procfs afresh on each call. MetricsPage collects the registry, appends
 * what ProcessFamilies returns and serializes the lot. The process figures never enter the
 * registry, so nothing has to update them between scrapes.
 */
#include "http/metrics_page.h"

#include <dirent.h>

#include <fstream>
#include <sstream>

#include <prometheus/gauge.h>
#include <prometheus/text_serializer.h>

#include "http/stats.h"

namespace vigil {

namespace {

// The value goes into the member that matches `type`, because the serializer picks the member to
// print by the family's type.
prometheus::MetricFamily Single(const std::string& name, const std::string& help, prometheus::MetricType type,
                                double v) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  f.metric.push_back(m);
  return f;
}

int OpenFds(const std::string& proc_root) {
  int n = 0;
  if (DIR* d = opendir((proc_root + "/self/fd").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

}  // namespace

void RegisterApiFamilies(prometheus::Registry& registry) {
  // The parts are joined with underscores, so the first call below registers
  // sys_host_plugin_current_latency.
  auto gauge = [&](const std::string& ns, const std::string& sub, const std::string& name, const std::string& help) {
    prometheus::BuildGauge().Name(ns + "_" + sub + "_" + name).Help(help).Register(registry);
  };
  gauge("sys", "host", "plugin_current_latency", "node plugin current latency");
  gauge("sys", "host", "plugin_max_latency", "node plugin max latency");
  gauge("sys", "host", "plugin_fail_num", "node plugin fail number");
  gauge("sys", "host", "process_alive", "");
  gauge("transfer", "connections", "create", "connections create nums");
  gauge("heartbeat", "connections", "create", "connections create nums");
}

std::vector<prometheus::MetricFamily> ProcessFamilies(const std::string& proc_root) {
  std::vector<prometheus::MetricFamily> out;
  std::ifstream in(proc_root + "/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or ')', so fields are
  // counted from the last ')'.
  auto close = stat.rfind(')');
  long long btime = 0;
  {
    std::ifstream s(proc_root + "/stat");
    std::string key;
    while (s >> key) {
      if (key == "btime") {
        s >> btime;
        break;
      }
    }
  }
  ProcessFigures fig = ReadProcessFigures(proc_root);
  if (close != std::string::npos) {
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    // Index 0 is the state, field 3 in proc(5), so index i is field i + 3: 11 and 12 are user and
    // system ticks, 19 the start time, 21 the resident pages.
    if (fields.size() > 21) {
      const double ticks = 100.0;
      out.push_back(Single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                           prometheus::MetricType::Counter, (std::stod(fields[11]) + std::stod(fields[12])) / ticks));
      out.push_back(Single("process_resident_memory_bytes", "Resident memory size in bytes.",
                           prometheus::MetricType::Gauge,
                           std::stod(fields[21]) * static_cast<double>(sysconf(_SC_PAGESIZE))));
      // The start time counts ticks from boot: btime 1700000000 and 5000 ticks give 1700000050.
      // With no btime found, the family is left out.
      if (btime > 0) {
        out.push_back(Single("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                             prometheus::MetricType::Gauge,
                             static_cast<double>(btime) + std::stod(fields[19]) / ticks));
      }
    }
  }
  // Added even when the stat file could not be read.
  out.push_back(Single("process_open_fds", "Number of open file descriptors.", prometheus::MetricType::Gauge,
                       OpenFds(proc_root)));
  out.push_back(Single("process_threads", "Number of OS threads in the process.", prometheus::MetricType::Gauge,
                       static_cast<double>(fig.threads)));
  return out;
}

std::string MetricsPage(const prometheus::Registry& registry) {
  auto families = registry.Collect();
  for (auto& f : ProcessFamilies()) families.push_back(std::move(f));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace vigil
