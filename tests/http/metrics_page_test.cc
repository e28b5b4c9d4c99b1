/*
 * Builds the metrics page from a registry and checks it twice: by searching the text for exact
 * type and sample lines, and by running the Python prometheus_client parser on it in a child
 * process. The same registry holds host gauges, the API families and one family registered a
 * second time, so a repeated family would show in either check. The other test reads the process
 * families from a fixture tree, which makes their values fixed numbers.
 */
#include "http/metrics_page.h"

#include <gtest/gtest.h>

#include <set>

#include "gauges/host_gauges.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace vigil {
namespace {

TEST(MetricsPage, EveryFamilyOnceAndParsableByPrometheus) {
  prometheus::Registry registry;
  HostGauges host(registry);
  host.cpu_usage.With("cpu0").Set(12.5);
  host.disk_df_used.With("/dev/vda1", "/").Set(1.0);
  host.Memory().used.Set(42);
  RegisterApiFamilies(registry);
  std::set<std::string> registered;
  // insert() reports false for a name that is already in the set, so a family collected twice
  // fails here under its own name.
  for (const auto& f : registry.Collect()) EXPECT_TRUE(registered.insert(f.name).second) << f.name;
  for (const char* name :
       {"sys_host_cpu_usage", "sys_host_disk_df_used", "sys_host_loadavg15min", "sys_host_memory_used"}) {
    EXPECT_TRUE(registered.count(name)) << name;
  }
  // The connection families are shared with the transfer client: a second registration
  // finds the same family.
  auto& again =
      prometheus::BuildGauge().Name("transfer_connections_create").Help("connections create nums").Register(registry);
  again.Add({{"connections", "TransferCreate"}}).Set(3);
  EXPECT_NE(MetricsPage(registry).find("transfer_connections_create{connections=\"TransferCreate\"} 3"),
            std::string::npos);
  std::string page = MetricsPage(registry);
  // Families without series (no plugin has run yet) stay off the page.
  EXPECT_EQ(page.find("sys_host_plugin_fail_num"), std::string::npos);
  for (const char* name :
       {"sys_host_cpu_usage", "sys_host_loadavg15min", "process_cpu_seconds_total", "process_resident_memory_bytes",
        "process_start_time_seconds", "process_open_fds", "process_threads"}) {
    // The space after the name stops a longer family name with the same beginning from matching.
    EXPECT_NE(page.find(std::string("# TYPE ") + name + " "), std::string::npos) << name;
  }
  EXPECT_NE(page.find("sys_host_cpu_usage{cpu=\"cpu0\"} 12.5"), std::string::npos);

  test_support::TempDir dir;
  auto file = dir.Write("page.txt", page);
  std::string out, err;
  int st = test_support::RunToEnd({"/usr/bin/python3", "-c",
                                   "import sys\n"
                                   "from prometheus_client.parser import text_string_to_metric_families as p\n"
                                   "names = [f.name for f in p(open(sys.argv[1]).read())]\n"
                                   "assert len(names) == len(set(names)), names\n"
                                   "print(len(names))\n",
                                   file.string()},
                                  &out, &err);
  EXPECT_EQ(st, 0) << err;
  // std::stoi throws on empty text; a child that printed nothing therefore counts as 0 and fails
  // the check instead.
  EXPECT_GE(std::stoi(out.empty() ? "0" : out), 10);
}

TEST(MetricsPage, ProcessFamiliesFromAFixtureTree) {
  auto families = ProcessFamilies(std::string(VIGIL_FIXTURES) + "/stats/proc");
  std::map<std::string, double> v;
  // A missing family would read as 0 from the map below, which none of the expected values is.
  for (const auto& f : families)
    v[f.name] = f.type == prometheus::MetricType::Counter ? f.metric[0].counter.value : f.metric[0].gauge.value;
  EXPECT_DOUBLE_EQ(v["process_cpu_seconds_total"], 3.0);
  EXPECT_DOUBLE_EQ(v["process_start_time_seconds"], 1700000120.0);
  EXPECT_DOUBLE_EQ(v["process_threads"], 9);
}

}  // namespace
}  // namespace vigil
