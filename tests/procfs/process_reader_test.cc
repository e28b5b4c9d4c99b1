/*
 * Checks the reader of per-process figures and the host-wide thread count against scratch trees
 * holding made-up processes. One group of tests covers plain values: each figure comes from its
 * own file under proc/<pid>, some scaled by page size, clock ticks or boot time. Another covers
 * failure, where an ended process must be told apart from other read errors. CPU percent needs two
 * samples, so its test steps a manual clock from one thread while the reader sleeps in another.
 */
#include "procfs/process_reader.h"

#include <unistd.h>

#include <absl/status/status.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "collect/process_tree.h"
#include "procfs/cmdline.h"
#include "procfs/host_tree.h"
#include "procfs/thread_count.h"

namespace vigil {
namespace {

using test_support::AddHostFiles;
using test_support::AddProcess;
using test_support::FakeProcess;
using test_support::HostTree;

TEST(CmdlineTest, SplitsAtNulBytes) {
  struct Case {
    std::string bytes;
    std::vector<std::string> want;
  };
  // A NUL ends an argument, and a last argument without one still counts. Nothing is collapsed:
  // "a\0\0b\0" gives "a", "" and "b". Lengths are passed so that the NUL bytes become part of the
  // strings.
  const Case cases[] = {
      {"", {}},
      {std::string("nginx\0-g\0daemon off;\0", 21), {"nginx", "-g", "daemon off;"}},
      {std::string("nginx: worker process\0", 22), {"nginx: worker process"}},
      {"no-trailing-nul", {"no-trailing-nul"}},
      {std::string("a\0\0b\0", 5), {"a", "", "b"}},
      {std::string("\0", 1), {""}},
      {std::string("x\0\0", 3), {"x", ""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    SplitCmdline(c.bytes, got);
    EXPECT_EQ(got, c.want) << c.bytes;
  }
}

class ProcessReaderTest : public ::testing::Test {
 protected:
  // The figures are the boot time in Unix seconds and the total memory in kB; the expected values
  // below are worked out from them.
  void SetUp() override { AddHostFiles(tree_, 1'699'000'000, 4'000'000); }
  HostTree tree_;
  // Must be declared after tree_, whose path it is built from. It is built before SetUp writes the
  // host files, so construction can't depend on them.
  ProcessReader reader_{tree_.Root()};
};

TEST_F(ProcessReaderTest, ReadsEveryFigureOfAProcess) {
  FakeProcess p;
  p.pid = 4242;
  p.argv = {"/usr/sbin/nginx", "-g", "daemon off;"};
  p.state = 'R';
  p.ppid = 17;
  p.utime = 250;
  p.stime = 50;
  p.starttime = 12345;  // 123 whole seconds after boot
  p.rss_pages = 1000;
  p.open_files = 3;
  // The name holds ") " and "(", so a parser that stopped at the first parenthesis would read
  // every later field from the wrong place.
  p.comm = "odd) name (x";
  AddProcess(tree_, p);
  // Asked of the running system, because statm counts pages and their size differs between
  // machines.
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

  EXPECT_EQ(*reader_.CmdLine(4242), p.argv);
  EXPECT_EQ(*reader_.OpenFiles(4242), 3);
  // 12345 ticks at 100 per second are 123.45 s; the fraction is cut before the change to
  // milliseconds, so the result ends in 123000, not 123450.
  EXPECT_EQ(*reader_.CreateTimeMs(4242), (1'699'000'000LL + 123) * 1000);
  EXPECT_EQ(*reader_.ResidentBytes(4242), 1000 * page);
  // Done in float with the same steps as the reader, since the comparison is exact. With 4096-byte
  // pages it is 4096000 of 4096000000 bytes, about 0.1 %.
  const float want = 100.0f * (static_cast<float>(1000 * page) / (4'000'000.0f * 1024.0f));
  EXPECT_EQ(*reader_.MemoryPercent(4242), want);
  EXPECT_EQ(*reader_.State(4242), "R");
  EXPECT_EQ(reader_.Stat(4242)->Ppid, 17);
  // User and system ticks together: (250 + 50) / 100.
  EXPECT_DOUBLE_EQ(*reader_.CpuSeconds(4242), 3.0);
}

TEST_F(ProcessReaderTest, ListsDecimalDirectoriesOnly) {
  for (int pid : {7, 1, 300}) AddProcess(tree_, FakeProcess{.pid = pid, .argv = {"x"}});
  tree_.Write("proc/self/stat", "");        // not a number
  tree_.Write("proc/12ab/stat", "");        // not a number
  tree_.Write("proc/555", "a plain file");  // not a directory
  std::vector<int32_t> got = *reader_.List();
  // A directory is listed in no fixed order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int32_t>{1, 7, 300}));
}

// Process 999 is never added. Each case reaches a different file or folder of it, so all of them
// must map a missing path to NotFound and keep the system's wording.
TEST_F(ProcessReaderTest, AnEndedProcessIsNotFoundWithTheSystemText) {
  struct Case {
    std::string name;
    // The reader's methods return different value types; reducing each to its status lets them
    // share one table.
    std::function<absl::Status()> op;
  };
  const Case cases[] = {
      {"cmdline", [&] { return reader_.CmdLine(999).status(); }},
      {"fd", [&] { return reader_.OpenFiles(999).status(); }},
      {"stat", [&] { return reader_.CreateTimeMs(999).status(); }},
      {"statm", [&] { return reader_.ResidentBytes(999).status(); }},
      {"status", [&] { return reader_.State(999).status(); }},
  };
  for (const auto& c : cases) {
    absl::Status st = c.op();
    EXPECT_TRUE(absl::IsNotFound(st)) << c.name << ": " << st;
    EXPECT_NE(st.message().find("no such file or directory"), std::string_view::npos) << c.name << ": " << st;
  }
}

TEST_F(ProcessReaderTest, OtherReadFailuresAreNotTakenForAnEndedProcess) {
  AddProcess(tree_, FakeProcess{.pid = 5, .argv = {"x"}});
  tree_.Remove("proc/5/cmdline");
  // The file had to go first, as a folder can't be made where a file exists. Opening a folder
  // succeeds and only the read fails, so the process must not count as ended.
  std::filesystem::create_directories(tree_.Dir() + "/proc/5/cmdline");  // read gives EISDIR
  absl::Status st = reader_.CmdLine(5).status();
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(absl::IsNotFound(st)) << st;
}

TEST_F(ProcessReaderTest, CpuPercentOverAnIntervalOfTheClock) {
  FakeProcess p{.pid = 10, .argv = {"busy"}, .utime = 100, .stime = 0};
  AddProcess(tree_, p);
  ManualClock clock;
  absl::StatusOr<double> got;
  std::thread t([&] { got = reader_.CpuPercent(10, std::chrono::seconds(1), clock); });
  // The reader sleeps only after its first sample. Rewriting the file before that would make both
  // samples 250 and the result 0.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  p.utime = 250;  // 1.5 CPU seconds within one second: 150 % on several CPUs
  tree_.Write("proc/10/stat", test_support::StatLine(p));
  // The new file must be in place by now, since this wakes the reader for its second sample: (250
  // - 100) ticks are 1.5 s, over 1 s.
  clock.Advance(std::chrono::seconds(1));
  t.join();
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_DOUBLE_EQ(*got, 150.0);
}

TEST_F(ProcessReaderTest, ThreadCountOfTheHost) {
  struct Case {
    std::string name;
    int pid_max;
    std::vector<int> threads;  // per process
    double count, percent;     // percent before rounding
  };
  const Case cases[] = {
      {"300 threads of 32768", 32768, {100, 150, 50}, 300, 300 * 100.0 / 32768},
      {"single-threaded processes", 1000, {1, 1, 1, 1}, 4, 0.4},
      // More entries than one directory read returns.
      {"a process of 2000 threads", 32768, {2000, 1}, 2001, 2001 * 100.0 / 32768},
  };
  for (const auto& c : cases) {
    // A tree of its own for each case, or the processes of earlier cases would be counted too.
    HostTree tree;
    AddHostFiles(tree, 1, 1000, c.pid_max);
    int pid = 1;
    for (int n : c.threads) AddProcess(tree, FakeProcess{.pid = pid++, .argv = {"x"}, .threads = n});
    absl::StatusOr<ThreadCount> got = ProcessPercentThread(tree.Root());
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.status();
    // Threads of all processes are summed and set against pid_max: 100 + 150 + 50 = 300 of 32768,
    // about 0.92 %.
    EXPECT_EQ(got->Count, c.count) << c.name;
    EXPECT_DOUBLE_EQ(got->UsedPercent, c.percent) << c.name;
  }
}

// One unreadable task folder fails the whole count, so a caller gets no total that silently leaves
// a process out.
TEST_F(ProcessReaderTest, AProcessEndingDuringTheThreadCountFailsIt) {
  test_support::LogCapture log;
  AddProcess(tree_, FakeProcess{.pid = 1, .argv = {"init"}});
  tree_.Write("proc/77/cmdline", "");  // listed, but its task directory is gone
  absl::StatusOr<ThreadCount> got = ProcessPercentThread(tree_.Root());
  EXPECT_FALSE(got.ok());
  EXPECT_NE(
      test_support::LogText(log).find("[sys][ProcessPercentThread] read file " + tree_.Root().proc + "/77/task error"),
      std::string::npos);
}

}  // namespace
}  // namespace vigil
