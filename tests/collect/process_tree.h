/*
 * Writes the files of a FakeProcess into a host tree from which a process reader can then be fed.
 * AddProcess lays out the whole directory of one pid; a later change to the struct reaches the
 * tree only when its text, such as that of StatLine, is written again. AddHostFiles adds the files
 * that belong to the host as a whole.
 */
#pragma once
// Fake processes in a host tree: the files of /proc/PID that the process reader reads.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "procfs/host_tree.h"

namespace vigil::test_support {

// Tests fill this with designated initializers, which must follow the declaration order, so moving
// a field can break them.
struct FakeProcess {
  int pid = 0;
  std::vector<std::string> argv;  // written NUL-separated with a trailing NUL
  char state = 'S';
  int ppid = 1;
  uint64_t utime = 0, stime = 0, starttime = 0;  // ticks
  uint64_t rss_pages = 0;
  int open_files = 0;
  int threads = 1;
  std::string comm = "proc";
};

// Readers find the values by position: utime and stime are fields 14 and 15, starttime is 22 and
// rss, in pages, 24. The constants between them keep those places.
inline std::string StatLine(const FakeProcess& p) {
  return std::to_string(p.pid) + " (" + p.comm + ") " + std::string(1, p.state) + " " + std::to_string(p.ppid) +
         " 1 1 0 -1 4194560 100 0 0 0 " + std::to_string(p.utime) + " " + std::to_string(p.stime) + " 0 0 20 0 1 0 " +
         std::to_string(p.starttime) + " 1000000 " + std::to_string(p.rss_pages) + "\n";
}

inline void AddProcess(const HostTree& tree, const FakeProcess& p) {
  const std::string dir = "proc/" + std::to_string(p.pid) + "/";
  std::string cmdline;
  // A string literal "\0" would append nothing, as it ends at its first NUL; this adds a real NUL
  // byte.
  for (const auto& a : p.argv) cmdline += a + std::string(1, '\0');
  tree.Write(dir + "cmdline", cmdline);
  tree.Write(dir + "stat", StatLine(p));
  tree.Write(dir + "status", "Name:\t" + p.comm + "\nUmask:\t0022\nState:\t" + std::string(1, p.state) +
                                 " (whatever)\nTgid:\t" + std::to_string(p.pid) + "\n");
  tree.Write(dir + "statm", "1000 " + std::to_string(p.rss_pages) + " 10 1 0 100 0\n");
  const auto fd = std::filesystem::path(tree.Dir()) / dir / "fd";
  // Made even for open_files 0, so that fd is then an empty directory and not a missing one.
  std::filesystem::create_directories(fd);
  for (int i = 0; i < p.open_files; ++i) {
    // Throws if the link exists, so a process with open files can be added only once under its
    // pid.
    std::filesystem::create_symlink("/dev/null", fd / std::to_string(i));
  }
  for (int t = 0; t < p.threads; ++t) {
    // The first thread's id is the pid, as on Linux. Pid 101 with three threads gives 101, 101001
    // and 101002.
    std::filesystem::create_directories(std::filesystem::path(tree.Dir()) / dir / "task" /
                                        std::to_string(t == 0 ? p.pid : p.pid * 1000 + t));
  }
}

// btime, MemTotal and pid_max of the fake host.
inline void AddHostFiles(const HostTree& tree, int64_t btime = 1'699'000'000, uint64_t mem_total_kb = 4'000'000,
                         int pid_max = 32768) {
  tree.Write("proc/stat", "cpu  1 2 3 4 5 6 7 8 9 10\nbtime " + std::to_string(btime) + "\nprocesses 100\n");
  tree.Write("proc/meminfo", "MemTotal:       " + std::to_string(mem_total_kb) + " kB\nMemFree: 1000 kB\n");
  tree.Write("proc/sys/kernel/pid_max", std::to_string(pid_max) + "\n");
}

}  // namespace vigil::test_support
