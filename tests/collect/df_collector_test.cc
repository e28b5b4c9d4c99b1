/*
 * Checks how mounts are chosen, measured and reported as disk space samples. The mount table comes
 * from a recorded host tree or from one written by the test, the white and black lists from the
 * collector configuration, and the sizes from a fake statfs call that a test fills by mount point.
 * ListMountPoint covers the choice and the merging of devices, DeviceUsageOf the arithmetic for
 * one mount, and DfMetrics runs the whole path to samples and gauges. The lists have to be set
 * before either collector method is called.
 */
#include "collect/df_collector.h"

#include <gtest/gtest.h>

#include <map>

#include "gauges/registry.h"
#include "procfs/host_tree.h"

namespace vigil {
namespace {

using test_support::HostTree;
using test_support::LogCapture;

// Filesystems by mount point; unknown mount points fail like a vanished mount.
class FakeStatFs : public StatFs {
 public:
  // On failure only err is written, and out keeps what it held.
  bool Stat(const std::string& path, FsStats& out, std::string& err) override {
    auto it = fs.find(path);
    if (it == fs.end()) {
      err = "statfs " + path + ": no such file or directory";
      return false;
    }
    out = it->second;
    return true;
  }
  std::map<std::string, FsStats> fs;
};

// A list that a test does not name is empty. Empty black lists remove nothing, and empty white
// lists admit nothing.
struct Lists {
  std::vector<std::string> fsWhite, fsBlack, devWhite, devBlack, pointWhite, pointBlack;
};

void UseLists(const Lists& l) {
  FileSysConfig f;
  f.fileSystem = {l.fsWhite, l.fsBlack};
  f.mountDevice = {l.devWhite, l.devBlack};
  f.mountPoint = {l.pointWhite, l.pointBlack};
  CollectorConfig c;
  c.filesys = f;
  test_support::UseCollectorConfig(c);
}

// Used space is (1000 - 400) * 4096 bytes, and free space is the 350 blocks open to ordinary
// users. The 50 reserved blocks belong to neither, so percentages are taken of 600 + 350 = 950
// blocks and not of 1000.
const FsStats kExt4{.Blocks = 1000, .Bfree = 400, .Bavail = 350, .Frsize = 4096, .Files = 100, .Ffree = 40};

class DfCollectorTest : public ::testing::Test {
 protected:
  std::vector<MountEntry> List() {
    std::vector<MountEntry> out;
    std::string err;
    EXPECT_TRUE(df_.ListMountPoint(out, err)) << err;
    return out;
  }
  // ReadOnly is text, "0" or "1", so a mount can be compared as one line of device, mount point
  // and flag.
  static std::vector<std::string> Points(const std::vector<MountEntry>& l) {
    std::vector<std::string> out;
    for (const auto& e : l) out.push_back(e.MountDevice + " " + e.MountPoint + " " + e.ReadOnly);
    return out;
  }

