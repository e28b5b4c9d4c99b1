#include "limits/cgroup_limits.h"

#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "limits/cgroup_fixture.h"
#include "procfs/host_tree.h"
#include "support/instant_clock.h"
#include "support/scoped_umask.h"
#include "support/subprocess.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using test_support::CGroupTree;
using test_support::InstantClock;
using test_support::LogCapture;
using test_support::LogText;

// A process of the test's own to renice and to name in cgroup.procs.
struct Child {
  // Thirty seconds is far longer than a case takes with a clock that does not really sleep, so the
  // pid stays valid while it is reniced and read back.
  test_support::Subprocess proc{{"/bin/sleep", "30"}};
  pid_t pid() const { return proc.pid(); }
  int Nice() const {
    // getpriority returns -1 both for a nice value of -1 and on failure; clearing errno first is
    // what lets the two be told apart.
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(proc.pid()));
  }
};

// `cpu` is a percentage of one CPU and `memory` a number of MiB: 20 ends up as a quota of 20000 in
// a period of 100000 microseconds, 100 as 104857600 bytes.
LimitSettings Settings(bool cpu_on, bool mem_on, double cpu, int64_t memory) {
  return LimitSettings{.cpu_on = cpu_on, .mem_on = mem_on, .cpu = cpu, .memory = memory};
}

// The start-up sequence against `tree`'s hierarchy for process `pid`, as the agent runs it.
std::string RunStartup(const CGroupTree& tree, const LimitSettings& s, pid_t pid, uint64_t memTotal,
                       InstantClock& clock) {
  // The limits object keeps to the caller's clock, so the caller can read the total of both pauses
  // afterwards.
  CGroupLimits limits({.settings = s, .mounts_file = tree.Mounts(), .clock = &clock, .pid = pid});
  ::testing::internal::CaptureStdout();
  // Old groups are removed before new ones are made. In the other order the removal would hit the
  // groups just set up.
  limits.DeleteCGroupsMountPoint();
  limits.StartCGroup(memTotal);
  return ::testing::internal::GetCapturedStdout();
}

