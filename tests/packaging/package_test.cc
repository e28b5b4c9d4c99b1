// The Debian package as an operator gets it: built by CPack from this build, its contents
// and control files, the agent it holds run from an extracted tree, its systemd unit, and
// dpkg installing, upgrading, removing and purging it in a throw-away view of the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <unistd.h>

#include "config/runtime_config.h"
#include "delivery/batch_queue.h"
#include "metric/catalogue.h"
#include "support/sample_config.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_mode_output.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using test_support::RunToEnd;
using test_support::TempDir;

// One package per test program: CPack takes a few seconds.
class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    std::string out, err;
    status_ = RunToEnd(
        {VIGIL_CPACK, "--config", std::string(VIGIL_BUILD_DIR) + "/CPackConfig.cmake", "-B", dir_->str() + "/out"},
        &out, &err);
    log_ = out + err;
    std::error_code ec;  // no folder when CPack failed
    for (const auto& e : fs::directory_iterator(dir_->path() / "out", ec)) {
      if (e.path().extension() == ".deb") deb_ = e.path().string();
    }
    root_ = dir_->str() + "/root";
    if (!deb_.empty()) RunToEnd({"/usr/bin/dpkg-deb", "-x", deb_, root_});
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override { ASSERT_TRUE(status_ == 0 && !deb_.empty()) << log_; }

  static std::string DpkgDeb(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/dpkg-deb");
    std::string out, err;
    EXPECT_EQ(RunToEnd(args, &out, &err), 0) << err;
    return out;
  }

  static inline TempDir* dir_ = nullptr;
  static inline int status_ = -1;
  static inline std::string log_, deb_, root_;
};

TEST_F(Package, HoldsTheAgentTheConfigurationAndTheUnitAndNothingBuildOnly) {
  EXPECT_EQ(fs::path(deb_).filename().string().rfind("vigil-agent_2.4.8_", 0), 0u) << deb_;
  const std::string contents = DpkgDeb({"--contents", deb_});
  for (const char* path :
       {" ./opt/vigil/bin/agent\n", " ./opt/vigil/etc/cfg.json\n", " ./lib/systemd/system/vigil-agent.service\n"}) {
    EXPECT_NE(contents.find(path), std::string::npos) << path << "\n" << contents;
  }
  for (const char* built_only : {"_test", "_bench", "transfer_server", "heartbeat_server", "zk_register", ".a\n"}) {
    EXPECT_EQ(contents.find(built_only), std::string::npos) << built_only << "\n" << contents;
  }
}

TEST_F(Package, ControlFieldsConffileAndMaintainerScripts) {
  EXPECT_EQ(DpkgDeb({"--field", deb_, "Package"}), "vigil-agent\n");
  EXPECT_EQ(DpkgDeb({"--field", deb_, "Version"}), "2.4.8\n");
  // Computed from the agent's shared libraries, beside the commands the collectors run.
  const std::string depends = DpkgDeb({"--field", deb_, "Depends"});
  for (const char* dep : {"libc6", "libzookeeper-mt", "libsystemd0", "procps", "iproute2"}) {
    EXPECT_NE(depends.find(dep), std::string::npos) << dep << ": " << depends;
  }
#ifdef VIGIL_STATIC_DEPS
  // gRPC, Protobuf, Abseil, RE2 and c-ares are linked into the agent: none is a dependency.
  for (const char* dep : {"libgrpc", "libprotobuf", "libabsl", "libre2", "libc-ares"}) {
    EXPECT_EQ(depends.find(dep), std::string::npos) << dep << ": " << depends;
  }
#else
  EXPECT_NE(depends.find("libgrpc++"), std::string::npos) << depends;
#endif
  const fs::path control = dir_->path() / "control";
  DpkgDeb({"--control", deb_, control.string()});
  EXPECT_EQ(test_support::ReadFile(control / "conffiles"), "/opt/vigil/etc/cfg.json\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    ASSERT_TRUE(fs::exists(control / script)) << script;
    EXPECT_NE(fs::status(control / script).permissions() & fs::perms::owner_exec, fs::perms::none) << script;
    std::string err;
    EXPECT_EQ(RunToEnd({"/bin/sh", "-n", (control / script).string()}, nullptr, &err), 0) << script << err;
  }
  // The scripts make the directories of the example configuration and enable nothing.
  const std::string postinst = test_support::ReadFile(control / "postinst");
  EXPECT_NE(postinst.find("var/spool/main"), std::string::npos);
  EXPECT_EQ(postinst.find("enable"), std::string::npos);
}

