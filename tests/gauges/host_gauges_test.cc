/*
 * Sets gauges through HostGauges and checks them in the Prometheus text that RenderText makes of
 * the registry. Most tests use a registry of their own, so their values cannot mix; the last one
 * goes through the process-wide gauges and registry. Labelled families give a series through With,
 * and the memory families are reached through Memory().
 */
#include "gauges/host_gauges.h"

#include <gtest/gtest.h>

#include "gauges/registry.h"

namespace vigil {
namespace {

TEST(HostGaugesTest, RendersEachFamilyWithItsNameHelpAndLabels) {
  prometheus::Registry registry;
  HostGauges g(registry);
  g.cpu_usage.With("cpu0").Set(12.5);
  g.disk_io_write_bytes.With("sda").Set(4096);
  g.disk_df_used_percent.With("/dev/sda1", "/").Set(63.2);
  g.net_in_percent.With("eth0").Set(1.6);
  g.loadavg15min.Set(0.7);
  std::string text = RenderText(registry);
  // Each fragment is searched for by itself, so the order of the families is left open.
  for (const char* want : {
           "# HELP sys_host_cpu_usage node cpu usage\n# TYPE sys_host_cpu_usage gauge\n"
           "sys_host_cpu_usage{cpu=\"cpu0\"} 12.5\n",
           "# HELP sys_host_disk_io_Write_bytes node disk io write bytes\n",
           "sys_host_disk_io_Write_bytes{device=\"sda\"} 4096\n",
           "sys_host_disk_df_used_percent{device=\"/dev/sda1\",mount=\"/\"} 63.2",
           "sys_host_net_in_percent{iface=\"eth0\"} 1.6",
           "# HELP sys_host_loadavg15min node load avg 15 min\n# TYPE sys_host_loadavg15min gauge\n"
           "sys_host_loadavg15min 0.7",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // Memory() has not been called here, so no memory family may show up, not even its HELP line.
  EXPECT_EQ(text.find("memory"), std::string::npos);
}

TEST(HostGaugesTest, TheSameLabelValuesSetTheSameSeries) {
  prometheus::Registry registry;
  HostGauges g(registry);
  g.disk_df_free.With("/dev/sda1", "/").Set(1);
  g.disk_df_free.With("/dev/sda1", "/").Set(2);
  // Joined without a separator, both label pairs read "/dev/sda1/". They must still be two series,
  // or this 3 would replace the 2 set above.
  g.disk_df_free.With("/dev/sda", "1/").Set(3);
  EXPECT_EQ(&g.disk_df_free.With("/dev/sda1", "/"), &g.disk_df_free.With("/dev/sda1", "/"));
  EXPECT_EQ(g.disk_df_free.With("/dev/sda1", "/").Value(), 2);
  EXPECT_EQ(g.disk_df_free.With("/dev/sda", "1/").Value(), 3);
}

TEST(HostGaugesTest, MemoryFamiliesAreRegisteredOnce) {
  prometheus::Registry registry;
  HostGauges g(registry);
  // Compares addresses: a second call must hand back the same gauges rather than register the
  // families again.
  EXPECT_EQ(&g.Memory(), &g.Memory());
  g.Memory().used_percent.Set(40);
  std::string text = RenderText(registry);
  EXPECT_NE(text.find("# HELP sys_host_memory_used_percent node memory used percent\n"), std::string::npos);
  EXPECT_NE(text.find("sys_host_memory_used_percent 40\n"), std::string::npos);
}

TEST(HostGaugesTest, TheProcessWideGaugesLiveInTheProcessRegistry) {
  // These gauges outlive the test, so a value set here stays visible to later tests in the same
  // process.
  EXPECT_EQ(&ProcessHostGauges(), &ProcessHostGauges());
  ProcessHostGauges().net_out_bytes.With("bond0").Set(5);
  EXPECT_NE(RenderText().find("sys_host_net_out_bytes{iface=\"bond0\"} 5"), std::string::npos);
}

}  // namespace
}  // namespace vigil
