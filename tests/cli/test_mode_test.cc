#include "cli/test_mode.h"
#include "config/runtime_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/command_line.h"
#include "support/sample_config.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_mode_output.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using test_support::AgentBinary;
using test_support::RunToEnd;
using test_support::TempDir;

TEST(TestModeFlag, TakesTheFormsOfTheOtherFlags) {
  struct Case {
    std::vector<std::string> args;
    bool test;
  } cases[] = {
      {{"agent", "-test"}, true},
      {{"agent", "--test", "-c", "a.json"}, true},
      {{"agent", "-test=false"}, false},
      {{"agent", "-c", "a.json"}, false},
  };
  // A new CommandLine for each case keeps a true left by an earlier one from hiding a failure of
  // -test=false. The label args[1] is the first argument after the program name, so a case needs
  // at least two entries.
  for (const auto& c : cases) {
    CommandLine cl;
    ASSERT_TRUE(ParseCommandLine(c.args, "/w", cl).ok) << c.args[1];
    EXPECT_EQ(cl.test, c.test) << c.args[1];
  }
  CommandLine cl;
  ParseOutcome usage = ParseCommandLine({"agent", "-h"}, "/w", cl);
  // The two leading spaces and the newline pin the flag to a usage line of its own, with no value
  // named after it.
  EXPECT_NE(usage.output.find("  -test\n"), std::string::npos) << usage.output;
  // A misspelt flag is refused with status 2, which differs from the 1 of a configuration that
  // fails to load.
  EXPECT_EQ(ParseCommandLine({"agent", "-tset"}, "/w", cl).exit_status, 2);
}

// Whether the kernel lists any block device in /proc/diskstats.
bool HasBlockDevice() {
  // A file that cannot be opened makes getline fail just as an empty one does, so both count as no
  // block device.
  std::ifstream in("/proc/diskstats");
  std::string line;
  return static_cast<bool>(std::getline(in, line));
}

class TestMode : public ::testing::Test {
 protected:
  // The example configuration with its log directory in the test's folder, no reachable
  // ZooKeeper, and no token file beside it.
  nlohmann::ordered_json Config() {
    auto doc = test_support::SampleConfigJson();
    doc["ip"] = "10.1.2.3";
    doc["zk"] = "127.0.0.1:1";
    doc["log"]["logdir"] = dir_.str() + "/log";
    // The two intervals differ on purpose: 7 must come back as the frequency of the CPU samples
    // and 30 as that of the disk space samples, which shows which setting each family took.
    doc["interval"]["cpu"] = 7;
    doc["transfer"]["interval"] = 30;
    return doc;
  }
  TempDir dir_;
};

// Every family of host samples appears; the collectors that need a server or watch what a
// server assigns do not; nothing is written to the log directory.
TEST_F(TestMode, PrintsTheSamplesOfEveryHostFamilyAsJsonLines) {
  auto doc = Config();
  // Every block device and the root filesystem, so that the disk families have samples on
  // any host.
  doc["collector"]["diskstats"]["deviceName"]["whitelist"] = {".*"};
  doc["collector"]["diskstats"]["deviceName"]["blacklist"] = nlohmann::ordered_json::array();
  doc["collector"]["filesys"]["mountPoint"]["whitelist"] = {"^/$"};
  doc["collector"]["filesys"]["mountPoint"]["blacklist"] = nlohmann::ordered_json::array();
  doc["collector"]["filesys"]["fileSystem"]["blacklist"] = nlohmann::ordered_json::array();
  doc["collector"]["filesys"]["mountDevice"]["whitelist"] = nlohmann::ordered_json::array();
  const std::string cfg = dir_.Write("cfg.json", doc.dump()).string();

  std::string out, err;
  int status = -1;
  test_support::TestModeOutput got =
      test_support::RunTestMode({AgentBinary(), "-test", "-c", cfg}, dir_.str(), out, err, status);
  ASSERT_EQ(status, 0) << err;
  EXPECT_TRUE(got.wrong.empty()) << got.wrong.front();
  for (const char* name :
       {"sys.host.cpu.usage", "sys.host.memory.used", "sys.host.loadavg1min", "sys.host.net.in.bytes",
        "sys.host.disk.df.used", "sys.host.process.count", "sys.host.process.count.status.s", "sys.host.open.file.used",
        "sys.host.tcp.establish.count", "sys.host.topprocess.cpu.usage", "sys.host.filled.data.volume",
        "sys.host.agent.alive", "sys.host.agent.cpu.usage"}) {
    EXPECT_TRUE(got.names.contains(name)) << name << "\n" << out << err;
  }
  // A build machine may have no block device at all; then the family says so.
  if (HasBlockDevice()) {
    EXPECT_TRUE(got.names.contains("sys.host.disk.io.util")) << out << err;
  } else {
    EXPECT_NE(err.find("[test] IOStatsMetrics: no samples"), std::string::npos) << err;
  }
  for (const char* name : {"sys.host.kernel.log", "sys.host.process.alive", "sys.host.port.alive",
                           "sys.host.agent.retry", "sys.host.agent.addr.resolution"}) {
    EXPECT_FALSE(got.names.contains(name)) << name;
  }
  for (const MetricValue& m : got.samples) {
    EXPECT_EQ(m.endpoint(), "10.1.2.3") << m.metric();
    EXPECT_GT(m.timestamp(), 0) << m.metric();
    if (m.metric() == "sys.host.cpu.usage") {
      EXPECT_EQ(m.frequency(), 7);
    }
    if (m.metric() == "sys.host.disk.df.used") {
      EXPECT_EQ(m.frequency(), 30);
    }
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "log"));
}

TEST_F(TestMode, AnInvalidConfigurationEndsWithTheLoadersLine) {
  auto doc = Config();
  // A fractional size is enough for the loader to reject the whole file, although the rest of the
  // document is the valid one of the other test.
  doc["package"]["size"] = 100.5;
  const std::string cfg = dir_.Write("cfg.json", doc.dump()).string();
  std::string out, err;
  EXPECT_EQ(RunToEnd({AgentBinary(), "-test", "-c", cfg}, &out, &err), 1);
  EXPECT_EQ(out, "");
  // Searching backwards from position 0 can match only at the start, so this demands that the
  // loader's line is the first thing on standard error.
  EXPECT_EQ(err.rfind("[ERROR][config][LoadConfig] parse config file: " + cfg + " fail: ", 0), 0u) << err;

  EXPECT_EQ(RunToEnd({AgentBinary(), "-test", "-c", dir_.str() + "/absent.json"}, &out, &err), 1);
  EXPECT_NE(err.find("[ERROR][config][LoadConfig] config file: " + dir_.str() + "/absent.json is not existent."),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace vigil