  // The fake starts without filesystems, so measuring a mount fails until a test adds its mount
  // point.
  FakeStatFs statfs_;
  prometheus::Registry registry_;
  HostGauges gauges_{registry_};
  DfCollector df_{HostRoot::Under(test_support::Fixture("kernel-5.10")), statfs_, gauges_};
};

TEST_F(DfCollectorTest, SelectsMountsByWhiteListsThenBlackLists) {
  struct Case {
    std::string name;
    Lists lists;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"devices under /dev",
       {.devWhite = {"^/dev/"}},
       {"/dev/sda1 / 0", "/dev/sdb1 /data 0", "/dev/sda2 /boot/efi 0", "/dev/sdc1 /mnt/backup 1"}},
      {"white lists are alternatives",
       {.fsWhite = {"^xfs$"}, .pointWhite = {"^/run$"}},
       {"tmpfs /run 0", "/dev/sdb1 /data 0"}},
      {"any black list removes",
       {.fsWhite = {"."},
        .fsBlack = {"^(sysfs|proc|devtmpfs|tmpfs|overlay)$"},
        .devBlack = {"sdc"},
        .pointBlack = {"^/boot"}},
       {"/dev/sda1 / 0", "/dev/sdb1 /data 0"}},
      {"no white list, no mount", {.fsBlack = {"tmpfs"}}, {}},
  };
  // The same collector is used throughout, so it has to apply the current lists at each call.
  for (const auto& c : cases) {
    UseLists(c.lists);
    EXPECT_EQ(Points(List()), c.want) << c.name;
  }
}

TEST_F(DfCollectorTest, MergesADeviceMountedTwiceOntoItsShortestMountPoint) {
  HostTree tree;
  tree.Write("proc/mounts",
             "/dev/sda1 /var/lib/docker/overlay ext4 ro,relatime 0 0\n"
             "/dev/sda1 / ext4 rw,relatime 0 0\n"
             "/dev/sda1 /home/user/bind ext4 rw,relatime 0 0\n"
             "tmpfs /run tmpfs rw 0 0\n"
             "tmpfs /run/user/0 tmpfs rw 0 0\n"
             "/dev/sdb1 /data xfs ro 0 0\n"
             "short line\n");
  // The first line of /dev/sda1 sets its place in the result and its flag. "/" is shorter than the
  // docker path and replaces it, and the longer bind mount is then ignored. A line with too few
  // fields is passed over without failing the call.
  DfCollector df(tree.Root(), statfs_, gauges_);
  UseLists({.fsWhite = {"."}});
  std::vector<MountEntry> l;
  std::string err;
  ASSERT_TRUE(df.ListMountPoint(l, err)) << err;
  // The read-only flag stays that of the first line; only /dev devices are merged; the
  // flag needs "ro," and more options.
  EXPECT_EQ(Points(l),
            (std::vector<std::string>{"/dev/sda1 / 1", "tmpfs /run 0", "tmpfs /run/user/0 0", "/dev/sdb1 /data 0"}));
}

TEST_F(DfCollectorTest, ReportsSpaceInodesAndTheReadOnlyFlag) {
  // The pattern admits /dev/sda1 and /dev/sdc1, of which the second is mounted read-only. Both get
  // the same sizes below, so a difference between them can come only from the mount table.
  UseLists({.devWhite = {"^/dev/sd[ac]1$"}});
  statfs_.fs["/"] = kExt4;
  statfs_.fs["/mnt/backup"] = kExt4;
  auto r = df_.DfMetrics();
  ASSERT_TRUE(r.has_value());
  const std::vector<std::pair<std::string, double>> want = {
      {"sys.host.disk.df.used", 2457600},
      {"sys.host.disk.df.free", 1433600},
      {"sys.host.disk.df.used.percent", 63.2},
      {"sys.host.disk.df.free.percent", 36.8},
      {"sys.host.disk.fs.ro", 0},
      {"sys.host.disk.inodes.used", 60},
      {"sys.host.disk.inodes.free", 40},
      {"sys.host.disk.inodes.used.percent", 60},
      {"sys.host.disk.inodes.free.percent", 40},
  };
  // Nine samples for each of two mounts. The second mount starts at index 9, and its read-only
  // flag is the fifth of its nine, at index 13.
  ASSERT_EQ(r->size(), 2 * want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*r)[i]->metric(), want[i].first);
    EXPECT_EQ((*r)[i]->value(), want[i].second) << want[i].first;
    EXPECT_EQ((*r)[i]->tags(), "device=/dev/sda1,mount=/");
    EXPECT_EQ((*r)[i]->metrictype(), "gauge");
  }
  EXPECT_EQ((*r)[9]->tags(), "device=/dev/sdc1,mount=/mnt/backup");
  EXPECT_EQ((*r)[13]->metric(), "sys.host.disk.fs.ro");
  EXPECT_EQ((*r)[13]->value(), 1);

  // The gauge keeps 63.157..., which the sample rounds to 63.2.
  EXPECT_DOUBLE_EQ(gauges_.disk_df_used_percent.With("/dev/sda1", "/").Value(), 600.0 * 100 / 950);
  EXPECT_DOUBLE_EQ(gauges_.disk_df_free.With("/dev/sda1", "/").Value(), 1433600);
  std::string text = RenderText(registry_);
  EXPECT_NE(text.find("sys_host_disk_inodes_free_percent{device=\"/dev/sda1\",mount=\"/\"} 40"), std::string::npos)
      << text;
}

