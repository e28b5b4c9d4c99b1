// The position record and the scans that place the follower: the record is private and
// replaced whole, never written through a link; the scans read bounded lines and stop at
// one that is too long.
#include "heartbeat/klog_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "heartbeat/klog_scan.h"
#include "support/log_capture.h"
#include "support/stop_logger_at_exit.h"
#include "support/temp_dir.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::ReadFile;
using test_support::TempDir;

TEST(KlogRecord, IsWrittenPrivateAndReadBack) {
  TempDir dir;
  const std::string path = (dir.path() / kKlogRecordName).string();
  EXPECT_FALSE(ReadKlogRecord(path).ok());
  const mode_t old = ::umask(0);  // the mode must not depend on the umask
  ASSERT_TRUE(writeDateToFile(path, "Mar 15 10:20:30 web1 kernel: [1.0] first").ok());
  ::umask(old);
  EXPECT_EQ(test_support::EntryMode(path) & 07777, 0600);
  ASSERT_TRUE(writeDateToFile(path, "second").ok());
  auto text = ReadKlogRecord(path);
  ASSERT_TRUE(text.ok()) << text.status();
  EXPECT_EQ(*text, "second");
  ASSERT_TRUE(writeDateToFile(path, "").ok());
  EXPECT_EQ(*ReadKlogRecord(path), "");
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(KlogRecord, AnOldRecordOpenToOthersBecomesPrivate) {
  TempDir dir;
  const fs::path path = dir.Write(kKlogRecordName, "old");
  fs::permissions(path, fs::perms::all);
  ASSERT_TRUE(writeDateToFile(path.string(), "new").ok());
  EXPECT_EQ(test_support::EntryMode(path) & 07777, 0600);
  EXPECT_EQ(ReadFile(path), "new");
}

TEST(KlogRecord, ALinkInPlaceOfTheRecordIsReplacedNotWrittenThrough) {
  TempDir dir;
  const fs::path victim = dir.Write("victim", "keep me");
  const fs::path path = dir.path() / kKlogRecordName;
  fs::create_symlink(victim, path);
  EXPECT_FALSE(ReadKlogRecord(path.string()).ok());  // not followed for reading either
  ASSERT_TRUE(writeDateToFile(path.string(), "line").ok());
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(ReadFile(path), "line");
}

// What a crash may leave in place of the temporary file, or what someone put there, is
// removed, never written through.
TEST(KlogRecord, WhatLiesInPlaceOfTheTemporaryFileIsNotWrittenThrough) {
  TempDir dir;
  const fs::path victim = dir.Write("victim", "keep me");
  const fs::path path = dir.path() / kKlogRecordName;
  const fs::path tmp = path.string() + ".tmp";
  fs::create_symlink(victim, tmp);
  ASSERT_TRUE(writeDateToFile(path.string(), "first").ok());
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  dir.Write(tmp.filename().string(), "half a line from a crash");
  fs::permissions(tmp, fs::perms::all);
  ASSERT_TRUE(writeDateToFile(path.string(), "second").ok());
  EXPECT_EQ(ReadFile(path), "second");
  EXPECT_EQ(test_support::EntryMode(path) & 07777, 0600);
  EXPECT_FALSE(fs::exists(tmp));
}

TEST(KlogRecord, AnUnwritableDirectoryIsAnError) {
  TempDir dir;
  EXPECT_FALSE(writeDateToFile((dir.path() / "missing" / kKlogRecordName).string(), "line").ok());
}

struct ScanCase {
  const char* name;
  std::string content;
  std::string record;
  int64_t lines;  // filescaneof
  int64_t found;  // filescanline
};

class KlogScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(KlogScan, CountsLinesAndFindsTheRecordedOne) {
  const ScanCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.Write("messages", c.content).string();
  EXPECT_EQ(filescaneof(path), c.lines);
  EXPECT_EQ(filescanline(path, c.record), c.found);
}

const std::string kLong(kScanMaxLine, 'x');  // with its line end one byte too long

INSTANTIATE_TEST_SUITE_P(
    Files, KlogScan,
    ::testing::Values(ScanCase{"Empty", "", "a", 0, 0}, ScanCase{"EmptyRecordFindsAnEmptyLine", "a\n\nb\n", "", 3, 2},
                      ScanCase{"EmptyRecordWithoutEmptyLine", "a\nb\n", "", 2, 0},
                      ScanCase{"FirstEqualLine", "a\nb\na\n", "a", 3, 1},
                      ScanCase{"LastLineWithoutLineEnd", "a\nb\nc", "c", 3, 3},
                      ScanCase{"RecordLineFeedsTrimmed", "a\nb\n", "\nb\n", 2, 2},
                      ScanCase{"CarriageReturnIsPartOfTheLine", "a\r\nb\n", "a", 2, 0},
                      ScanCase{"LongestLineAccepted", std::string(kScanMaxLine - 1, 'y') + "\nz\n", "z", 2, 2},
                      // A line too long ends both scans there.
                      ScanCase{"TooLongLineEndsTheScan", "a\nb\n" + kLong + "\nc\n", "c", 2, 0}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

TEST(KlogScanErrors, ATooLongLineIsLogged) {
  TempDir dir;
  LogCapture log;
  const std::string path = dir.Write("messages", "a\n" + kLong + "\n").string();
  EXPECT_EQ(filescaneof(path), 1);
  EXPECT_TRUE(log.WaitFor("[sys][klog][filescaneof] scanner err: token too long"));
  EXPECT_EQ(filescaneof((dir.path() / "missing").string()), 0);
  EXPECT_TRUE(log.WaitFor("[sys][klog][filescaneof] scanner err: open "));
}

}  // namespace
}  // namespace vigil
