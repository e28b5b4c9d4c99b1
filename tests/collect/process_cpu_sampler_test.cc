#include "collect/process_cpu_sampler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "collect/fake_commands.h"
#include "collect/process_tree.h"
#include "procfs/host_tree.h"

namespace vigil {
namespace {

using namespace std::chrono_literals;
using test_support::AddHostFiles;
using test_support::AddProcess;
using test_support::FakeCommands;
using test_support::FakeProcess;
using test_support::HostTree;

constexpr const char* kPsHeader = "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n";

class ProcessCpuSamplerTest : public ::testing::Test {
 protected:
  ProcessCpuSamplerTest() { AddHostFiles(tree_); }

  // Runs `pass` while the clock is held: the pass must take exactly one shared
  // one-second window, during which every process uses `busy` ticks more.
  void OneWindow(const std::function<void()>& pass, std::vector<FakeProcess*> procs, uint64_t busy) {
    // The pass blocks in the clock's sleep, so it needs its own thread while this one edits the
    // files and moves time.
    std::thread t(pass);
    // A sleeper means that the first reading is over. Writing the new stat earlier would put the
    // extra ticks into both readings, and the difference would be 0.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    for (FakeProcess* p : procs) {
      p->utime += busy;
      tree_.Write("proc/" + std::to_string(p->pid) + "/stat", test_support::StatLine(*p));
    }
    // Time moves just once. A pass that slept once for each process would wait for a second
    // advance that does not come, and the join would hang.
    clock_.Advance(1s);
    t.join();
    EXPECT_EQ(clock_.Sleepers(), 0);
  }