TEST_F(DfCollectorTest, AFilesystemWithoutInodesSendsFiveSamplesAndNoGauges) {
  UseLists({.fsWhite = {"^vfat$"}});
  // Files and Ffree stay 0, as on a filesystem without inodes. The four inode samples are dropped,
  // and the gauges are not set for this mount at all, not even those for space.
  statfs_.fs["/boot/efi"] = {.Blocks = 130812, .Bfree = 129000, .Bavail = 129000, .Frsize = 4096};
  auto r = df_.DfMetrics();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ(r->back()->metric(), "sys.host.disk.fs.ro");
  EXPECT_EQ(RenderText(registry_).find("/boot/efi"), std::string::npos);
}

TEST_F(DfCollectorTest, AFailingMountDoesNotStopTheOthers) {
  LogCapture log;
  UseLists({.devWhite = {"^/dev/"}});
  // Four mounts match the list, and this is the only one with usable sizes. "/" and /mnt/backup
  // fail in the fake, and /boot/efi has no blocks, so the nine samples of /data are all that
  // remains.
  statfs_.fs["/data"] = kExt4;
  statfs_.fs["/boot/efi"] = FsStats{};  // no blocks: a pseudo filesystem
  auto r = df_.DfMetrics();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 9u);
  EXPECT_EQ((*r)[0]->tags(), "device=/dev/sdb1,mount=/data");
  EXPECT_NE(test_support::LogText(log).find(
                "[ERROR][funcs][DfMetrics] collect disk capacity failed: statfs /: no such file or "
                "directory /dev/sda1 /\n"),
            std::string::npos);
}

TEST_F(DfCollectorTest, NoListWhenNothingWasMeasuredOrTheMountTableIsUnreadable) {
  LogCapture log;
  UseLists({.devWhite = {"^/dev/"}});
  // No mount could be measured, and the result then holds no list rather than an empty one.
  EXPECT_FALSE(df_.DfMetrics().has_value());
  DfCollector missing(HostRoot::Under("/nonexistent"), statfs_, gauges_);
  EXPECT_FALSE(missing.DfMetrics().has_value());
  EXPECT_NE(test_support::LogText(log).find(
                "[ERROR][funcs][DfMetrics] get disk mount point failed: open /nonexistent/proc/mounts"),
            std::string::npos);
}

TEST(DeviceUsageTest, ComputesBytesAndShares) {
  // The flag comes in as text and leaves DeviceUsageOf as the number 1.
  MountEntry m{"/dev/sda1", "/", "1"};
  DeviceUsage u = DeviceUsageOf(m, kExt4);
  EXPECT_EQ(u.BlocksAll, 4096000u);
  EXPECT_EQ(u.BlocksUsed, 2457600u);
  EXPECT_EQ(u.BlocksFree, 1433600u);
  EXPECT_DOUBLE_EQ(u.BlocksUsedPercent, 60000.0 / 950);
  EXPECT_DOUBLE_EQ(u.BlocksFreePercent, 100 - 60000.0 / 950);
  EXPECT_EQ(u.InodesUsed, 60u);
  EXPECT_EQ(u.ReadOnly, 1);
  // With zero blocks and inodes there is nothing to divide by. The used share is then set to 100
  // and the free one to 0, so the result is never nan.
  DeviceUsage empty = DeviceUsageOf(m, FsStats{});
  EXPECT_EQ(empty.BlocksUsedPercent, 100);
  EXPECT_EQ(empty.InodesUsedPercent, 100);
  EXPECT_EQ(empty.InodesFreePercent, 0);
}

}  // namespace
}  // namespace vigil
