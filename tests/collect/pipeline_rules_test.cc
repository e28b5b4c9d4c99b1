// Each figure the collectors make in the process, side by side with the shell pipeline it
// replaces, on live processes and files of the test's own, so that the two cannot drift
// apart: the descriptor count, the status name, the spool size, the updater's pid, and the
// text filters over the same tool output.
#include "collect/pipeline_rules.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vigil {
namespace {

using test_support::RunToEnd;
using test_support::Subprocess;
using test_support::TempDir;

// What `cmd` prints through the shell.
std::string Pipeline(const std::string& cmd) {
  std::string out;
  RunToEnd({"/bin/sh", "-c", cmd}, &out);
  return out;
}

std::string WithoutLineEnds(std::string s) {
  std::erase(s, '\n');
  return s;
}

int64_t PipelineNumber(const std::string& cmd) { return std::stoll(Pipeline(cmd)); }

// The path of a program found on PATH (the test's runner does not search it).
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// A process that exists while the test looks, and one that has gone.
class PipelineRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Subprocess gone({"/bin/true"});
    ASSERT_EQ(gone.Wait(), 0);
    gone_ = static_cast<uint32_t>(gone.pid());
  }
  Subprocess sleeper_{{"/bin/sleep", "30"}};
  uint32_t gone_ = 0;
};

TEST_F(PipelineRulesTest, DescriptorCountIsWhatLsAndWcPrint) {
  // A process with 1,000 more open files.
  Subprocess many(
      {"/bin/bash", "-c", "for i in $(seq 10 1009); do eval \"exec $i</dev/null\"; done; echo ready; exec sleep 30"});
  ASSERT_TRUE(many.WaitForOutput("ready"));
  const auto ls = [](uint32_t pid) {
    return PipelineNumber("ls -f /proc/" + std::to_string(pid) + "/fd/ 2>/dev/null|wc -l");
  };
  const auto many_pid = static_cast<uint32_t>(many.pid());
  EXPECT_EQ(DescriptorDirLines("/proc", many_pid), ls(many_pid));
  EXPECT_GE(DescriptorDirLines("/proc", many_pid), 1002);
  EXPECT_EQ(DescriptorDirLines("/proc", static_cast<uint32_t>(sleeper_.pid())), ls(sleeper_.pid()));
  EXPECT_EQ(DescriptorDirLines("/proc", gone_), 0);
  EXPECT_EQ(ls(gone_), 0);
  many.Signal(SIGKILL);
  many.Wait();
}

TEST_F(PipelineRulesTest, StatusNameIsWhatGrepAndAwkPrint) {
  for (uint32_t pid : {static_cast<uint32_t>(::getpid()), static_cast<uint32_t>(sleeper_.pid()), gone_}) {
    const std::string pipeline = WithoutLineEnds(
        Pipeline("grep 'Name:' /proc/" + std::to_string(pid) + "/status 2>/dev/null |awk '{print $2}'"));
    EXPECT_EQ(StatusNameField("/proc", pid), pipeline) << pid;
  }
  EXPECT_EQ(StatusNameField("/proc", static_cast<uint32_t>(sleeper_.pid())), "sleep");
}

TEST_F(PipelineRulesTest, SpoolSizeIsWhatDuAndAwkPrint) {
  TempDir dir;
  const auto du = [&] { return PipelineNumber("du -b '" + dir.str() + "' | awk '{print int($1/1024/1024)}'"); };
  auto same = [&] {
    absl::StatusOr<int64_t> mine = ApparentSizeMiB(dir.str());
    ASSERT_TRUE(mine.ok()) << mine.status();
    EXPECT_EQ(*mine, du());
  };
  same();  // empty
  dir.Write("1700000000", std::string((3 << 20) + 1000, 'x'));
  dir.Write("1700000300", std::string(900000, 'y'));
  same();
  std::filesystem::create_symlink("/proc/kcore", dir.path() / "link");  // counted as a link
  same();
  dir.Write("1700000600", std::string(1 << 20, 'z'));
  same();
  EXPECT_EQ(*ApparentSizeMiB(dir.str()), 4);  // 4.86 MiB with the directory's own 4 KiB
}

TEST_F(PipelineRulesTest, UpdaterPidsAreWhatPgrepPrints) {
  const std::string ere = "vigil-test-updater-[0-9]+/bin/agent-update";
  auto pgrep = [&] {
    std::string out;
    RunToEnd({OnPath("pgrep"), "-f", ere}, &out);
    std::vector<pid_t> pids;
    std::istringstream in(out);
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
  };
  auto mine = [&] {
    absl::StatusOr<std::vector<pid_t>> pids = PidsByCommandLine(ProcessReader(), ere, ::getpid());
    EXPECT_TRUE(pids.ok()) << pids.status();
    return pids.ok() ? *pids : std::vector<pid_t>{};
  };
  EXPECT_TRUE(mine().empty());
  EXPECT_EQ(mine(), pgrep());
  // A shell whose command line holds the path: its arguments are joined by blanks.
  Subprocess one({"/bin/sh", "-c", "sleep 30; : vigil-test-updater-1/bin/agent-update", "x"});
  ASSERT_TRUE(test_support::Eventually([&] { return mine().size() == 1; }));
  EXPECT_EQ(mine(), pgrep());
  EXPECT_EQ(mine(), std::vector<pid_t>{one.pid()});
  Subprocess two({"/bin/sh", "-c", "sleep 30; : vigil-test-updater-22/bin/agent-update"});
  ASSERT_TRUE(test_support::Eventually([&] { return mine().size() == 2; }));
  EXPECT_EQ(mine(), pgrep());
  one.Signal(SIGKILL);
  two.Signal(SIGKILL);
  one.Wait();
  two.Wait();
  EXPECT_FALSE(PidsByCommandLine(ProcessReader(), "(", 0).ok());
}

TEST_F(PipelineRulesTest, TextFiltersAreWhatHeadAndAwkPrint) {
  TempDir dir;
  // Real tool output, saved once so both read the same text.
  std::string ss, top;
  ASSERT_EQ(RunToEnd({OnPath("ss"), "-tan"}, &ss), 0);
  ASSERT_EQ(RunToEnd({OnPath("top"), "-bn1"}, &top), 0);
  ASSERT_NE(top.find("PID USER"), std::string::npos) << top;
  ss += "SYN-SENT 0 1 10.0.0.1:5 10.0.0.2:6\n\n  ESTAB 0 0 a b\n";  // a blank line, leading blanks
  const std::string ss_file = dir.Write("ss.out", ss).string();
  const std::string top_file = dir.Write("top.out", top).string();

  std::map<std::string, int64_t> awk;
  std::istringstream lines(Pipeline("awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}' '" + ss_file + "'"));
  for (std::string line; std::getline(lines, line);) {
    const size_t sp = line.rfind(' ');
    awk[line.substr(0, sp)] = std::stoll(line.substr(sp + 1));
  }
  EXPECT_EQ(CountByFirstField(ss), awk);
  EXPECT_EQ(FirstLines(top, 20), Pipeline("head -20 '" + top_file + "'"));
  EXPECT_EQ(FirstLines("a\nb", 5), "a\nb");
  EXPECT_EQ(FirstLines("a\nb\nc\n", 2), "a\nb\n");
}

}  // namespace
}  // namespace vigil
