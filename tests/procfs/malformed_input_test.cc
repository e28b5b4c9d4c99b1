// Every reader takes any bytes without crashing and without inventing records.
#include <gtest/gtest.h>

#include "collect/open_file_limits.h"
#include "collect/pipeline_rules.h"
#include "collect/port_check.h"
#include "collect/ps_lines.h"
#include "collect/socket_summary.h"
#include "collect/top_table.h"
#include "procfs/boot_time.h"
#include "procfs/cmdline.h"
#include "procfs/diskstats.h"
#include "procfs/host_tree.h"
#include "procfs/meminfo.h"
#include "procfs/mounts.h"
#include "procfs/net_dev.h"
#include "procfs/pid_stat.h"
#include "procfs/pid_status.h"
#include "procfs/proc_stat.h"
#include "procfs/process_reader.h"
#include "procfs/thread_count.h"

namespace vigil {
namespace {

// Inputs that ReadersNeverCrash hands one by one to each reader it calls, so an entry shaped for
// one format is also foreign input to the others. A new entry needs no expected value, because the
// checks made on it must hold for any bytes.
std::vector<std::string> Garbage() {
  // The length is passed because the text holds NUL bytes; built from the pointer alone, the
  // string would end after "cpu0 1 2", at 8 bytes instead of 19.
  std::string nul("cpu0 1 2\0 3\nsda\0 1\n", 19);
  std::string binary;
  // 131 is odd, so each run of 256 steps gives every byte value once: 0, 131, 6 (262 - 256) and so
  // on, 16 rounds in 4096 bytes.
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>((i * 131) & 0xff));
  return {
      "",
      " \n\t\n\n",
      nul,
      binary,
      std::string(100000, 'x'),
      "cpu99999999999999999999 1 2 3\ncpu18446744073709551615 1\ncpu65536 4 4\ncpu00 1\n",
      "cpu0 99999999999999999999999 1\nMemTotal: 99999999999999999999999 kB\n",
      "   8 0 sda 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n 8 x sdb 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n",
      "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n:\n: 1 1\n::::\n",
      // Process files, command output and limits.
      "1 (a) b) S 1 2 3\n",
      "1 (x) SS 99999999999999999999 1 1 0 -1 0 0 0 0 0 5 5 0 0 20 0 1 0 7 1 1\n",
      "1 (x) S -1 1 1 0 -1 0 0 0 0 0 -5 5 0 0 20 0 1 0 7 1 1\n",
      ")))",
      "State:\nState:\t\n",
      "btime\nbtime x\nbtime 99999999999999999999\n",
      "ESTAB\nESTAB 1 2\nTIME-WAIT x\nCLOSE-WAIT\t\nTIME-WAITING 4\n",
      "PID USER\n1 2 3 4 5 6 7 8 9 10 11\n1 2 3 4 5 6 7 8 9 10 11 top\n",
      "* hard nofile\n*  hard nofile x\n* hard nofile 1 # c\n",
      "root 1\nroot x 0 0\nroot 99999999999999999999 0 0\n",
  };
}

// Most results are discarded, since returning at all is what is tested. The few expectations state
// what must hold whatever the input is.
TEST(MalformedInputTest, ReadersNeverCrash) {
  test_support::LogCapture log;
  ManualClock clock;
  for (const auto& g : Garbage()) {
    ProcStat ps;
    ParseProcStat(g, ps);
    for (const auto& c : ps.Cpus) EXPECT_TRUE(c.Name.starts_with("cpu"));
    ParseMemInfo(g);
    Loadavg l;
    std::string err;
    ParseLoadAvg(g, l, err);

    // Readers that take a path get the bytes through a tree of their own, made anew for each input
    // so that no file of the last round is left.
    test_support::HostTree tree;
    for (const char* f : {"proc/diskstats", "proc/net/dev", "proc/mounts"}) tree.Write(f, g);
    DiskStatsReader disks(tree.Root().proc + "/diskstats");
    std::vector<DiskStats> ds;
    // Either outcome is accepted here; only when the reader reports success must each record carry
    // a device name.
    if (disks.ListDiskStats("5.10.0", clock, ds, err)) {
      for (const auto& d : ds) EXPECT_FALSE(d.Device.empty());
    }
    NetDevReader net(tree.Root());
    std::vector<NetIf> ifs;
    // Unlike the disk reader, this one and the mounts reader must succeed: the file could be read,
    // and bad lines in it are not a read failure.
    EXPECT_TRUE(net.NetIfs({}, clock, ifs, err));
    MountsReader mounts(tree.Root().proc + "/mounts");
    std::vector<MountLine> ml;
    EXPECT_TRUE(mounts.Read(ml, err));

    PidStat st;
    ParsePidStat(g, st, err);
    std::vector<std::string> args;
    SplitCmdline(g, args);
    StateLetter(g);
    uint64_t pages = 0;
    ParseStatmResident(g, pages);
    int64_t btime = 0;
    ParseBootTime(g, btime);
    // The three states are present for any text, even the empty one.
    EXPECT_EQ(SocketStateCounts(g).size(), 3u);
    (void)CountByFirstField(g);
    (void)FirstLines(g, 20);
    EXPECT_LE(ParseTopTable(g).size(), 5u);
    // The pid parser is fed with what getProcessBytes returns, so both are exercised as a chain.
    PidsOfPsLines(getProcessBytes(g, "root"));
    (void)PortCounts(g).Of(80);
    (void)FirstLineFields(g);
    (void)HardNofileRule(g);

    // Every file of a process, and the host files, holding the same bytes.
    for (const char* f : {"proc/9/cmdline", "proc/9/stat", "proc/9/status", "proc/9/statm", "proc/stat", "proc/meminfo",
                          "proc/sys/kernel/pid_max", "proc/9/task/9"}) {
      // "proc/9/task/9" becomes a plain file although a thread is a folder on a real host, and
      // proc/9/fd is not made at all, so wrong and absent folders are met too.
      tree.Write(f, g);
    }
    ProcessReader reader(tree.Root());
    (void)reader.List();
    (void)reader.CmdLine(9);
    (void)reader.OpenFiles(9);
    (void)reader.CreateTimeMs(9);
    (void)reader.ResidentBytes(9);
    (void)reader.MemoryPercent(9);
    (void)reader.State(9);
    (void)reader.CpuSeconds(9);
    (void)ProcessPercentThread(tree.Root());
  }
}

// A process name may itself hold ")" and spaces, so only the last parenthesis ends it. In "1 (a)
// b) S 7 ..." the name is "a) b", S is the state and 7 the parent.
TEST(MalformedInputTest, ProcessStatFieldsAreCountedFromTheLastParenthesis) {
  struct Case {
    std::string text;
    bool ok;
    int32_t ppid;
  };
  // Start time is field 22 of the line, the 20th after the name. The second case stops at field
  // 21, one short of it.
  const Case cases[] = {
      {"1 (a) b) S 7 1 1 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 9 1 1\n", true, 7},
      {"1 (x) S 7 1 1 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0", false, 0},                // too few fields
      {"1 x S 7 1 1 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 9 1 1\n", false, 0},          // no parenthesis
      {"1 (x) S 99999999999 1 1 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 9\n", false, 0},  // parent out of range
      {"1 (x) S 7 1 1 0 -1 0 0 0 0 0 -5 6 0 0 20 0 1 0 9\n", false, 0},           // negative time
  };
  for (const auto& c : cases) {
    PidStat st;
    std::string err;
    EXPECT_EQ(ParsePidStat(c.text, st, err), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(st.Ppid, c.ppid);
      EXPECT_EQ(st.Utime, 5u);
      EXPECT_EQ(st.Stime, 6u);
      EXPECT_EQ(st.StartTime, 9u);
    } else {
      EXPECT_FALSE(err.empty()) << c.text;
    }
  }
}

// The 23-digit number does not fit 64 bits. It must read as 0 and keep its column, so the 1 after
// it is still Nice and the cpu line itself is not dropped.
TEST(MalformedInputTest, OutOfRangeNumbersAreErrorsNotWraps) {
  ProcStat ps;
  ParseProcStat("cpu0 99999999999999999999999 1\n", ps);
  ASSERT_EQ(ps.Cpus.size(), 1u);
  EXPECT_EQ(ps.Cpus[0].Usage.User, 0u);
  EXPECT_EQ(ps.Cpus[0].Usage.Nice, 1u);
  EXPECT_EQ(ParseMemInfo("MemTotal: 99999999999999999999999 kB\n").MemTotal, 0u);
}

}  // namespace
}  // namespace vigil
