#include "log/rotate_logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "log/log_name.h"
#include "support/temp_dir.h"

namespace vigil {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::TempDir;

// 2024-01-05 09:03:04 UTC
const SysTime kRotateDay = SysTime(std::chrono::seconds(1704445384));

class RotateLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  std::string Name(int64_t idx) const { return LogName(dir_.str(), "agent", ".log", idx, kRotateDay); }

  TempDir dir_;
  ManualClock clock_{kRotateDay};
};

// The size is counted in memory from the file's size at open: the switch on the 100th
// line does not wait for the writer to have written the lines before it.
TEST_F(RotateLoggerTest, TheByteCountDecidesTheSwitchOnTheHundredthLine) {
  struct Case {
    const char* what;
    size_t existing;  // bytes in today's file 0 before the start
    std::string line;
    int64_t want_idx;
  } cases[] = {
      {"99 short lines stay below the limit", 0, "x\n", 0},
      {"the size the continued file had counts", 950, "x\n", 1},
      {"99 long lines pass the limit", 0, std::string(19, 'y') + "\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.existing > 0) dir.Write("agent202401050.log", std::string(c.existing, 'o'));
    std::string err;
    auto r = RotateLogger::Create(dir.str(), "agent", ".log", 1000, err, clock_);
    ASSERT_TRUE(r) << err;
    ASSERT_EQ(r->Index(), 0);
    for (int i = 1; i <= 99; ++i) r->Write(c.line);
    EXPECT_EQ(r->FileBytes(), static_cast<int64_t>(c.existing + 99 * c.line.size()));
    EXPECT_EQ(r->Index(), 0);  // no switch before the hundredth line
    r->Write("line 100\n");
    EXPECT_EQ(r->Index(), c.want_idx);
    r->Stop();
    EXPECT_NE(ReadFile(LogName(dir.str(), "agent", ".log", c.want_idx, kRotateDay)).find("line 100\n"),
              std::string::npos);
  }
}

// A line that finds the writer caught up looks at the name of its file first: whatever
// became of the file, the line goes to a file of ours under that name.
TEST_F(RotateLoggerTest, ALineAfterTheFileWasRemovedOrReplacedFindsItsName) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& file)> change;
    const char* want_at_name;  // what the name holds at the end
  } cases[] = {
      {"removed", [](const fs::path& f) { fs::remove(f); }, "after\n"},
      {"renamed away", [](const fs::path& f) { fs::rename(f, f.string() + ".1"); }, "after\n"},
      {"replaced by another file of ours",
       [](const fs::path& f) {
         fs::rename(f, f.string() + ".1");
         std::ofstream(f) << "new\n";
       },
       "new\nafter\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string err;
    auto r = RotateLogger::Create(dir.str(), "agent", ".log", 1 << 20, err, clock_);
    ASSERT_TRUE(r) << err;
    const fs::path file = LogName(dir.str(), "agent", ".log", 0, kRotateDay);
    r->Write("before\n");
    r->Flush();
    c.change(file);
    r->Write("after\n");
    r->Stop();
    EXPECT_EQ(ReadFile(file), c.want_at_name);
    if (fs::exists(file.string() + ".1")) {
      EXPECT_EQ(ReadFile(file.string() + ".1"), "before\n");
    }
  }
}

TEST_F(RotateLoggerTest, FlushReturnsOnceTheLinesAreInTheFile) {
  std::string err;
  auto r = RotateLogger::Create(dir_.str(), "agent", ".log", 1 << 20, err, clock_);
  ASSERT_TRUE(r) << err;
  std::string want;
  for (int i = 0; i < 3000; ++i) {  // more than the writer's queue holds
    std::string line = "line " + std::to_string(i) + "\n";
    r->Write(line);
    want += line;
  }
  r->Flush();
  EXPECT_EQ(ReadFile(Name(0)), want);
  EXPECT_EQ(r->Count(), 3000u);
  r->Stop();
  r->Write("after the stop\n");  // dropped, without waiting
  EXPECT_EQ(ReadFile(Name(0)), want);
}

}  // namespace
}  // namespace vigil