// The packaged agent runs from the extracted tree: its version, and one collection with
// the packaged configuration.
TEST_F(Package, TheExtractedAgentRunsItsTestMode) {
  const std::string agent = root_ + "/opt/vigil/bin/agent";
  std::string out, err;
  EXPECT_EQ(RunToEnd({agent, "-v"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "2.4.8\n");

  TempDir work;  // the working directory: nothing may be written to it
  // The families every Linux host has (the example's device filters may find no disk on a
  // given host; tests/cli/test_mode_test.cc opens them).
  const char* const families[] = {"sys.host.cpu.usage",          "sys.host.memory.used",   "sys.host.loadavg1min",
                                  "sys.host.net.in.bytes",       "sys.host.process.count", "sys.host.open.file.used",
                                  "sys.host.filled.data.volume", "sys.host.agent.alive"};
  int status = -1;
  test_support::TestModeOutput got = test_support::RunTestMode(
      {agent, "-test", "-c", root_ + "/opt/vigil/etc/cfg.json"}, work.str(), out, err, status);
  ASSERT_EQ(status, 0) << err;
  EXPECT_TRUE(got.wrong.empty()) << got.wrong.front();
  for (const char* name : families) {
    EXPECT_TRUE(got.names.contains(name)) << name << "\n" << out << err;
  }
  EXPECT_TRUE(fs::is_empty(work.path()));

  // The operator's metrics reference, as packaged, names every metric printed here and
  // every metric of the catalogue.
  const std::string readme = test_support::ReadFile(root_ + "/opt/vigil/share/doc/vigil-agent/README.md");
  const std::string reference = readme.substr(std::min(readme.find("### Metrics reference"), readme.size()));
  std::set<std::string> names = got.names;
  for (const auto& [category, list] : MetricOverview()) {
    for (const MetricDescription& d : list.value_or(std::vector<MetricDescription>{})) names.insert(d.Name);
  }
  names.insert(ProcessCountMetric().Name);
  names.insert(ProcessCountPercentMetric().Name);
  for (const std::string& name : names) {
    EXPECT_NE(reference.find("`" + name + "`"), std::string::npos) << name << " is not in the metrics reference";
  }
}

int UnitSeconds(const std::string& unit, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(unit, m, std::regex("\n" + key + "=([0-9]+)\n"))) return -1;
  return std::stoi(m[1]);
}

TEST_F(Package, TheUnitStartsTheInstalledAgentAndOutwaitsItsDrain) {
  const fs::path unit = fs::path(root_) / "lib/systemd/system/vigil-agent.service";
  const std::string text = test_support::ReadFile(unit);
  for (const char* line : {"\nType=notify\n", "\nExecStart=/opt/vigil/bin/agent -c /opt/vigil/etc/cfg.json\n",
                           "\nWorkingDirectory=/opt/vigil\n", "\nRestart=on-failure\n", "\nKillSignal=SIGTERM\n",
                           "\nWantedBy=multi-user.target\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_GT(UnitSeconds(text, "LimitNOFILE"), 1024);
  // The drain bound at its largest (a transfer timeout far above its cap).
  auto doc = test_support::SampleConfigJson();
  doc["transfer"]["timeout"] = 3600;
  test_support::UseConfig(doc);
  const auto drain = std::chrono::duration_cast<std::chrono::seconds>(DrainLimit(Config()->transfer.timeout)).count();
  EXPECT_GT(UnitSeconds(text, "TimeoutStopSec"), drain);

  // systemd-analyze checks the unit against the host's units and requires the programs it
  // names, so it sees a copy whose paths lead into the extracted tree. Warnings (an
  // unknown key, a value that does not parse) fail the test too.
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  std::string copy = text;
  for (size_t at = 0; (at = copy.find("/opt/vigil", at)) != std::string::npos; at += root_.size() + 10) {
    copy.insert(at, root_);
  }
  TempDir units;
  const fs::path checked = units.Write("vigil-agent.service", copy);
  std::string out, err;
  EXPECT_EQ(RunToEnd({"/usr/bin/systemd-analyze", "verify", checked.string()}, &out, &err), 0) << out << err;
  EXPECT_EQ(out + err, "");
}

// dpkg installs the package on this machine as an operator would, but in a view of its
// own: tests/packaging/install_in_throwaway_root.sh mounts an overlay over the root file
// system in a private mount namespace and runs dpkg chrooted into it, so that nothing of
// the host changes. Root only (mounts, dpkg).
TEST_F(Package, DpkgInstallsUpgradesRemovesAndPurgesIt) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting the throw-away view takes root";
  if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "unshare is not installed";
  std::string out, err;
  if (RunToEnd({"/usr/bin/unshare", "-m", "/bin/true"}, &out, &err) != 0) {
    GTEST_SKIP() << "no mount namespace may be made here: " << err;
  }
  TempDir work;
  const int status =
      RunToEnd({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh",
                std::string(VIGIL_SOURCE_DIR) + "/tests/packaging/install_in_throwaway_root.sh", work.str(), deb_},
               &out, &err);
  if (status == 77) GTEST_SKIP() << "no overlay over the root file system here: " << err;
  ASSERT_EQ(status, 0) << out << err;
  auto step = [&](const std::string& name, const std::string& what) {
    return test_support::ReadFile(work.path() / (name + "." + what));
  };

  // Installed: the files with their modes, and the folders the configuration names, made
  // by postinst (root's only: spooled samples may hold what the host reports). No user
  // is added; the unit verifies with its real paths.
  EXPECT_EQ(step("install", "status"), "install ok installed 2.4.8\n") << step("install", "log");
  const std::string installed = step("install", "files");
  for (const char* line : {"755 root:root f /opt/vigil/bin/agent\n", "644 root:root f /opt/vigil/etc/cfg.json\n",
                           "644 root:root f /lib/systemd/system/vigil-agent.service\n",
                           "750 root:root d /opt/vigil/var/spool/main\n", "750 root:root d /opt/vigil/var/spool/gray\n",
                           "750 root:root d /opt/vigil/var/log\n", "750 root:root d /opt/vigil/plugins\n"}) {
    EXPECT_NE(installed.find(line), std::string::npos) << line << installed;
  }
  EXPECT_NE(step("install", "log").find("put the transfer token"), std::string::npos) << step("install", "log");
  EXPECT_EQ(test_support::ReadFile(work.path() / "verify.log"), "");

  // Installed again over itself: the operator's configuration and the spool are kept.
  EXPECT_EQ(step("upgrade", "status"), "install ok installed 2.4.8\n") << step("upgrade", "log");
  EXPECT_EQ(step("upgrade", "kept"), "1\n{\"spooled\":1}\n");
  const std::string upgraded = step("upgrade", "files");
  std::istringstream lines(installed);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(upgraded.find(line + "\n"), std::string::npos) << line << upgraded;
  }
  // Removed: the program and the unit go; the configuration (a conffile), the spool and
  // the plugins stay for a later install.
  const std::string removed = step("remove", "files");
  EXPECT_EQ(removed.find("/opt/vigil/bin/agent"), std::string::npos) << removed;
  EXPECT_EQ(removed.find("vigil-agent.service"), std::string::npos) << removed;
  for (const char* kept :
       {"f /opt/vigil/etc/cfg.json\n", "f /opt/vigil/var/spool/main/spooled.json\n", "f /opt/vigil/plugins/p.sh\n"}) {
    EXPECT_NE(removed.find(kept), std::string::npos) << kept << removed;
  }
  EXPECT_EQ(step("remove", "status"), "deinstall ok config-files 2.4.8\n") << step("remove", "log");
  // Purged: nothing of the agent is left.
  EXPECT_EQ(step("purge", "files"), "") << step("purge", "log");
  EXPECT_EQ(step("purge", "status"), "absent\n") << step("purge", "log");
}

}  // namespace
}  // namespace vigil