  HostTree tree_;
  ManualClock clock_;
  ProcessReader reader_{tree_.Root()};
  FakeCommands fake_;
  ShellRunner shell_{fake_.Options()};
  PublishedMonitorLists lists_;
  ProcessCpuTable table_;
  // Declared last because it is built from the members above. 500 is the agent's own pid, which
  // the last test writes into the tree.
  ProcessCpuSampler sampler_{reader_, shell_, lists_, table_, clock_, 500};
};

TEST_F(ProcessCpuSamplerTest, EveryMatchingLineIsMeasuredInOneSharedWindow) {
  FakeProcess a{.pid = 101, .argv = {"nginx"}}, b{.pid = 102, .argv = {"nginx"}}, c{.pid = 103, .argv = {"app"}};
  for (auto* p : {&a, &b, &c}) AddProcess(tree_, *p);
  fake_.Prints("ps", std::string(kPsHeader) +
                         "root 101 0.0 0.1 1 1 ? S 10:00 0:00 nginx: master\n"
                         "www 102 0.0 0.1 1 1 ? S 10:00 0:00 nginx: worker\n"
                         "root 103 0.0 0.1 1 1 ? S 10:00 0:00 /opt/app -c 'a;b' $(x)\n"
                         "root x 0.0 0.1 1 1 ? S 10:00 0:00 nginx broken pid\n"
                         "nginx 1\n"
                         "root 104 0.0 0.1 1 1 ? S 10:00 0:00 nginx gone\n");
  // The name with shell metacharacters is matched as plain text in the output.
  lists_.Publish(MonitorLists{{{"nginx", 1}, {"'a;b' $(x)", 2}}, {}});
  OneWindow([&] { sampler_.UpdateCommonProcessStat(); }, {&a, &b, &c}, 50);
  // 50 ticks over the one-second window read as 50.0: a full 100 percent is 100 ticks a second.
  EXPECT_DOUBLE_EQ(*table_.getProcessStat(101), 50.0);
  EXPECT_DOUBLE_EQ(*table_.getProcessStat(102), 50.0);
  EXPECT_DOUBLE_EQ(*table_.getProcessStat(103), 50.0);
  EXPECT_DOUBLE_EQ(*table_.getProcessStat(104), 0.0);  // listed by ps, gone from /proc
  // 101, 102, 103 and 104. The lines with the pid "x" and with two fields hold "nginx" too, but
  // give no entry.
  EXPECT_EQ(table_.Size(), 4u);
}

// Thousands of names select the lines of "ps aux" in one scan: a line several names hold
// is measured (and a bad one logged) once.
TEST_F(ProcessCpuSamplerTest, TenThousandNamesEachLineOnce) {
  FakeProcess a{.pid = 101, .argv = {"nginx"}}, b{.pid = 102, .argv = {"nginx"}};
  for (auto* p : {&a, &b}) AddProcess(tree_, *p);
  fake_.Prints("ps", std::string(kPsHeader) +
                         "root 101 0.0 0.1 1 1 ? S 10:00 0:00 nginx: master\n"
                         "www 102 0.0 0.1 1 1 ? S 10:00 0:00 nginx: worker\n"
                         "root x 0.0 0.1 1 1 ? S 10:00 0:00 nginx broken pid\n"
                         "root 103 0.0 0.1 1 1 ? S 10:00 0:00 /usr/sbin/sshd -D\n");
  // Process 101's line holds the first two names, 102's the first and the third; sshd's holds
  // none.
  std::vector<MonitorProcess> names{{"nginx", 1}, {"nginx: master", 2}, {"worker", 2}};
  // Fills up to 10,000 with names that no line holds: three are there already, so i runs from 0 to
  // 9996.
  for (int i = 0; names.size() < 10'000; ++i) names.push_back({"no-such-" + std::to_string(i), 1});
  lists_.Publish(MonitorLists{names, {}});
  test_support::LogCapture log;
  OneWindow([&] { sampler_.UpdateCommonProcessStat(); }, {&a, &b}, 30);
  EXPECT_DOUBLE_EQ(*table_.getProcessStat(101), 30.0);
  EXPECT_DOUBLE_EQ(*table_.getProcessStat(102), 30.0);
  EXPECT_EQ(table_.Size(), 2u);
  EXPECT_EQ(test_support::CountOf(test_support::LogText(log), "strconv.Atoi failed"), 1u);
}

TEST_F(ProcessCpuSamplerTest, AFailingPsLeavesTheTableAlone) {
  fake_.Add("ps", "exit 1");
  lists_.Publish(MonitorLists{{{"nginx", 1}}, {}});
  // Called without OneWindow: nobody advances the clock here, so the pass has to return without
  // opening a window.
  sampler_.UpdateCommonProcessStat();
  EXPECT_EQ(table_.Size(), 0u);
}

TEST_F(ProcessCpuSamplerTest, TheAgentAndItsUpdater) {
  const std::vector<std::string> matching = {"/opt/agent-update/bin/agent-update"};
  FakeProcess self{.pid = 500, .argv = {"agent"}}, updater{.pid = 600, .argv = {"agent-update"}};
  AddProcess(tree_, self);
  struct Case {
    std::string name;
    std::vector<std::string> argv600;
    bool second;  // another matching process, 601
    bool updater_measured;
  };
  const Case cases[] = {
      {"no updater", {"agent-update"}, false, false},
      {"several updaters", matching, true, false},
      {"one updater", matching, false, true},
  };
  for (const auto& c : cases) {
    ProcessCpuTable table;
    ProcessCpuSampler sampler(reader_, shell_, lists_, table, clock_, 500);
    updater.argv = c.argv600;
    AddProcess(tree_, updater);
    std::filesystem::remove_all(tree_.Dir() + "/proc/601");
    if (c.second) AddProcess(tree_, FakeProcess{.pid = 601, .argv = matching});
    OneWindow([&] { sampler.UpdateProcessStat(); }, {&self, &updater}, 20);
    EXPECT_DOUBLE_EQ(*table.getProcessStat(500), 20.0) << c.name;
    EXPECT_EQ(table.getProcessStat(600).ok(), c.updater_measured) << c.name;
    // The lookup is left for the agent metrics of the period, failures included.
    const auto lookup = table.UpdaterLookupSince(clock_.Now() - std::chrono::seconds(2));
    ASSERT_TRUE(lookup.has_value()) << c.name;
    EXPECT_EQ(lookup->ok(), c.updater_measured) << c.name;
    if (lookup->ok()) {
      EXPECT_EQ(**lookup, 600) << c.name;
    }
  }
}

}  // namespace
}  // namespace vigil