// Runs the whole start-up once per case and compares the complete state left behind: files,
// groups, modes, time slept, priority and messages. Each case gets its own tree, child and clock,
// so nothing carries over from one to the next.
TEST(CGroupLimitsTest, StartupAppliesTheLimitsAndJoinsTheGroups) {
  test_support::ScopedUmask umask(0);  // the modes asked for, nothing masked
  const std::string kPid = "<pid>";    // stands for the child's id in the expected files
  struct Case {
    std::string name;
    bool v2;
    LimitSettings settings;
    // In KiB, as the limit of 127 GiB shows: 127 * 1048576 = 133169152, the value of the case that
    // still keeps its configured limit. 209715200 is 200 GiB and falls above it. With 0 the size
    // is unknown and neither of the two size messages is expected.
    uint64_t memTotal;
    std::map<std::string, std::string> files;  // all the files the hierarchy holds after
    std::vector<std::string> logged;           // an "[ERROR]" line here allows errors
    std::vector<std::string> not_logged;
    // Prepares the tree before start-up.
    std::function<void(const CGroupTree&)> prepare = [](const CGroupTree&) {};
  };
  const std::string kLessThan127 = "[INFO][cgroup][StartCGroup] Memory <= 127GB, ";
  // Worked values: 0.5 percent would be a quota of 500 but is raised to 1000, and a memory size of
  // 0 becomes 1 MiB, 1048576. Above 127 GiB the configured 300 MiB is replaced by 1073741824
  // bytes. In the failing join, a directory stands where cgroup.procs should be, so opening it for
  // writing fails while the limit files are still written.
  const Case cases[] = {
      {"v2 both limits",
       true,
       Settings(true, true, 20, 100),
       16777216,
       {{"vigil3_agent/cpu.max", "20000 100000"},
        {"vigil3_agent/memory.max", "104857600"},
        {"vigil3_agent/memory.swap.max", "104857600"},
        {"vigil3_agent/cgroup.procs", kPid}},
       {kLessThan127 + "16777216, set cgroup limit memory as 104857600\n"},
       {}},
      {"v1 both limits, half a percent, no memory size, host memory unknown",
       false,
       Settings(true, true, 0.5, 0),
       0,
       {{"cpu,cpuacct/vigil3_agent/cpu.cfs_period_us", "100000"},
        {"cpu,cpuacct/vigil3_agent/cpu.cfs_quota_us", "1000"},
        {"cpu,cpuacct/vigil3_agent/cgroup.procs", kPid},
        {"memory/vigil3_agent/memory.limit_in_bytes", "1048576"},
        {"memory/vigil3_agent/cgroup.procs", kPid}},
       {},
       {"Memory <= 127GB", "Memory > 127GB"}},
      {"v2 one and a half CPUs, memory off",
       true,
       Settings(true, false, 150, 100),
       16777216,
       {{"vigil3_agent/cpu.max", "150000 100000"}, {"vigil3_agent/cgroup.procs", kPid}},
       {},
       {"Memory <= 127GB"}},
      {"v1 200 GB host gets 1 GiB whatever is configured, cpu off",
       false,
       Settings(false, true, 20, 300),
       209715200,
       {{"memory/vigil3_agent/memory.limit_in_bytes", "1073741824"}, {"memory/vigil3_agent/cgroup.procs", kPid}},
       {"[INFO][cgroup][StartCGroup] Memory > 127GB, 209715200, set cgroup limit memory as 1GB\n"},
       {}},
      {"v2 host of exactly 127 GiB keeps the configured limit",
       true,
       Settings(true, true, 1, 300),
       133169152,
       {{"vigil3_agent/cpu.max", "1000 100000"},
        {"vigil3_agent/memory.max", "314572800"},
        {"vigil3_agent/memory.swap.max", "314572800"},
        {"vigil3_agent/cgroup.procs", kPid}},
       {kLessThan127 + "133169152, set cgroup limit memory as 314572800\n"},
       {}},
      {"v1 failing to join the cpu group leaves the memory group unjoined",
       false,
       Settings(true, true, 20, 100),
       0,
       {{"cpu,cpuacct/vigil3_agent/cpu.cfs_period_us", "100000"},
        {"cpu,cpuacct/vigil3_agent/cpu.cfs_quota_us", "20000"},
        {"memory/vigil3_agent/memory.limit_in_bytes", "104857600"}},
       {"[ERROR][cgroup][AddTask] failed to add cpu tasks, open "},
       {"failed to add memory tasks"},
       [](const CGroupTree& t) { fs::create_directories(t.CpuGroup() + "/cgroup.procs"); }},
      {"v1 both off: the old groups go, nothing is made or joined",
       false,
       Settings(false, false, 20, 100),
       16777216,
       {},
       {"[cgroup][removeFile] remove file: ROOT/cpu/vigil3_agent\n",
        "[cgroup][removeFile] remove file: ROOT/memory/vigil3_agent\n"},
       {"[cgroup][StartCGroup]"},
       [](const CGroupTree& t) {
         // CpuGroup() gives the resolved path under "cpu,cpuacct", while the removal message names
         // the same directory through the "cpu" link.
         fs::create_directories(t.CpuGroup());
         fs::create_directories(t.MemGroup());
       }},
      {"v2 both off: the old group goes, nothing is made or joined",
       true,
       Settings(false, false, 20, 100),
       16777216,
       {},
       {"[cgroup][removeFile] remove file: ROOT/vigil3_agent\n"},
       {"[cgroup][StartCGroup]"},
       [](const CGroupTree& t) { fs::create_directories(t.CpuGroup()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CGroupTree tree(c.v2);
    c.prepare(tree);
    // Taken after `prepare`, so it holds the groups the test made itself. With the umask at 0
    // those have mode 0777 and must be left out of the mode check below.
    const std::set<std::string> groups_before = tree.Groups();
    Child child;
    const std::string pid = std::to_string(child.pid());
    LogCapture log;
    InstantClock clock;
    ::testing::internal::CaptureStderr();
    const std::string out = RunStartup(tree, c.settings, child.pid(), c.memTotal, clock);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string text = LogText(log);

    std::map<std::string, std::string> want = c.files;
    for (auto& [path, content] : want) {
      // The child's id is known only now, so the placeholder in the expected files is replaced
      // here.
      if (content == kPid) content = pid;
    }
    // The whole maps are compared, so an unexpected extra file fails the case as well as a missing
    // one. Files() skips links and does not descend into them, which keeps the version 1 CPU files
    // from showing up twice.
    std::map<std::string, std::string> got = tree.Files();
    EXPECT_EQ(got, want);

    // The groups of the files are the directories made, each 0755 (those the agent made);
    // with both switches off no group is left.
    std::set<std::string> want_groups;
    // For example "cpu,cpuacct/vigil3_agent/cpu.cfs_quota_us" gives the group
    // "cpu,cpuacct/vigil3_agent". Several files of one group collapse into one entry of the set.
    for (const auto& [path, content] : want) want_groups.insert(fs::path(path).parent_path().string());
    EXPECT_EQ(tree.Groups(), want_groups);
    for (const auto& g : want_groups) {
      if (groups_before.count(g) != 0) continue;
      EXPECT_EQ(test_support::EntryMode(tree.Root() + "/" + g), static_cast<mode_t>(S_IFDIR | 0755)) << g;
    }

    // Two steps of two seconds each. This holds in every case, also with both switches off, so the
    // pauses do not depend on the settings.
    EXPECT_EQ(clock.Slept(), std::chrono::seconds(4));
    const bool any_on = c.settings.cpu_on || c.settings.mem_on;
    // The line goes to standard output as soon as one limit is on, even in the case where joining
    // the CPU group then fails.
    EXPECT_EQ(out.find("add pid " + pid + "\n") != std::string::npos, any_on) << out;
    // The priority is raised whatever the switches say, so this is checked for all cases; only
    // root can lower a nice value to -5.
    if (::geteuid() == 0) {
      EXPECT_EQ(child.Nice(), -5);
      EXPECT_NE(text.find("[INFO][cgroup][SetPriority] succeed to set nice: -5\n"), std::string::npos) << text;
    }
    bool errors_expected = false;
    for (std::string line : c.logged) {
      // The tree's temporary path did not exist when the table of cases was built, so "ROOT"
      // stands in for it. One occurrence per line is replaced.
      if (line.find("ROOT") != std::string::npos) line.replace(line.find("ROOT"), 4, tree.Root());
      errors_expected = errors_expected || line.find("[ERROR]") != std::string::npos;
      // A removal is reported on standard error, everything else in the file log.
      const std::string& where = line.find("remove file: ") != std::string::npos ? err : text;
      EXPECT_NE(where.find(line), std::string::npos) << line << "\nin:\n" << where;
    }
    for (const auto& line : c.not_logged) EXPECT_EQ(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    // Without privileges the priority cannot be raised: that error aside, none.
    if (!errors_expected) {
      // Counting both patterns and comparing the counts allows any number of priority errors but
      // no other error line.
      EXPECT_EQ(test_support::CountOf(text, "[ERROR]"),
                test_support::CountOf(text, "[ERROR][cgroup][SetPriority] set nice error:"))
          << text;
    }
  }
}

// Reads the names of the files closed after writing, in the order the kernel reports them.
std::vector<std::string> ClosedAfterWrite(int fd, const std::map<int, std::string>& dirs) {
  std::vector<std::string> out;
  // The kernel packs records of varying length into the buffer. The alignment makes it valid to
  // read the first one as an inotify_event, and the padding counted in `len` keeps the following
  // ones aligned.
  alignas(inotify_event) char buf[4096];
  ssize_t n;
  // The descriptor is non-blocking: once the queue is empty, read returns -1 and the loop ends
  // instead of waiting for more events.
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      // `len` is 0 when an event concerns the watched directory itself and carries no name. The
      // watch descriptor tells which directory a name belongs to, giving entries such as
      // "cpu/cgroup.procs".
      if ((ev->mask & IN_CLOSE_WRITE) != 0 && ev->len > 0) out.push_back(dirs.at(ev->wd) + "/" + ev->name);
      p += sizeof(inotify_event) + ev->len;
    }
  }
  return out;
}

// A process that joined first would run without limits for a while. Under version 1 this means
// that the limit files of both groups come before either cgroup.procs.
TEST(CGroupLimitsTest, WritesTheLimitsBeforeJoining) {
  struct Case {
    bool v2;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {true, {"group/cpu.max", "group/memory.max", "group/memory.swap.max", "group/cgroup.procs"}},
      {false,
       {"cpu/cpu.cfs_period_us", "cpu/cpu.cfs_quota_us", "memory/memory.limit_in_bytes", "cpu/cgroup.procs",
        "memory/cgroup.procs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v2 ? "v2" : "v1");
    CGroupTree tree(c.v2);
    // The groups exist already so that they can be watched (making them is not watched).
    fs::create_directories(tree.CpuGroup());
    // Under version 2 this is the same directory as the CPU group, and creating it again has no
    // effect.
    fs::create_directories(tree.MemGroup());
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::map<int, std::string> dirs;
    // The watch follows the directory, not the path, so files written through the version 1 "cpu"
    // link are reported here too.
    dirs[::inotify_add_watch(fd, tree.CpuGroup().c_str(), IN_CLOSE_WRITE)] = c.v2 ? "group" : "cpu";
    // Skipped for version 2: a second watch on the same directory returns the same descriptor and
    // would overwrite the label "group".
    if (!c.v2) dirs[::inotify_add_watch(fd, tree.MemGroup().c_str(), IN_CLOSE_WRITE)] = "memory";
    // A failed inotify_add_watch returns -1, which would have become a key of the map.
    ASSERT_EQ(dirs.count(-1), 0u);
    Child child;
    InstantClock clock;
    CGroupLimits limits(
        {.settings = Settings(true, true, 20, 100), .mounts_file = tree.Mounts(), .clock = &clock, .pid = child.pid()});
    ::testing::internal::CaptureStdout();
    // DeleteCGroupsMountPoint is left out on purpose of the setup: it would remove the directories
    // being watched.
    limits.StartCGroup(0);
    ::testing::internal::GetCapturedStdout();
    // Closing a file queues its event before StartCGroup returns, so one pass over the queue sees
    // them all.
    EXPECT_EQ(ClosedAfterWrite(fd, dirs), c.order);
    ::close(fd);
  }
}

// Looks the hierarchy up directly, without a start-up step, so neither a clock nor a process is
// given.
TEST(CGroupLimitsTest, RecordsTheHierarchyFound) {
  for (bool v2 : {true, false}) {
    CGroupTree tree(v2);
    CGroupLimits limits({.mounts_file = tree.Mounts()});
    ASSERT_TRUE(limits.findCGroupsMountPoint().ok());
    EXPECT_EQ(limits.IsCgroupV2(), v2);
    EXPECT_EQ(limits.CGroupDir(), tree.Root());
    // Under version 1 the CPU group is named through the "cpu" link.
    EXPECT_EQ(limits.CGroupDirCpu(), tree.Root() + (v2 ? "/vigil3_agent" : "/cpu/vigil3_agent"));
    EXPECT_EQ(limits.CGroupDirMem(), tree.MemGroup());
  }
}

TEST(CGroupLimitsTest, WithoutAHierarchyNothingIsMadeAndTheCallerSaysWhy) {
  test_support::TempDir tmp;
  // The directory is mounted as a tmpfs only, which does not count as a hierarchy.
  tmp.Write("mounts", "proc /proc proc rw 0 0\ntmpfs " + tmp.str() + " tmpfs rw 0 0\n");
  Child child;
  LogCapture log;
  InstantClock clock;
  CGroupLimits limits({.settings = Settings(true, true, 20, 100),
                       .mounts_file = tmp.str() + "/mounts",
                       .clock = &clock,
                       .pid = child.pid()});
  // Both steps are run although the first one fails: each looks for the hierarchy itself and logs
  // the failure under its own name.
  limits.DeleteCGroupsMountPoint();
  limits.StartCGroup(0);
  const std::string text = LogText(log);
  EXPECT_NE(text.find("[ERROR][cgroup][deleteCGroupsMountPoint] start cgroup failed, neither cgroup v1 nor v2 is "
                      "mounted\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[ERROR][cgroup][StartCGroup] start cgroup failed, neither cgroup v1 nor v2 is mounted\n"),
            std::string::npos)
      << text;
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(tmp.path())) entries.push_back(e.path().filename().string());
  // The mount table the test wrote is still the only entry, so no group directory was made.
  EXPECT_EQ(entries, std::vector<std::string>{"mounts"});
}

TEST(CGroupLimitsTest, AFailedGroupDirectoryStopsThatLimitOnly) {
  // Version 1 with "cpu" a plain file: the CPU group cannot be made, the memory group can.
  CGroupTree tree(false);
  // remove takes away the link and not the "cpu,cpuacct" directory it points to. The plain file
  // put in its place makes any mkdir below it fail with "Not a directory".
  fs::remove(tree.Root() + "/cpu");
  std::ofstream(tree.Root() + "/cpu") << "not a directory";
  Child child;
  LogCapture log;
  InstantClock clock;
  CGroupLimits limits(
      {.settings = Settings(true, true, 20, 100), .mounts_file = tree.Mounts(), .clock = &clock, .pid = child.pid()});
  ::testing::internal::CaptureStdout();
  limits.StartCGroup(0);
  ::testing::internal::GetCapturedStdout();
  const std::string text = LogText(log);
  EXPECT_NE(text.find("[ERROR][cgroup][LimitCpu] mkdir " + tree.Root() + "/cpu/vigil3_agent failed,mkdir " +
                      tree.Root() + "/cpu: Not a directory"),
            std::string::npos)
      << text;
  // 100 MiB is 100 * 1048576 = 104857600 bytes, written although the CPU step before it failed.
  // at() throws if the file is missing.
  EXPECT_EQ(tree.Files().at("memory/vigil3_agent/memory.limit_in_bytes"), "104857600");
  // Joining follows the configuration, not what succeeded: the CPU group's file cannot
  // be written, so the memory group is not joined either.
  EXPECT_NE(text.find("[ERROR][cgroup][AddTask] failed to add cpu tasks,"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(tree.MemGroup() + "/cgroup.procs"));
}

// Uses a clock that moves only when told to, with the step on a thread of its own, so that the
// state during the pause can be looked at.
TEST(CGroupLimitsTest, EachStepWaitsTwoSecondsUnlessTheAgentStops) {
  CGroupTree tree(true);
  Child child;
  ManualClock clock;
  std::stop_source stop;
  CGroupLimits limits({.settings = Settings(true, true, 20, 100),
                       .mounts_file = tree.Mounts(),
                       .clock = &clock,
                       .stop = stop.get_token(),
                       .pid = child.pid()});
  LogCapture first;
  ::testing::internal::CaptureStdout();
  {
    std::jthread step([&] { limits.StartCGroup(0); });
    // Without this wait the clock could be advanced before the step has begun to sleep, and its
    // deadline would then lie later than the test assumes.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // One millisecond short of the two seconds: the step still sleeps and has made no group, so
    // the pause comes before the work.
    clock.Advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(clock.Sleepers(), 1);
    EXPECT_FALSE(fs::exists(tree.CpuGroup()));
    clock.Advance(std::chrono::milliseconds(1));
  }
  // The thread was joined at the end of the block above, so the step is complete here.
  EXPECT_TRUE(fs::exists(tree.CpuGroup() + "/cgroup.procs"));
  // The four files go but the group directory stays. Any file found at the end must then come from
  // the second run.
  fs::remove(tree.CpuGroup() + "/cgroup.procs");
  fs::remove(tree.CpuGroup() + "/cpu.max");
  fs::remove(tree.CpuGroup() + "/memory.max");
  fs::remove(tree.CpuGroup() + "/memory.swap.max");

  // A stop during the pause ends the step at once: the old group stays, nothing is set.
  LogText(first);  // the lines of the first step are written before the next capture
  LogCapture log;
  {
    std::jthread step([&] {
      limits.DeleteCGroupsMountPoint();
      limits.StartCGroup(0);
    });
    // This is the pause of the delete step, the first of the two on this thread.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // The clock is not advanced again, so the thread can be joined only if the stop ends both
    // pauses: the current one and the one StartCGroup would begin.
    stop.request_stop();
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fs::exists(tree.CpuGroup()));
  EXPECT_TRUE(tree.Files().empty());
  EXPECT_EQ(LogText(log).find("[cgroup][SetPriority]"), std::string::npos);
}

}  // namespace
}  // namespace vigil
