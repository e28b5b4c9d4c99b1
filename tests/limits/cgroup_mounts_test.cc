/*
 * Feeds mount tables written to a temporary file to FindCGroupLayout and checks the version, the
 * root and the two group paths it derives. The first line whose type is cgroup or cgroup2 settles
 * the version. A table without such a line gives an error status with a fixed message, while a
 * table that cannot be opened or read is also logged.
 */
#include "limits/cgroup_mounts.h"

#include <gtest/gtest.h>

#include <string>

#include "procfs/host_tree.h"
#include "support/temp_dir.h"

namespace vigil {
namespace {

using test_support::LogCapture;
using test_support::LogText;

TEST(FindCGroupLayoutTest, TheFirstCGroupMountDecides) {
  // The mount points only name directories here: nothing is made or read below them.
  test_support::TempDir tmp;
  // A real temporary path is used as the prefix of the mount points, so the expected paths are
  // built from the same string.
  const std::string m = tmp.str();
  struct Case {
    std::string name;
    std::string table;
    bool found;
    // In order: version 2 or not, root, CPU group, memory group. Under version 2 both groups are
    // one directory. Under version 1 a first mount at m/cpu,cpuacct gives the root m and the CPU
    // group m/cpu/vigil3_agent, by the short name.
    CGroupLayout want;
  };
  const Case cases[] = {
      {"unified",
       "proc /proc proc rw 0 0\ncgroup2 " + m + "/cgroup cgroup2 rw,nosuid,nodev,noexec,relatime 0 0\n",
       true,
       {true, m + "/cgroup", m + "/cgroup/vigil3_agent", m + "/cgroup/vigil3_agent"}},
      {"version 1: the root is the directory holding the first mount",
       "tmpfs " + m + " tmpfs ro 0 0\ncgroup " + m + "/cpu,cpuacct cgroup rw,cpu,cpuacct 0 0\ncgroup " + m +
           "/memory cgroup rw,memory 0 0\n",
       true,
       {false, m, m + "/cpu/vigil3_agent", m + "/memory/vigil3_agent"}},
      {"hybrid: version 1 listed first wins",
       "cgroup " + m + "/systemd cgroup rw,name=systemd 0 0\ncgroup2 " + m + "/unified cgroup2 rw 0 0\n",
       true,
       {false, m, m + "/cpu/vigil3_agent", m + "/memory/vigil3_agent"}},
      {"version 2 listed first wins",
       "cgroup2 " + m + "/unified cgroup2 rw 0 0\ncgroup " + m + "/systemd cgroup rw,name=systemd 0 0\n",
       true,
       {true, m + "/unified", m + "/unified/vigil3_agent", m + "/unified/vigil3_agent"}},
      {"only the type field counts; short lines and a last line without a newline are read",
       "none " + m + "/x tmpfs rw,cgroup2 0 0\nshort cgroup2\n\ncgroup2 " + m + "/last cgroup2 rw 0 0",
       true,
       {true, m + "/last", m + "/last/vigil3_agent", m + "/last/vigil3_agent"}},
      {"no cgroup mount", "proc /proc proc rw 0 0\nsysfs /sys sysfs rw 0 0\n", false, {}},
      {"empty table", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so only its own table is read.
    const std::string path = tmp.Write("mounts", c.table).string();
    auto got = FindCGroupLayout(path);
    // A failed result holds no layout to compare, so the case ends after its message is checked.
    if (!c.found) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), "neither cgroup v1 nor v2 is mounted");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(got->v2, c.want.v2);
    EXPECT_EQ(got->root, c.want.root);
    EXPECT_EQ(got->cpu, c.want.cpu);
    EXPECT_EQ(got->memory, c.want.memory);
  }
}

TEST(FindCGroupLayoutTest, AnUnreadableTableFailsWithALoggedError) {
  test_support::TempDir tmp;
  struct Case {
    std::string path;
    std::string line;
  };
  // The messages name /proc/self/mounts whatever path was passed, and add the actual path after
  // the system call that failed. Opening and reading have separate messages.
  const Case cases[] = {
      {tmp.str() + "/absent", "[ERROR][cgroup][findCGroupsMountPoint] read /proc/self/mounts failed: open " +
                                  tmp.str() + "/absent: No such file or directory\n"},
      // A directory opens but cannot be read.
      {tmp.str(), "[ERROR][cgroup][findCGroupsMountPoint] readline /proc/self/mounts failed: read " + tmp.str() +
                      ": Is a directory\n"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto got = FindCGroupLayout(c.path);
    EXPECT_FALSE(got.ok());
    const std::string text = LogText(log);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vigil
